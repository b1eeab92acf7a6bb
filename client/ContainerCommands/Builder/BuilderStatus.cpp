/*
 * Reports the state of the builder container by looking it up under its fixed id and rendering the
 * snapshot in the chosen format. A missing builder is a normal answer here and not an error.
 */
#include "ContainerBuild/Builder.h"
#include "ContainerCommands/Builder/BuilderCommands.h"
#include "ContainerCommands/Builder/PrintableBuilder.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerResource/ManagedContainer.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

void Application::BuilderStatus::run() {
  try {
    const ContainerAPIClient::ContainerClient client;
    const auto snapshot = client.get(ContainerBuild::Builder::builderContainerId);
    // Quiet table output names the builder only while it runs, so a stopped one prints nothing.
    // Other formats still show it.
    if (format == ListFormat::table && quiet && snapshot.status != ContainerResource::RuntimeStatus::running)
      return;
    const std::vector<ContainerResource::ManagedContainer> payload{
        ContainerResource::ManagedContainer(snapshot)};
    const std::vector<PrintableBuilder> display{PrintableBuilder{snapshot}};
    Output::render(payload, display, format, quiet, JSONOptions::compact);
  } catch (const VantrelError& error) {
    // Only notFound means there is no builder; other failures go to the caller. The list stays
    // empty, and the message is blank under quiet.
    if (!error.isCode(VantrelError::Code::notFound)) throw;
    const std::vector<ContainerResource::ManagedContainer> none;
    const std::string text = quiet ? "" : "builder is not running";
    Output::render(none, format, JSONOptions::compact, [&text] { return text; });
  }
}

}  // namespace ContainerCommands
