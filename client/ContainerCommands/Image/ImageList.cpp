// `image list`: every stored image but the platform's own (builder and init
// images), sorted by stored reference.
#include <algorithm>

#include "ContainerCommands/Image/ImageCommands.h"
#include "ContainerCommands/Image/ImageRows.h"
#include "ContainerCommands/Output/Output.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientImage;
using ContainerResource::ImageResource;

namespace {

// One after the other, in order; the first failure ends the listing.
std::vector<ImageResource> buildResources(const std::vector<ClientImage>& images,
                                          const ContainerPersistence::ContainerSystemConfig& config) {
  std::vector<ImageResource> resources;
  for (const ClientImage& image : images) resources.push_back(image.toImageResource(config));
  return resources;
}

void printTable(const std::vector<ImageResource>& resources, bool verbose) {
  std::string table;
  if (verbose) {
    std::vector<VerboseImageRow> rows;
    for (const ImageResource& resource : resources) {
      auto imageRows = VerboseImageRow::rows(resource);
      rows.insert(rows.end(), imageRows.begin(), imageRows.end());
    }
    table = Output::renderTable(rows);
  } else {
    std::vector<PrintableImage> rows;
    for (const ImageResource& resource : resources) rows.push_back({resource});
    table = Output::renderTable(rows);
  }
  Output::emit(table);
}

}  // namespace

void Application::ImageList::run() {
  const auto config = loadContainerSystemConfig();
  if (quiet && verbose)
    throw VantrelError(VantrelError::Code::invalidArgument, "cannot use flag --quiet and --verbose together");

  std::vector<ClientImage> images = ClientImage::list();
  std::erase_if(images, [&config](const ClientImage& image) {
    return ContainerAPIClient::Utility::isInfraImage(image.reference(), config.build().image(),
                                                     config.vminit().image());
  });
  // By stored reference, byte by byte; equal references keep the service's order.
  std::stable_sort(images.begin(), images.end(),
                   [](const ClientImage& a, const ClientImage& b) { return a.reference() < b.reference(); });

  if (quiet && format == ListFormat::table) {
    // Line by line: a reference that cannot be shown ends the listing there.
    for (const ClientImage& image : images)
      Output::emit(ClientImage::denormalizeReference(image.reference(), config));
    return;
  }

  const std::vector<ImageResource> resources = buildResources(images, config);
  switch (format) {
    case ListFormat::table:
      printTable(resources, verbose);
      return;
    case ListFormat::json:
      Output::emit(Output::renderJSON(resources, JSONOptions::compact));
      return;
    case ListFormat::yaml:
      Output::emit(Output::renderYAML(resources));
      return;
    case ListFormat::toml:
      Output::emit(Output::renderTOML(resources));
      return;
  }
}

}  // namespace ContainerCommands
