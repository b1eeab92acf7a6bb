// Which mode the first word names, tried in a fixed order; anything else is
// the graphical application's.
#pragma once

#include <string>
#include <vector>

namespace Dispatch {

// `args` is the whole argument list, the program path first.
void dispatch(const std::vector<std::string>& args);

// The graphical application; ends the process.
[[noreturn]] void startApplication();

}  // namespace Dispatch
