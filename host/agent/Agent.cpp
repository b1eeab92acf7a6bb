#include "Agent.h"

#include <fcntl.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <linux/magic.h>
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "AgentService.h"
#include "Cgroups.h"
#include "ChildReaper.h"
#include "Vantrel/SandboxContext/Router.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

// A write of a request the host sends whole (WriteFile) is bounded here.
constexpr int maximumMessageSize = 128 * 1024 * 1024;

bool isTmpfs(const char* path) {
  struct statfs status {};
  return ::statfs(path, &status) == 0 && status.f_type == TMPFS_MAGIC;
}

// The guest's root is read-only; the agent needs a writable /run for mount
// points, bundles and sockets.
void prepareFilesystems() {
  if (::access("/proc/self", F_OK) != 0)
    ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  if (::access("/sys/fs", F_OK) != 0)
    ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  if (!isTmpfs("/run")) ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
}

spdlog::level::level_enum levelNamed(const std::string& name) {
  if (name == "notice") return spdlog::level::info;
  const auto level = spdlog::level::from_str(name == "warning" ? "warn" : name);
  return level == spdlog::level::off && name != "off" ? spdlog::level::info : level;
}

}  // namespace

int runAgent(const std::string& logLevel) {
  // Before any thread exists, so that every thread leaves SIGCHLD to the
  // reaper; and before the environment is read, which then no longer names
  // the host service for the programs the agent runs.
  ChildReaper::blockChildSignals();
  const auto host = vsock::HostServiceClient::fromEnvironment();
  ::signal(SIGPIPE, SIG_IGN);
  spdlog::set_default_logger(spdlog::stderr_logger_mt("revovid"));
  spdlog::set_level(levelNamed(logLevel));
  if (!host) spdlog::info("no host service: the agent mounts disks itself");

  prepareFilesystems();
  const auto cgroups = CgroupLayout::mount();
  for (const auto& hierarchy : cgroups.hierarchies())
    spdlog::info("cgroup hierarchy {}: {}", hierarchy.name.empty() ? "unified" : hierarchy.name,
                 hierarchy.owned ? "the guest's own" : "the host's, left alone");

  const VantrelOS::UniqueDescriptor program(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
  if (!program.valid()) {
    spdlog::critical("cannot open the agent's own program");
    return 1;
  }
  ChildReaper reaper;
  vsock::GuestEndpoint endpoint;
  auto listener = endpoint.listen(agentPort);
  AgentEnvironment environment;
  const auto service = std::make_shared<AgentService>(
      endpoint, host.get(), cgroups, environment,
      ProcessServices{reaper, endpoint, cgroups, program.get(), "/run/revovid", environment, host.get()});
  Vantrel::SandboxContext::Router router;
  service->registerMethods(router);

  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&router);
  builder.SetMaxReceiveMessageSize(maximumMessageSize);
  const auto server = builder.BuildAndStart();
  if (!server) {
    spdlog::critical("the guest-agent service did not start");
    return 1;
  }
  spdlog::info("serving on vsock port {}", agentPort);
  for (;;) {
    auto connection = listener->accept();
    if (!connection.valid()) break;
    // gRPC reads its connections without waiting.
    ::fcntl(connection.get(), F_SETFL, ::fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(server.get(), connection.release());
  }
  return 1;
}

}  // namespace agent
