// Writing one whole log line to a descriptor.
#pragma once

#include <string_view>

namespace ContainerLog {

// One write call for the whole line; a short write (a full disk, a signal)
// continues with the rest. Failures are not reported.
void writeLine(int descriptor, std::string_view line);

}  // namespace ContainerLog
