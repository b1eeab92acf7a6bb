// libFuzzer entry: bytes from the fuzzer are read as a job's property list.
// Whatever reads must read back the same after writing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "VantrelOS/PropertyList.h"
#include "launchd/JobDefinition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  try {
    const auto value = VantrelOS::readXMLPropertyList(document);
    if (VantrelOS::readXMLPropertyList(VantrelOS::writeXMLPropertyList(value)) != value) std::abort();
    launchd::JobDefinition::fromPropertyList(document);
  } catch (const VantrelOS::PropertyListError&) {
  }
  return 0;
}
