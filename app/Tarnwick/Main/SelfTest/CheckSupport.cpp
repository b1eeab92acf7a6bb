/*
 * Gives the checks their common way to fail, clean up and touch containers and files. Failure is
 * an exception, so clean-up hangs on destructors: Deferred runs its armed actions and
 * TemporaryTree removes its directory while the error unwinds. Clean-up errors are dropped, which
 * keeps them from replacing the check's own result. Background deletions share one mutex-guarded
 * count, which awaitAll watches until it reaches zero.
 */
#include "Tarnwick/Main/SelfTest/CheckSupport.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "Tarnwick/Backend/ApplicationPaths.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOS/AtomicFile.h"

namespace SelfTest {

void fail(const std::string& message) {
  throw CLIError("selftest", message, -1);
}

void ignoringErrors(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
  }
}

// Destructors are noexcept by default, so an error escaping an action would end the process;
// ignoringErrors stops it here. Arming A and then B runs B, then A.
Deferred::~Deferred() {
  for (auto action = actions_.rbegin(); action != actions_.rend(); ++action) ignoringErrors(*action);
}

// An action that captures locals by reference needs them declared before the Deferred, since
// locals are destroyed in reverse order.
void Deferred::arm(std::function<void()> action) {
  actions_.push_back(std::move(action));
}

namespace Background {

namespace {

struct Tasks {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

Tasks& tasks() {
  // Never destroyed: a task may still end while the process exits.
  static auto* shared = new Tasks;
  return *shared;
}

}  // namespace

void start(std::function<void()> work) {
  auto& shared = tasks();
  {
    // Counted before the thread exists, so an awaitAll right after start cannot see zero and
    // return too early.
    std::lock_guard lock(shared.mutex);
    ++shared.running;
  }
  std::thread([work = std::move(work), &shared] {
    // An exception leaving a thread's function would terminate the process, and the count below
    // would not drop.
    ignoringErrors(work);
    {
      std::lock_guard lock(shared.mutex);
      --shared.running;
    }
    shared.ended.notify_all();
  }).detach();
}

bool awaitAll(std::chrono::steady_clock::duration limit) {
  auto& shared = tasks();
  std::unique_lock lock(shared.mutex);
  // The predicate is tested before waiting, so with nothing running this returns true at once; at
  // the time limit it returns the predicate's last value.
  return shared.ended.wait_for(lock, limit, [&] { return shared.running == 0; });
}

}  // namespace Background

void deleteLater(const std::string& id) {
  // The id is captured by copy because the caller's string may be gone before the thread runs.
  Background::start([id] { ContainerService::delete_(id, true); });
}

void deleteQuietly(const std::string& id) {
  ignoringErrors([&] { ContainerService::delete_(id, true); });
}

void probeRun(const std::string& name, const std::vector<std::string>& processArgs,
              const std::vector<std::string>& resourceArgs, const std::vector<std::string>& commandArgs) {
  ContainerService::runContainer(probeImage, name, processArgs, {}, resourceArgs, commandArgs, false, false);
}

std::optional<Tarnwick::ContainerRecord> findContainer(const std::string& id) {
  for (auto& record : ContainerService::listContainers())
    if (record.id == id) return std::move(record);
  return std::nullopt;
}

bool isRunning(const Tarnwick::ContainerRecord& record) {
  return record.state() == Tarnwick::ContainerState::running;
}

std::string uuidText() {
  return VantrelExtras::randomUUIDText();
}

std::filesystem::path temporaryDirectory() {
  return ApplicationPaths::temporaryDirectory();
}

TemporaryTree::TemporaryTree(const std::string& prefix)
    : path_(temporaryDirectory() / (prefix + uuidText())) {
  std::filesystem::create_directories(path_);
}

TemporaryTree::~TemporaryTree() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeTextAtomically(const std::filesystem::path& file, const std::string& text) {
  VantrelOS::replaceFileAtomically(file, text);
}

std::optional<std::string> readText(const std::filesystem::path& file) {
  // The checks read back a few bytes they wrote; a file past the limit is
  // not what they wrote.
  constexpr std::size_t limit = 1 << 20;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  // One byte more than the limit tells a file of exactly 1048576 bytes, which is accepted, from a
  // longer one, which is refused.
  std::string content(limit + 1, '\0');
  stream.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer sets eofbit and failbit, so only badbit counts as an error. An
  // empty file yields an empty string, not none.
  if (stream.bad() || static_cast<std::size_t>(stream.gcount()) > limit) return std::nullopt;
  content.resize(static_cast<std::size_t>(stream.gcount()));
  return content;
}

void pause(std::chrono::steady_clock::duration duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace SelfTest
