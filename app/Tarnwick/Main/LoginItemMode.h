// The login-item mode: start the application at login, or not, and report.
#pragma once

#include <string>

namespace Modes {

// "enable", "disable", or any other word to only report.
void loginItem(const std::string& word);

}  // namespace Modes
