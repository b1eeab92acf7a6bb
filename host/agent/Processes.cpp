/*
 * Keeps the table of guest processes and takes each one from creation through start, signals and
 * exit to its cleanup. Creation checks the request, writes the bundle, connects the streams, picks
 * a runtime and starts a waiter thread; that thread records the exit and wakes the calls blocked
 * in wait. The table's mutex guards the map, and each process has a mutex of its own for its state
 * and exit; where both are held, the table's is taken first. Calls work on shared pointers taken
 * from the map, so a removed process stays valid until the last of them lets go.
 */
#include "Processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "BuiltinRuntime.h"
#include "GuestPath.h"
#include "JSONCoding/JSONCoding.h"
#include "ProcessStdio.h"
#include "RuncRuntime.h"
#include "StagedDisks.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelOCI/Runtime/Spec.h"

namespace agent {

namespace proto = com::veduv::vantrel::sandbox::v3;
namespace fs = std::filesystem;
using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

namespace {

// Ids become directory names: plain words only.
void checkIdentifier(const std::string& id, const char* what) {
  // The two dot names would pass the character test below, but as path parts they mean the
  // directory itself or its parent, so they are refused by name.
  bool valid = !id.empty() && id.size() <= 128 && id != "." && id != "..";
  for (const char c : id)
    valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
  if (!valid)
    throw RPCError(StatusCode::invalidArgument, std::string("not a valid ") + what + ": '" + id + "'");
}

// Without a container id the process id names the container as well: "web" alone means the first
// process of container "web", under the key {web, web}.
std::string containerOf(const std::string& id, const std::optional<std::string>& containerID) {
  return containerID ? *containerID : id;
}

}  // namespace

// One process with the things that must live as long as it does: bundle, control groups, streams,
// runtime and waiter thread. The table's create fills in the fields above the mutex before other
// calls can find the object; state and exit change later and are guarded by the mutex.
class GuestProcess {
 public:
  // Moves forward only. A process whose set-up dies goes from created straight to exited.
  enum class State { created, running, exited };

  GuestProcess(std::string id, std::string containerID, fs::path bundle, const CgroupLayout& cgroups)
      : id(std::move(id)), containerID(std::move(containerID)), bundle(std::move(bundle)), cgroups(cgroups) {}

  // The order matters. The waiter thread uses the runtime, so it is joined first; the runtime may
  // have been given the streams, so it goes before them; the bundle and the groups follow. It also
  // cleans up after a create that threw half-way, when there may be no runtime or thread yet.
  ~GuestProcess() {
    end();
    runtime.reset();
    // An OCI runtime removes its groups of the container, not their parents.
    if (ociRuntime && isFirst()) removeEmptyParents(cgroups, cgroupsPath);
    stdio.reset();
    std::error_code ignored;
    fs::remove_all(bundle, ignored);
    // Other processes of the container share these groups, so only the first one removes them.
    if (groups && isFirst() && !groups->remove()) spdlog::warn("control groups of {} stayed", containerID);
  }

  bool isFirst() const { return id == containerID; }

  // Kills the process if it still runs and waits until its end is known,
  // so that every wait for it returns.
  void end() {
    bool running = false;
    {
      // Held just to read the state. The waiter thread needs this mutex to record the exit, so
      // joining it with the lock held would never finish.
      std::lock_guard lock(mutex);
      running = state != State::exited;
    }
    if (running && runtime) {
      try {
        runtime->signal(SIGKILL);
      } catch (const std::exception&) {
        // It ended meanwhile.
      }
    }
    // Once joined, the thread is no longer joinable, so the destructor may call this again after a
    // remove.
    if (waiter.joinable()) waiter.join();
  }

  // Watches for the end from the creation on: a set-up that dies is an end too.
  void watch() {
    // The thread uses the bare object pointer, which holds because the destructor joins it. It
    // waits for the exit without the lock and takes it only to store the result.
    waiter = std::thread([this] {
      const auto exit = runtime->waitForExit();
      std::lock_guard lock(mutex);
      state = State::exited;
      ended = ProcessTable::Exit{exit.code, exit.at};
      changed.notify_all();
    });
  }

  const std::string id;
  const std::string containerID;
  const fs::path bundle;
  // A reference: the layout must outlive the process.
  const CgroupLayout& cgroups;
  std::string cgroupsPath;
  std::optional<std::string> ociRuntime;  // none: the agent's own way
  // Stays empty when an OCI runtime runs the container.
  std::shared_ptr<ContainerGroups> groups;
  std::unique_ptr<ProcessStdio> stdio;
  std::unique_ptr<RuntimeProcess> runtime;
  std::thread waiter;

