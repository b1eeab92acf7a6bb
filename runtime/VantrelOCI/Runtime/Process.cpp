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

// The JSON coding of the records, compiled once here for every file that uses it.
template struct JSONCoding::RecordCoding<VantrelOCI::User>;
template struct JSONCoding::RecordCoding<VantrelOCI::Box>;
template struct JSONCoding::RecordCoding<VantrelOCI::POSIXRlimit>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxCapabilities>;
template struct JSONCoding::RecordCoding<VantrelOCI::Process>;
