// `image inspect`: the image records of the named images as one JSON array.
#include <algorithm>
#include <set>

#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;
using ContainerAPIClient::Utility;

// All or nothing: one missing name fails the command before any record is printed, so standard
// output never holds a partial array.
void Application::ImageInspect::run() {
  const auto config = loadContainerSystemConfig();
  // Each name once; the records come in the set's order.
  const std::set<std::string> names(images.begin(), images.end());
  // For `inspect b a b` the service is asked for a and b, once each.
  ClientImage::FoundImages found =
      ClientImage::get(std::vector<std::string>(names.begin(), names.end()), config);
  if (!found.error.empty()) {
    // Sorted so that the message does not depend on the order in which the lookup reported the
    // names.
    std::sort(found.error.begin(), found.error.end());
    std::string missing;
    for (const std::string& name : found.error) missing += (missing.empty() ? "" : ", ") + name;
    throw VantrelError(VantrelError::Code::notFound, "image not found: " + missing);
  }
  std::vector<ContainerResource::ImageResource> records;
  for (const ClientImage& image : found.images) {
    // Platform images are left out without an error; naming only the builder image gives an empty
    // array.
    if (Utility::isInfraImage(image.reference(), config.build().image(), config.vminit().image())) continue;
    records.push_back(image.toImageResource(config));
  }
  Output::emit(Output::renderJSON(records, JSONOptions::pretty));
}

}  // namespace ContainerCommands
