/*
 * Boots a virtual machine for each test and runs processes through the agent inside it, either in
 * containers or directly in the guest. The suite builds one init image out of host programs; each
 * test then makes its own busybox root image, starts the machine from the two and dials the agent,
 * and teardown goes in the opposite order. Process output comes back over vsock: the host listens
 * on a port, hands its number to the agent, accepts the connection and reads until the stream ends
 * or time runs out. A container's root must be mounted before its process is created, while guest
 * tools use the guest's own root.
 */
#include "AgentGuest.h"

#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "GuestVM.h"
#include "Vantrel/VZVirtualMachineManager.h"
#include "VantrelOCI/Runtime/Spec.h"

namespace agenttests {

namespace fs = std::filesystem;

std::unique_ptr<testsupport::SandboxFixture> AgentGuest::fixture_;
fs::path AgentGuest::initImage_;

namespace {

// The files a program loads: the loader and every library ldd names.
std::set<fs::path> loadedFiles(const fs::path& program) {
  std::set<fs::path> files;
  const auto listing = testsupport::runCommand({"ldd", program.string()});
  // Captures the absolute path in front of a load address: "libc.so.6 => /lib/libc.so.6 (0x7f12)"
  // gives /lib/libc.so.6. The kernel's vdso line has no slash and an unresolved library has no
  // address, so neither matches. For a static program ldd lists nothing and the set stays empty.
  static const re2::RE2 loaded(R"((/\S+) \(0x)");
  std::stringstream lines(listing.standardOutput);
  for (std::string line, file; std::getline(lines, line);)
    if (re2::RE2::PartialMatch(line, loaded, &file)) files.insert(file);
  return files;
}

void copyInto(const fs::path& staging, const fs::path& file, const fs::path& as) {
  // The leading slash has to go, because joining a path with an absolute one discards the left
  // side and the copy would land on the host's own file.
  const auto target = staging / as.relative_path();
  fs::create_directories(target.parent_path());
  // Links are resolved first, so the real contents end up under the name the loader looks for.
  // Overwriting is needed because several programs share libraries such as libc.
  fs::copy_file(fs::canonical(file), target, fs::copy_options::overwrite_existing);
}

// Libraries keep their host paths inside the staging tree, since that is where the loader will
// search for them in the guest.
void addProgram(const fs::path& staging, const fs::path& program, const fs::path& as) {
  copyInto(staging, program, as);
  for (const auto& library : loadedFiles(program)) copyInto(staging, library, library);
}

// Copies only the binary and none of its libraries, so the host's busybox has to be statically
// linked to run in the container image. The links are relative and resolve inside whichever root
// the image is mounted on. Creating a link that already exists throws, so the staging directory
// must be fresh.
void addBusybox(const fs::path& staging) {
  fs::create_directories(staging / "bin");
  fs::copy_file("/bin/busybox", staging / "bin" / "busybox", fs::copy_options::overwrite_existing);
  for (const char* name : {"sh",   "echo", "cat", "ls",       "sleep", "true",  "mkdir",    "head", "dd",
                           "stat", "tr",   "wc",  "kill",     "stty",  "id",    "hostname", "env",  "nc",
                           "sed",  "grep", "rm",  "readlink", "mount", "mknod", "dmesg"})
    fs::create_symlink("busybox", staging / "bin" / name);
}

}  // namespace

void stageAgentInitFilesystem(const fs::path& staging) {
  for (const char* directory : {"dev", "proc", "sys", "run", "tmp", "etc", "mnt"})
    fs::create_directories(staging / directory);
  addProgram(staging, NARVO_AGENT, "/sbin/revovid");
  addProgram(staging, "/usr/bin/ip", "/usr/bin/ip");
  // The OCI runtime the agent uses where the guest's control groups allow it.
  addProgram(staging, "/usr/sbin/runc", "/usr/sbin/runc");
  addBusybox(staging);
  // Archives name their members in UTF-8, which the agent's copies need a locale for.
  fs::create_directories(staging / "usr/lib/locale");
  fs::copy("/usr/lib/locale/C.utf8", staging / "usr/lib/locale/C.utf8", fs::copy_options::recursive);
}

fs::path agentInitImage(const testsupport::SandboxFixture& fixture) {
  const auto staging = fixture.root() / "agent-initfs";
  stageAgentInitFilesystem(staging);
  const auto path = fixture.root() / "agent-initfs.ext4";
  // mkfs.ext4 fills the image straight from the staging directory through -d, so nothing has to be
  // mounted on the host. The tree is no longer needed once the image exists.
  testsupport::runExpectingSuccess(
      {"mkfs.ext4", "-q", "-F", "-L", "initfs", "-d", staging.string(), path.string(), "192M"});
  fs::remove_all(staging);
  return path;
}

// The name keeps the images of different tests apart under the shared fixture root.
fs::path busyboxRootImage(const testsupport::SandboxFixture& fixture, const std::string& name) {
  const auto staging = fixture.root() / (name + "-rootfs");
  for (const char* directory : {"dev", "proc", "sys", "tmp", "etc", "root", "data", "run"})
    fs::create_directories(staging / directory);
  addBusybox(staging);
  testsupport::writeFile(staging / "etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  const auto image = fixture.root() / (name + "-rootfs.ext4");
  testsupport::runExpectingSuccess({"mkfs.ext4", "-q", "-F", "-d", staging.string(), image.string(), "32M"});
  fs::remove_all(staging);
  return image;
}

void AgentGuest::SetUpTestSuite() {
  // Leaves fixture_ null, which TearDown checks for before using it.
  if (testsupport::sandboxesUnavailable()) return;
  fixture_ = std::make_unique<testsupport::SandboxFixture>();
  initImage_ = agentInitImage(*fixture_);
}

void AgentGuest::TearDownTestSuite() {
  fixture_.reset();
  initImage_.clear();
}

void AgentGuest::SetUp() {
  NARVO_REQUIRE_SANDBOXES();
  NARVO_REQUIRE_PROGRAM("busybox");
  rootImage = busyboxRootImage(*fixture_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
  bootLog = fixture_->root() / "boot.log";
  Vantrel::Kernel kernel(
      fixture_->kernel(), Vantrel::SystemPlatform::linuxAmd,
      Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {"--log-level", "debug"}));
  // The init image is mounted read-only, so one copy can serve the whole suite without a test
  // changing it for the next.
  Vantrel::VZVirtualMachineManager manager(
      kernel, Vantrel::Mount::block("ext4", initImage_.string(), "/", {"ro"}), false, false);
  // The root image must stay first in this list: mountContainerRoot finds it as entry 0 under
  // "test". Shares follow it.
  std::vector<Vantrel::Mount> mounts{Vantrel::Mount::block("ext4", rootImage.string(), "/", {})};
  for (auto& share : shares()) mounts.push_back(std::move(share));
  Vantrel::VMConfiguration configuration(2, 1ull << 30, interfaces(), {{"test", mounts}},
                                         Vantrel::BootLog::file(bootLog, false), false);
  // The cast gives null for any other instance type. The assertion then leaves SetUp early, and
  // TearDown still runs with whatever was set up so far.
  vm = std::dynamic_pointer_cast<Vantrel::VZVirtualMachineInstance>(
      manager.create(Vantrel::StandardVMConfig(configuration)));
  ASSERT_TRUE(vm);
  vm->start();
  agent = std::dynamic_pointer_cast<Vantrel::Revovid>(vm->dialAgent());
  ASSERT_TRUE(agent);
  agent->standardSetup();
}

// GoogleTest calls this even when SetUp failed or skipped, so agent, vm and fixture_ may each be
// null here.
void AgentGuest::TearDown() {
  for (const auto& listener : idleOutputs_) listener->finish();
  idleOutputs_.clear();
  if (agent) {
    // A failing close must not keep the machine from being stopped below.
    try {
      agent->close();
    } catch (const std::exception&) {
    }
  }
  if (vm && vm->state() == Vantrel::VirtualMachineInstanceState::running) vm->stop();
  agent.reset();
  vm.reset();
  if (HasFailure() && fs::exists(bootLog))
    std::cerr << "boot log:\n" << testsupport::readFile(bootLog) << "\n";
  if (fixture_) {
    std::error_code ignored;
    // The image goes only after the machine using it has been released. The error code overload
    // keeps a missing file from throwing.
    fs::remove(rootImage, ignored);
    EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
  }
}

// Takes the type and source from the machine's own list of attached mounts, not from the image's
// host path. Has to run before a process is created from containerSpec(id), whose root is this
// same rootfsPath(id).
void AgentGuest::mountContainerRoot(const std::string& id) {
  const auto attached = vm->mounts().at("test").at(0);
  agent->mount(
      VantrelOCI::Mount{attached.type, attached.source, rootfsPath(id), {}, std::nullopt, std::nullopt});
}

VantrelOCI::Spec AgentGuest::containerSpec(const std::string& id, std::vector<std::string> args,
                                           bool terminal) {
  VantrelOCI::Spec spec;
  spec.version = "1.0.2";
  spec.hostname = id;
  spec.process = VantrelOCI::Process();
  spec.process->args = std::move(args);
  spec.process->env = {"PATH=/bin", "TERM=xterm"};
  spec.process->cwd = "/";
  spec.process->terminal = terminal;
  spec.root = VantrelOCI::Root{rootfsPath(id), false};
  // Order matters: the tmpfs on /dev comes before /dev/pts, /dev/mqueue and /dev/shm, as mounting
  // it later would hide them.
  spec.mounts = {
      {"proc", "proc", "/proc", {}, std::nullopt, std::nullopt},
      {"tmpfs", "tmpfs", "/dev", {"nosuid", "mode=755", "size=65536k"}, std::nullopt, std::nullopt},
      {"devpts",
       "devpts",
       "/dev/pts",
       {"nosuid", "noexec", "newinstance", "gid=5", "mode=0620", "ptmxmode=0666"},
       std::nullopt,
       std::nullopt},
      {"sysfs", "sysfs", "/sys", {"nosuid", "noexec", "nodev"}, std::nullopt, std::nullopt},
      {"mqueue", "mqueue", "/dev/mqueue", {"nosuid", "noexec", "nodev"}, std::nullopt, std::nullopt},
      {"tmpfs",
       "tmpfs",
       "/dev/shm",
       {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"},
       std::nullopt,
       std::nullopt},
  };
  spec.linux = VantrelOCI::Linux();
  spec.linux->cgroupsPath = "/container/" + id;
  // An empty path asks for a new namespace. No network namespace is listed, so under the OCI rules
  // the container shares the guest's network.
  for (const auto type : {VantrelOCI::LinuxNamespaceType::cgroup, VantrelOCI::LinuxNamespaceType::ipc,
                          VantrelOCI::LinuxNamespaceType::mount, VantrelOCI::LinuxNamespaceType::pid,
                          VantrelOCI::LinuxNamespaceType::uts})
    spec.linux->namespaces.push_back({type, ""});
  VantrelOCI::LinuxResources resources;
  resources.memory = VantrelOCI::LinuxMemory();
  // 256 << 20 is 268,435,456 bytes, or 256 MiB. A quota equal to its period allows one full CPU's
  // worth of time.
  resources.memory->limit = 256ll << 20;
  resources.cpu = VantrelOCI::LinuxCPU();
  resources.cpu->quota = 100000;
  resources.cpu->period = 100000;
  spec.linux->resources = resources;
  spec.linux->maskedPaths = {"/proc/kcore", "/proc/keys", "/sys/firmware"};
  spec.linux->readonlyPaths = {"/proc/sys", "/proc/sysrq-trigger"};
  return spec;
}

// Lists no namespaces and takes "/" as its root, so the program sees the guest itself and no
// container root has to be mounted. The PATH covers the staged ip as well as the busybox links.
VantrelOCI::Spec AgentGuest::guestSpec(std::vector<std::string> args) {
  VantrelOCI::Spec spec;
  spec.process = VantrelOCI::Process();
  spec.process->args = std::move(args);
  spec.process->env = {"PATH=/usr/bin:/bin:/sbin"};
  spec.root = VantrelOCI::Root{"/", true};
  spec.linux = VantrelOCI::Linux();
  spec.linux->cgroupsPath = "/guest-tools";
  return spec;
}

AgentGuest::Output AgentGuest::run(const std::string& id, const std::string& containerID,
                                   const VantrelOCI::Spec& spec) {
  const auto outputPort = nextPort();
  const auto errorPort = nextPort();
  // Both listeners exist before the agent learns the ports, so its connections have something to
  // reach.
  auto outputListener = vm->listen(outputPort);
  auto errorListener = vm->listen(errorPort);
  agent->createProcess(id, containerID, std::nullopt, outputPort, errorPort, std::nullopt, spec,
                       std::nullopt);
  // Both streams are connected before the process starts, so its first output has somewhere to go.
  // One connection per port is enough, and the listeners can finish at once.
  auto output = accept(*outputListener);
  auto error = accept(*errorListener);
  outputListener->finish();
  errorListener->finish();
  agent->startProcess(id, containerID);
  Output result;
  // The two streams are drained at the same time. Reading them in turn could hang: a process that
  // fills the error stream blocks, and its standard output then never ends. Each thread writes a
  // different member of result, and the join comes before result is used further.
  std::thread errorReader([&] { result.standardError = readAll(error); });
  result.standardOutput = readAll(output);
  errorReader.join();
  result.exitCode = agent->waitProcess(id, containerID, 30).exitCode;
  agent->deleteProcess(id, containerID);
  output.close();
  error.close();
  return result;
}

void AgentGuest::startIdleContainer(const std::string& id) {
  mountContainerRoot(id);
  const auto outputPort = nextPort();
  auto outputListener = vm->listen(outputPort);
  // Kept so that TearDown can finish the listener, which stays open while the container idles.
  idleOutputs_.push_back(outputListener);
  agent->createProcess(id, id, std::nullopt, outputPort, std::nullopt, std::nullopt,
                       containerSpec(id, {"/bin/sh", "-c", "echo ready; exec sleep 1000"}), std::nullopt);
  auto output = accept(*outputListener);
  agent->startProcess(id, id);
  // Waiting for "ready" shows that the shell has run before the caller goes on; exec then turns
  // that shell into the sleep. A failed assertion returns only from this method, so the calling
  // test continues unless it checks for failure.
  ASSERT_THAT(readUntil(output, "ready\n"), testing::HasSubstr("ready"));
}

std::string AgentGuest::inGuest(std::vector<std::string> args) {
  // Reads port_ before run draws its two ports, and relies on those draws to give the next call a
  // different id.
  const auto id = "guest-" + std::to_string(port_);
  const auto result = run(id, id, guestSpec(std::move(args)));
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  return result.standardOutput;
}

// Returns whatever has arrived, possibly more than the text, and reports no error when the peer
// closes or the limit passes, so callers check the result. The search covers everything received,
// so a text split over two reads is still found. An empty text returns at once without reading.
std::string readUntil(const VantrelOS::FileHandle& connection, const std::string& text,
                      std::chrono::seconds limit) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received.find(text) == std::string::npos) {
    // The limit covers the whole call, not each read. Under one millisecond left rounds down to 0
    // and ends the loop, while a poll that is interrupted comes back here to recompute the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{connection.fileDescriptor(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const auto got = ::read(connection.fileDescriptor(), buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

std::string readAll(const VantrelOS::FileHandle& connection, std::chrono::seconds limit) {
  // Searches for a marker that text output does not contain, so reading goes on to the end of the
  // stream or the limit. The zero byte is built separately because a literal starting with one
  // would convert to an empty string, and readUntil would return immediately.
  return readUntil(connection, std::string(1, '\0') + "never", limit);
}

void writeAll(const VantrelOS::FileHandle& connection, const std::string& text) {
  vmtests::writeText(connection.fileDescriptor(), text);
}

// Throws instead of asserting, because GoogleTest's fatal assertions work only in functions
// returning void.
VantrelOS::FileHandle accept(Vantrel::VsockListener& listener) {
  auto handle = vmtests::nextWithin30Seconds(listener);
  if (!handle) throw std::runtime_error("no connection on port " + std::to_string(listener.port()));
  return *handle;
}

}  // namespace agenttests
