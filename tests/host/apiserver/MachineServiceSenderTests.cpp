// Recognising the machine service among the API server's clients by the
// executable its process runs, against plugins installed in a private
// install root.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ContainerLog/Logger.h"
#include "TestSupport.h"
#include "apiserver/MachineServiceSender.h"
#include "apiserver/PlatformPlugins.h"

namespace machineservicesendertests {

namespace fs = std::filesystem;

// A child running `program` with `argument`, killed and reaped when done.
class SpawnedProgram {
 public:
  SpawnedProgram(const char* program, const char* argument) {
    char* const arguments[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    // posix_spawn returns once the program has replaced the child.
    if (::posix_spawn(&pid_, program, nullptr, nullptr, arguments, environ) != 0) pid_ = 0;
  }
  ~SpawnedProgram() { end(); }
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

class MachineServiceSenders : public ::testing::Test {
 protected:
  // Installs a service plugin `name` whose executable is a link to `executable`.
  void install(const std::string& name, const fs::path& executable) {
    const fs::path plugin = installRoot_ / "libexec" / "container" / "plugins" / name;
    fs::create_directories(plugin / "bin");
    fs::create_symlink(executable, plugin / "bin" / name);
    testsupport::writeFile(plugin / "config.toml",
                           "abstract = \"test\"\n[servicesConfig]\nloadAtBoot = true\nrunAtLoad = true\n"
                           "defaultArguments = []\n[[servicesConfig.services]]\ntype = \"core\"\n");
  }

  apiserver::MachineServiceSender sender() {
    return apiserver::MachineServiceSender(
        apiserver::makePluginLoader(appRoot_.path(), installRoot_.path(), std::nullopt, log_));
  }

  static fs::path thisExecutable() { return fs::read_symlink("/proc/self/exe"); }

  testsupport::TemporaryDirectory appRoot_;
  testsupport::TemporaryDirectory installRoot_;
  ContainerLog::Logger log_{"machine-service-sender-test"};
};

// Only a live process of the machine plugin's own executable is the machine
// service.
TEST_F(MachineServiceSenders, OnlyAProcessOfTheMachinePluginsExecutable) {
  install("machine-apiserver", thisExecutable());
  SpawnedProgram other("/bin/sleep", "60");
  ASSERT_GT(other.pid(), 0);
  SpawnedProgram ended("/bin/true", nullptr);
  ASSERT_GT(ended.pid(), 0);
  const pid_t endedPid = ended.pid();
  ended.end();

  const struct {
    const char* name;
    pid_t pid;
    bool machineService;
  } cases[] = {
      {"a process of the plugin's executable", ::getpid(), true},
      {"a process of another program", other.pid(), false},
      {"a process that has ended", endedPid, false},
      {"a request made in the server", 0, false},
  };
  const auto machines = sender();
  for (const auto& c : cases) EXPECT_EQ(machines.isMachineService(c.pid), c.machineService) << c.name;
}

// The executable of another plugin, or of none, makes no process the
// machine service.
TEST_F(MachineServiceSenders, NotWithoutAMachinePluginOfThatExecutable) {
  EXPECT_FALSE(sender().isMachineService(::getpid())) << "no plugin installed";
  install("container-core-images", thisExecutable());
  install("machine-apiserver", "/bin/sleep");
  EXPECT_FALSE(sender().isMachineService(::getpid()));
}

}  // namespace machineservicesendertests
