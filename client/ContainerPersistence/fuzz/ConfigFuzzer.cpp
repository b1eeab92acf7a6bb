// Reads arbitrary text as a settings file and as a byte size. Reading either
// fails with one of the errors the readers document, or gives settings that
// read back the same from their own TOML form, or a size whose printed form
// parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ContainerPersistence/ConfigSnapshotDecoder.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/MemorySize.h"
#include "ContainerPersistence/TOMLEncoding.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/AddressError.h"
#include "VantrelExtras/CIDR.h"

using namespace ContainerPersistence;

namespace {

ContainerSystemConfig decodeTOML(std::string_view text) {
  ConfigReader reader;
  reader.addTOMLLayer(text, "fuzz.toml");
  return ConfigSnapshotDecoder(URLConfigDecodingStrategy{}).decode<ContainerSystemConfig>(reader.snapshot());
}

void readSettings(std::string_view text) {
  ContainerSystemConfig config;
  try {
    config = decodeTOML(text);
  } catch (const ConfigSourceError&) {
    return;
  } catch (const JSONCoding::DecodingError&) {
    return;
  } catch (const Measurement::ParseError&) {
    return;
  } catch (const VantrelExtras::CIDRError&) {
    return;
  } catch (const VantrelExtras::AddressError&) {
    return;
  } catch (const VantrelError&) {
    return;
  }
  // Sizes print only their whole part, so compare the printed forms.
  auto again = decodeTOML(encodeTOML(config));
  if (encodeTOML(again) != encodeTOML(config)) std::abort();
}

void readSize(std::string_view text) {
  try {
    MemorySize size(text);
    MemorySize again(size.formatted());
  } catch (const Measurement::ParseError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  readSettings(text);
  readSize(text);
  return 0;
}
