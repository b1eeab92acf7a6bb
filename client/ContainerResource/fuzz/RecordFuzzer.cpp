// Reads arbitrary text as each resource record: reading either fails with an
// error or gives a record whose written form reads back and is written again
// byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "ContainerResource/Attachment.h"
#include "ContainerResource/Bundle.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/ContainerStats.h"
#include "ContainerResource/ImageResource.h"
#include "ContainerResource/ManagedContainer.h"
#include "ContainerResource/Network.h"
#include "ContainerResource/RegistryResource.h"
#include "ContainerResource/Volume.h"

using namespace ContainerResource;

namespace {

// Decodes the value as T, writes it, then reads and writes that text again. The two written texts
// are compared, not the input, because the first pass may change the form: a volume dated by
// "createdAt" is written with "creationDate", and that form has to stay stable.
template <class T>
void requireStableRoundTrip(const JSONCoding::Json& json) {
  std::string first;
  try {
    first = JSONCoding::encode(JSONCoding::fromJson<T>(json), recordFileStyle);
  } catch (const std::exception&) {
    // Input that does not fit T is an expected outcome, so it ends the check quietly.
    return;
  }
  // This stands outside the try block: text the encoder has just written must read back, so an
  // exception here escapes and counts as a failure.
  std::string second = JSONCoding::encode(JSONCoding::decode<T>(first), recordFileStyle);
  if (first != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JSONCoding::Json json;
  // Only DecodingError marks text that is not JSON; another exception type from the parser escapes
  // and is reported.
  try {
    json = JSONCoding::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JSONCoding::DecodingError&) {
    return 0;
  }
  // The input is parsed once and offered to each type in turn; a mismatch with one type does not
  // stop the next.
  requireStableRoundTrip<ContainerConfiguration>(json);
  requireStableRoundTrip<ContainerSnapshot>(json);
  requireStableRoundTrip<ManagedContainer>(json);
  requireStableRoundTrip<std::vector<Filesystem>>(json);
  requireStableRoundTrip<std::vector<PublishPort>>(json);
  requireStableRoundTrip<std::vector<PublishSocket>>(json);
  requireStableRoundTrip<std::vector<Attachment>>(json);
  requireStableRoundTrip<ContainerStats>(json);
  requireStableRoundTrip<ContainerCreateOptions>(json);
  requireStableRoundTrip<ContainerListFilters>(json);
  requireStableRoundTrip<NetworkResource>(json);
  requireStableRoundTrip<VolumeResource>(json);
  requireStableRoundTrip<ImageResource>(json);
  requireStableRoundTrip<RegistryResource>(json);
  return 0;
}
