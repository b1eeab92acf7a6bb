// `system property list`: the effective system configuration, read from the
// files under the roots the API server names.
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerPersistence/ContainerSystemConfig.h"

namespace ContainerCommands {

void Application::PropertyList::run() {
  const auto config = loadContainerSystemConfig();
  // A table per section at the top of the document, not a list of items.
  const std::string text = format == ListOutputFormat::json ? Output::renderJSON(config, JSONOptions::compact)
                                                            : Output::renderTOML(config);
  Output::emit(text);
}

}  // namespace ContainerCommands
