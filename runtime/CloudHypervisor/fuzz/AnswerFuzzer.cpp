// Feeds arbitrary text to the readers of the monitor's answers: every input
// must end in a record or a decoding error, never a crash or a hang, and a
// record read must write back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CloudHypervisor/JSONForms.h"

namespace {

template <class Record>
void readAndWriteBack(std::string_view text) {
  try {
    const auto record = JSONCoding::decode<Record>(text);
    if (!(JSONCoding::decode<Record>(JSONCoding::encode(record)) == record)) std::abort();
  } catch (const JSONCoding::DecodingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  readAndWriteBack<CloudHypervisor::VmInfo>(text);
  readAndWriteBack<CloudHypervisor::VmmInfo>(text);
  readAndWriteBack<CloudHypervisor::VmmPingResponse>(text);
  readAndWriteBack<CloudHypervisor::PciDeviceInfo>(text);
  return 0;
}
