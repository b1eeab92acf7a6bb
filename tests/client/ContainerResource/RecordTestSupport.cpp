/*
 * Supplies the record tests with ready-made values and turns a thrown exception into text that a
 * test can compare. The sample configuration is built from the sample image and process, and
 * configurationJSON encodes those same two samples, so the object and the text describe matching
 * records for the id web.
 */
#include "RecordTestSupport.h"

#include "ContainerResource/ResourceLabels.h"
#include "VantrelError/VantrelError.h"

namespace recordtests {

std::string failureOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const JSONCoding::DecodingError& error) {
    return "decoding: " + error.description();
  } catch (const VantrelError& error) {
    return "vantrel: " + error.description();
  } catch (const ContainerResource::ResourceLabels::LabelError& error) {
    return "label: " + error.description();
  } catch (const std::exception& error) {
    // This handler has to stay last: placed earlier, it would catch those of the other types that
    // derive from std::exception and hide their prefix.
    return std::string("other: ") + error.what();
  }
  return "no error";
}

ContainerResource::ImageDescription sampleImage() {
  VantrelOCI::Descriptor descriptor;
  descriptor.mediaType = "application/vnd.oci.image.index.v1+json";
  descriptor.digest = "sha256:1bc04b5291c26a46d918139138b992d2de976d6851d0893b0476b85bfbdfc6e6";
  descriptor.size = 1638;
  return ContainerResource::ImageDescription("docker.io/library/alpine:3.20", descriptor);
}

ContainerResource::ProcessConfiguration sampleProcess() {
  return ContainerResource::ProcessConfiguration("/bin/sh", {"-c", "true"}, {"PATH=/bin"}, "/", false,
                                                 ContainerResource::ProcessConfiguration::User::id(0, 0), {},
                                                 {});
}

ContainerResource::ContainerConfiguration sampleConfiguration(const std::string& id) {
  return ContainerResource::ContainerConfiguration(id, sampleImage(), sampleProcess());
}

std::string configurationJSON(const std::string& members) {
  std::string required =
      R"({"id":"web","image":)" + encode(sampleImage()) + R"(,"initProcess":)" + encode(sampleProcess());
  // The comma is added only when there are members, since one left before the closing brace would
  // not be valid JSON.
  return required + (members.empty() ? "" : "," + members) + "}";
}

}  // namespace recordtests
