#include "VantrelOCI/Runtime/Process.h"

namespace VantrelOCI {

Process Process::fromImageConfig(const ImageConfig& config) {
  Process process;
  if (config.workingDir) process.cwd = *config.workingDir;
  if (config.entrypoint) process.args = *config.entrypoint;
  if (config.cmd) process.args.insert(process.args.end(), config.cmd->begin(), config.cmd->end());
  if (config.env) process.env = *config.env;
  if (config.user) process.user.username = *config.user;
  return process;
}

}  // namespace VantrelOCI
