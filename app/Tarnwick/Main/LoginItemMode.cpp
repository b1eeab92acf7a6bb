// The application's login item (an autostart entry) is not built yet, so
// the mode can neither change nor read it; it says so and fails rather than
// report a state it does not know.
#include "Tarnwick/Main/LoginItemMode.h"

#include "Tarnwick/Main/ModeOutput.h"

namespace Modes {

void loginItem(const std::string& word) {
  failWith("login-item " + word, "the application's login item is not built yet");
}

}  // namespace Modes