  std::mutex mutex;
  std::condition_variable changed;
  State state = State::created;
  std::optional<ProcessTable::Exit> ended;
};

ProcessTable::ProcessTable(ProcessServices services) : services_(std::move(services)) {
  setContainerRootOpener([this](const std::string& containerID) { return openContainerRoot(containerID); });
}

ProcessTable::~ProcessTable() {
  // The opener captures this table, so it is withdrawn before the processes go.
  setContainerRootOpener({});
  std::map<Key, std::shared_ptr<GuestProcess>> all;
  {
    std::lock_guard lock(mutex_);
    // Moved out so that the processes are destroyed after the lock is released: each destructor
    // may kill its process and wait for the end.
    all.swap(processes_);
  }
}

std::shared_ptr<GuestProcess> ProcessTable::find(const std::string& id,
                                                 const std::optional<std::string>& containerID) const {
  std::lock_guard lock(mutex_);
  const auto found = processes_.find({containerOf(id, containerID), id});
  if (found == processes_.end())
    throw RPCError(StatusCode::notFound,
                   "no process " + id + " in container " + containerOf(id, containerID));
  return found->second;
}

// Nothing enters the table until the last step. If an earlier step throws, the new process object
// is destroyed and takes its bundle and whatever else it has with it.
void ProcessTable::create(const proto::CreateProcessRequest& request) {
  const std::string& id = request.id();
  const std::string containerID = request.has_containerid() ? request.containerid() : id;
  checkIdentifier(id, "process id");
  checkIdentifier(containerID, "container id");
  VantrelOCI::Spec spec;
  try {
    spec = JSONCoding::decode<VantrelOCI::Spec>(request.configuration());
  } catch (const std::exception& error) {
    throw RPCError(StatusCode::invalidArgument, std::string("unreadable runtime spec: ") + error.what());
  }
  if (!spec.process) throw RPCError(StatusCode::invalidArgument, "the runtime spec has no process");
  // A terminal carries output and errors as one stream, so there would be nothing to send to a
  // separate port.
  if (spec.process->terminal && request.has_stderr())
    throw RPCError(StatusCode::invalidArgument, "a process with a terminal has no separate standard error");

  const bool first = id == containerID;
  std::shared_ptr<GuestProcess> container;
  {
    std::lock_guard lock(mutex_);
    // Checked before anything is made: a failed duplicate would otherwise remove the bundle
    // directory of the existing process, since both have the same path.
    if (processes_.count({containerID, id}))
      throw RPCError(StatusCode::alreadyExists, "process " + id + " exists in container " + containerID);
    // A further process needs the container's first one, found under the container id used twice.
    if (!first) {
      const auto found = processes_.find({containerID, containerID});
      if (found == processes_.end())
        throw RPCError(StatusCode::failedPrecondition,
                       "no container " + containerID + " to run " + id + " in");
      container = found->second;
    }
  }
  std::optional<pid_t> joining;
  if (container) {
    std::lock_guard lock(container->mutex);
    // Created is not enough: the container's first process must have been started and must not
    // have ended, as its process id is what the new one joins.
    if (container->state != GuestProcess::State::running)
      throw RPCError(StatusCode::failedPrecondition, "container " + containerID + " is not running");
    joining = container->runtime->pid();
  }
  // A further process follows the choice made for its container, even when that was the agent's
  // own way; a runtime path in its request is then not looked at.
  const auto ociRuntime = container ? container->ociRuntime
                                    : chooseRuntime(request.has_ociruntimepath()
                                                        ? std::optional<std::string>(request.ociruntimepath())
                                                        : std::nullopt);

  // Process "sh" of container "web" gets containers/web/sh below the state directory, and the
  // container's first process gets containers/web/web.
  const auto bundle = services_.stateDirectory / "containers" / containerID / id;
  auto process = std::make_shared<GuestProcess>(id, containerID, bundle, services_.cgroups);
  fs::create_directories(bundle);
  // Held until the container has made its mounts, whichever way this ends.
  std::optional<StagedDisks> disks;
  // Only the first process brings mounts that need disks. The spec is handed over here, before the
  // bundle's configuration is written from it.
  if (first && services_.host)
    disks.emplace(*services_.host, services_.stateDirectory / "disks" / containerID, spec);
  {
    std::ofstream config(bundle / "config.json", std::ios::binary | std::ios::trunc);
    // With staged disks the file is encoded from the spec that the staging was given; otherwise
    // the request's own bytes are written unchanged.
    config << (disks && !disks->empty() ? JSONCoding::encode(spec) : request.configuration());
    if (!config) throw RPCError(StatusCode::internalError, "writing the bundle of " + id);
  }

  std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
  // Rows come first: a console 80 wide and 24 high becomes {24, 80}.
  if (spec.process->consoleSize)
    size = {static_cast<std::uint16_t>(spec.process->consoleSize->height),
            static_cast<std::uint16_t>(spec.process->consoleSize->width)};
  ProcessStdio::Ports ports;
  if (request.has_stdin()) ports.input = request.stdin();
  if (request.has_stdout()) ports.output = request.stdout();
  if (request.has_stderr()) ports.error = request.stderr();
  // May block up to the connect limit for each port, so the table's lock is not held here and
  // other calls can go on.
  process->stdio = std::make_unique<ProcessStdio>(services_.endpoint, ports, spec.process->terminal, size);

  process->ociRuntime = ociRuntime;
  spdlog::info("process {} of container {} runs with {}", id, containerID,
               ociRuntime ? *ociRuntime : std::string("the agent's own runtime"));
  if (first) {
    process->cgroupsPath = spec.linux ? spec.linux->cgroupsPath : std::string();
    // A spec that names no path gets one from the id, such as /container/web.
    if (process->cgroupsPath.empty()) process->cgroupsPath = "/container/" + containerID;
  } else {
    process->cgroupsPath = container->cgroupsPath;
  }

  if (ociRuntime) {
    RuncProcess::Launch launch{*ociRuntime,
                               (services_.stateDirectory / "runc").string(),
                               bundle.string(),
                               containerID,
                               id,
                               first,
                               services_.environment.entries()};
    process->runtime = std::make_unique<RuncProcess>(services_.reaper, *process->stdio, launch);
  } else {
    if (first) {
      try {
        // Made before the process is launched, because the launch below takes a pointer to them.
        process->groups = std::make_shared<ContainerGroups>(
            services_.cgroups, process->cgroupsPath, spec.linux ? spec.linux->resources : std::nullopt);
      } catch (const std::system_error& error) {
        throw RPCError(StatusCode::internalError, std::string("control groups: ") + error.what());
      }
    } else {
      process->groups = container->groups;
    }
    BuiltinProcess::Launch launch;
    launch.bundle = bundle.string();
    launch.stdio = process->stdio->processDescriptors();
    // Empty for a first process, which gets namespaces of its own instead of joining some.
    launch.joining = joining;
    launch.groups = process->groups.get();
    process->runtime =
        std::make_unique<BuiltinProcess>(services_.reaper, services_.agentProgram, spec, launch);
  }
  // Needs the runtime set above, since the new thread uses it at once.
  process->watch();

  std::lock_guard lock(mutex_);
  // Entered last, so whatever a lookup finds has its runtime and streams, and the other methods
  // use them without testing for null.
  processes_[{containerID, id}] = std::move(process);
}

std::optional<VantrelOS::UniqueDescriptor> ProcessTable::openContainerRoot(
    const std::string& containerID) const {
  std::shared_ptr<GuestProcess> first;
  {
    std::lock_guard lock(mutex_);
    const auto found = processes_.find({containerID, containerID});
    if (found == processes_.end()) return std::nullopt;
    first = found->second;
  }
  {
    std::lock_guard lock(first->mutex);
    if (first->state == GuestProcess::State::exited) return std::nullopt;
  }
  const pid_t pid = first->runtime->pid();
  // No usable process id means there is no root to open.
  if (pid <= 0) return std::nullopt;
  // This entry leads to the root as that process sees it, within its own mounts. The descriptor
  // only marks the place and gives no right to read through it.
  VantrelOS::UniqueDescriptor root(
      ::open(("/proc/" + std::to_string(pid) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::nullopt;
  // Alive after the root was opened: the number was still the container's.
  try {
    // Signal 0 delivers nothing and only checks that the process is there. Without this, a process
    // id reused between the lookup and the open could lead to another process's root.
    first->runtime->signal(0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

// Gives a runtime only if its program was found and no cgroup hierarchy is foreign. If runc is
// found but "cpu" and "memory" are foreign, the answer is none. A warning is logged only when the
// request named a runtime; falling back from the default is silent.
std::optional<std::string> ProcessTable::chooseRuntime(const std::optional<std::string>& requested) const {
  const auto foreign = services_.cgroups.foreignHierarchies();
  const auto path = services_.environment.get("PATH");
  const auto runtime =
      findRuntime(requested, path ? *path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  if (runtime && foreign.empty()) return runtime;
  if (requested) {
    std::string hierarchies;
    for (const auto& name : foreign) hierarchies += (hierarchies.empty() ? "" : ", ") + name;
    spdlog::warn("OCI runtime {} cannot run here ({}); the agent runs the container itself", *requested,
                 runtime ? "the cgroup hierarchies " + hierarchies + " are the host's" : "no such program");
  }
  return std::nullopt;
}

pid_t ProcessTable::start(const std::string& id, const std::optional<std::string>& containerID) {
  const auto process = find(id, containerID);
  {
    std::lock_guard lock(process->mutex);
    if (process->state != GuestProcess::State::created)
      throw RPCError(StatusCode::failedPrecondition, "process " + id + " was started before");
  }
  // Called without the lock, so the waiter thread can record an exit in the meantime. The streams
  // are told only afterwards, because they then close copies that the process had to receive
  // first.
  process->runtime->start();
  process->stdio->processStarted();
  std::lock_guard lock(process->mutex);
  // A short program may have ended already and the waiter set exited; writing running over that
  // would make a dead process look alive.
  if (process->state == GuestProcess::State::created) process->state = GuestProcess::State::running;
  return process->runtime->pid();
}

void ProcessTable::signal(const std::string& id, const std::optional<std::string>& containerID, int signal) {
  const auto process = find(id, containerID);
  {
    std::lock_guard lock(process->mutex);
    // Only an ended process is refused. One that is created but not yet started has the signal
    // passed on to its runtime.
    if (process->state == GuestProcess::State::exited)
      throw RPCError(StatusCode::failedPrecondition, "process " + id + " has ended");
  }
  process->runtime->signal(signal);
}

void ProcessTable::resize(const std::string& id, const std::optional<std::string>& containerID,
                          std::uint32_t rows, std::uint32_t columns) {
  find(id, containerID)->stdio->resize(rows, columns);
}

void ProcessTable::closeInput(const std::string& id, const std::optional<std::string>& containerID) {
  find(id, containerID)->stdio->closeInput();
}

std::optional<ProcessTable::Exit> ProcessTable::wait(const std::string& id,
                                                     const std::optional<std::string>& containerID,
                                                     const std::function<bool()>& cancelled) {
  const auto process = find(id, containerID);
  std::unique_lock lock(process->mutex);
  // The exit stays recorded, so a wait that begins after the end returns at once, and several
  // waits get the same answer.
  while (!process->ended) {
    if (cancelled()) return std::nullopt;
    // The time limit is there for the cancel check, which nothing signals: a cancelled wait
    // returns after about 200 milliseconds at most. The check runs with the process's mutex held,
    // so it must not call back into this process.
    process->changed.wait_for(lock, std::chrono::milliseconds(200));
  }
  return process->ended;
}

void ProcessTable::remove(const std::string& id, const std::optional<std::string>& containerID) {
  std::shared_ptr<GuestProcess> process;
  {
    std::lock_guard lock(mutex_);
    const auto found = processes_.find({containerOf(id, containerID), id});
    if (found == processes_.end())
      throw RPCError(StatusCode::notFound,
                     "no process " + id + " in container " + containerOf(id, containerID));
    // Taken out under the lock but ended after it is released, so a slow end does not hold up
    // calls for other processes. Waits already under way keep their own pointer and still get the
    // exit.
    process = std::move(found->second);
    processes_.erase(found);
  }
  // The rest is cleaned up when the last call that holds it lets go.
  process->end();
}

std::vector<ContainerSample> ProcessTable::containers(const std::vector<std::string>& ids) const {
  std::vector<ContainerSample> samples;
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) {
    // Looks up first processes only and skips unknown ids: for a, b and c with b unknown, the
    // samples are a and c.
    const auto found = processes_.find({id, id});
    if (found == processes_.end()) continue;
    const auto& process = *found->second;
    // The -1 stays unless the first process is running, so a container that is only created, or
    // has ended, is still listed but without a process id.
    ContainerSample sample{id, process.cgroupsPath, -1};
    std::lock_guard processLock(found->second->mutex);
    if (process.state == GuestProcess::State::running) sample.initPid = process.runtime->pid();
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace agent
