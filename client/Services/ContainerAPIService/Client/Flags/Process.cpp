/*
 * Hands each field of Process to the declarations with its key and help text, and with its
 * spellings where these are listed. Nothing is parsed or checked here, so the help has to agree
 * with the parsers that read the values later.
 */
#include "Services/ContainerAPIService/Client/Flags/Process.h"

#include "ArgumentParser/Declarations.h"

namespace ContainerAPIClient::Flags {

using ArgumentParser::Name;

void Process::declare(ArgumentParser::Declarations& d) {
  // A bare key is resolved later by Parser::env(), which drops it when this process has no such
  // variable.
  d.option(env, "env",
           {.names = Name::shortAndLong(),
            .help = "Set environment variables (key=value, or just key to inherit from host)"});
  d.option(envFile, "envFile",
           {.help = "Read in a file of environment variables (key=value format, ignores # comments and blank "
                    "lines)"});
  d.option(gid, "gid", {.help = "Set the group ID for the process"});
  d.flag(interactive, "interactive",
         {.names = Name::shortAndLong(), .help = "Keep the standard input open even if not attached"});
  d.flag(tty, "tty", {.names = Name::shortAndLong(), .help = "Open a TTY with the process"});
  d.option(user, "user",
           {.names = Name::shortAndLong(), .help = "Set the user for the process (format: name|uid[:gid])"});
  d.option(uid, "uid", {.help = "Set the user ID for the process"});
  d.option(cwd, "cwd",
           {.names = {"-w", "--workdir", "--cwd"},
            .valueName = "dir",
            .help = "Set the initial working directory inside the container"});
  // The field name is plural while the option is the singular "--ulimit", so the spelling is given
  // by hand.
  d.option(ulimits, "ulimits",
           {.names = {"--ulimit"},
            .valueName = "limit",
            .help = "Set resource limits (format: <type>=<soft>[:<hard>])"});
}

}  // namespace ContainerAPIClient::Flags
