// The platform's record of one item as the inspect tabs show it: pretty
// JSON with sorted keys and ISO 8601 dates, for people to read.
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/ContainerService.h"

namespace {

// An image's description with its index, when the index could be read.
struct Inspect {
  ContainerResource::ImageDescription description;
  std::optional<VantrelOCI::Index> index;
};

}  // namespace

template <>
struct JSONCoding::Coding<Inspect> {
  static void encode(Encoder& e, const Inspect& value) {
    e.encode("description", value.description);
    e.encodeIfPresent("index", value.index);
  }
};

namespace ContainerService {

namespace {

template <class Record>
std::string prettyJSON(const Record& record) {
  try {
    const auto json = JSONCoding::toJson(record, JSONCoding::Options{JSONCoding::DateStrategy::iso8601});
    return JSONCoding::write(json, JSONCoding::WriteStyle{true, true, true});
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace

std::string inspectRaw(const std::string& kind, const std::string& id) {
  if (kind == "container") return prettyJSON(ContainerAPIClient::ContainerClient().get(id));
  if (kind == "image") {
    const auto config = Backend::systemConfig();
    const auto image = ContainerAPIClient::ClientImage::get(id, config);
    Inspect inspect{image.description(), std::nullopt};
    try {
      inspect.index = image.index();
    } catch (const std::exception&) {
      // Left out of the text.
    }
    return prettyJSON(inspect);
  }
  if (kind == "machine") return prettyJSON(MachineAPIClient::MachineClient().inspect(id));
  if (kind == "network") {
    const ContainerAPIClient::NetworkClient client(
        ContainerAPIClient::NetworkClient::defaultServiceIdentifier);
    return prettyJSON(client.get(id).configuration());
  }
  if (kind == "volume")
    return prettyJSON(Tarnwick::VolumeRecord(ContainerAPIClient::ClientVolume::inspect(id)));
  return "{}";
}

}  // namespace ContainerService
