/*
 * Translates limit kinds between their names and their indices through one table, and builds the
 * OCI record of a limit from it.
 */
#include "Vantrel/LinuxRLimit.h"

#include <array>

#include "VantrelError/VantrelError.h"

namespace Vantrel {

namespace {

// In the order of the kinds' indices.
constexpr std::array<const char*, 16> kindNames = {
    "RLIMIT_AS",      "RLIMIT_CORE",     "RLIMIT_CPU",        "RLIMIT_DATA",   "RLIMIT_FSIZE", "RLIMIT_LOCKS",
    "RLIMIT_MEMLOCK", "RLIMIT_MSGQUEUE", "RLIMIT_NICE",       "RLIMIT_NOFILE", "RLIMIT_NPROC", "RLIMIT_RSS",
    "RLIMIT_RTPRIO",  "RLIMIT_RTTIME",   "RLIMIT_SIGPENDING", "RLIMIT_STACK",
};

}  // namespace

LinuxRLimit::Kind::Kind(const std::string& name) : index_(0) {
  for (std::size_t i = 0; i < kindNames.size(); ++i) {
    if (name == kindNames[i]) {
      // The position in the table is the index: "RLIMIT_NOFILE" gives 9, the same value as
      // Kind::openFiles.
      index_ = static_cast<std::uint8_t>(i);
      return;
    }
  }
  throw VantrelError(VantrelError::Code::invalidArgument, "invalid rlimit kind: '" + name + "'");
}

std::string LinuxRLimit::Kind::description() const {
  return kindNames.at(index_);
}

VantrelOCI::POSIXRlimit LinuxRLimit::toOCI() const {
  // Filled by position, so hard has to stay ahead of soft; swapping them would still compile.
  return {kind.description(), hard, soft};
}

}  // namespace Vantrel
