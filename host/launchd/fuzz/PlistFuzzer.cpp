// libFuzzer entry: bytes from the fuzzer are read as a job's property list.
// Whatever reads must read back the same after writing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launchd/JobDefinition.h"
#include "launchd/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  try {
    const auto value = launchd::readXMLPropertyList(document);
    if (launchd::readXMLPropertyList(launchd::writeXMLPropertyList(value)) != value) std::abort();
    launchd::JobDefinition::fromPropertyList(document);
  } catch (const launchd::PropertyListError&) {
  }
  return 0;
}
