// The registry mode: the saved registry logins listed, added (the password
// from standard input) and removed.
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/PasswordInput.h"
#include "Tarnwick/Main/ServiceModes.h"
#include "Tarnwick/Registry/RegistryService.h"

namespace Modes {

// Each branch ends the process itself, so control never runs from one into the next, and an
// unknown word ends with status 2.
void registryMode(const std::string& subcommand, const std::vector<std::string>& args) {
  if (subcommand == "list") {
    for (const auto& login : RegistryService::listLogins()) printLine(login.hostname + "\t" + login.username);
    exitProcess(0);
  }
  if (subcommand == "login") {
    // The server is at index 3 and the username at 4, hence five entries. Checking first means no
    // password is read when one is missing.
    if (args.size() < 5) usageError("usage: registry login <server> <username> (password via stdin)");
    try {
      // Read inside the try, so that a failed read is also reported as "registry login failed:
      // ...".
      const auto password = readPassword();
      RegistryService::login(args[3], args[4], password);
    } catch (...) {
      fail("registry " + subcommand, std::current_exception());
    }
    printLine("registry login: ok");
    exitProcess(0);
  }
  if (subcommand == "logout") {
    if (args.size() < 4) usageError("usage: registry logout <server>");
    try {
      RegistryService::logout(args[3]);
    } catch (...) {
      fail("registry " + subcommand, std::current_exception());
    }
    printLine("registry logout: ok");
    exitProcess(0);
  }
  usageError("unknown registry subcommand: " + subcommand);
}

}  // namespace Modes
