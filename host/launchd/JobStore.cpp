/*
 * Keeps the state of jobs in small files and answers from them which jobs are loaded. Whether a
 * job is loaded depends on the lock on its "lock" file, not on its directory being there: the
 * kernel drops the lock when the supervisor dies, so what a dead supervisor leaves behind does not
 * count as a job. The supervisor writes the state file and other processes read it, with the file
 * system as their only shared state.
 */
#include "launchd/JobStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "VantrelOS/AtomicFile.h"
#include "xpc/RuntimeDirectory.h"

namespace launchd {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A directory that exists already is accepted, but the check that follows applies to it too. lstat
// does not follow a symbolic link, so a link in the directory's place is refused.
void makePrivateDirectory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("cannot create " + path.string());
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throwErrno("cannot use " + path.string());
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
    throw std::system_error(EPERM, std::generic_category(),
                            path.string() + " is not a directory of this user");
}

}  // namespace

JobStore JobStore::open() {
  // Absolute, because the supervisor changes to "/" and goes on using paths built from this root.
  const auto root = std::filesystem::absolute(xpc::runtimeDirectory(true)) / "launchd";
  makePrivateDirectory(root);
  makePrivateDirectory(root / "jobs");
  return JobStore(root);
}

VantrelOS::UniqueDescriptor JobStore::lockStore() const {
  const auto path = root_ / "lock";
  VantrelOS::UniqueDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throwErrno("cannot open " + path.string());
  int rc;
  // A signal can interrupt the wait for the lock, which is then simply taken up again.
  do rc = ::flock(fd.get(), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) throwErrno("cannot lock " + path.string());
  return fd;
}

bool JobStore::isLoaded(const std::string& label) const {
  const auto path = jobDirectory(label) / "lock";
  VantrelOS::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  // Asks for a shared lock, so that two callers probing at once do not take each other for a
  // supervisor. A lock gained here goes when the descriptor closes on return.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;  // nobody holds it
  return errno == EWOULDBLOCK;
}

std::vector<std::string> JobStore::loadedLabels() const {
  std::vector<std::string> labels;
  std::error_code error;
  // If the directory cannot be opened, the error code keeps this from throwing and the list stays
  // empty.
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "jobs", error)) {
    const std::string label = entry.path().filename().string();
    if (isLoaded(label)) labels.push_back(label);
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

// Reads the "key=value" lines of writeState, such as "pid=0" or "status=-". Unknown keys and lines
// without "=" are skipped, and a "-" leaves lastExitStatus empty.
std::optional<JobState> JobStore::readState(const std::string& label) const {
  std::ifstream file(jobDirectory(label) / "state");
  if (!file) return std::nullopt;
  JobState state;
  std::string line;
  while (std::getline(file, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    try {
      if (key == "supervisor")
        state.supervisor = static_cast<pid_t>(std::stol(value));
      else if (key == "pid")
        state.pid = static_cast<pid_t>(std::stol(value));
      else if (key == "status" && value != "-")
        state.lastExitStatus = std::stoi(value);
      else if (key == "runs")
        state.runs = std::stoul(value);
    } catch (const std::logic_error&) {
      // Thrown by the conversions for text that is no number or is out of range; the whole state
      // is then given up, not just that field.
      return std::nullopt;
    }
  }
  return state;
}

void JobStore::writeState(const std::filesystem::path& jobDirectory, const JobState& state) {
  std::ostringstream text;
  text << "supervisor=" << state.supervisor << "\npid=" << state.pid
       << "\nstatus=" << (state.lastExitStatus ? std::to_string(*state.lastExitStatus) : "-")
       << "\nruns=" << state.runs << "\n";
  VantrelOS::writePrivateFile(jobDirectory / "state", text.str());
}

}  // namespace launchd
