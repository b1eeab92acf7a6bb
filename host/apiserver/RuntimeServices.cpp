#include "apiserver/RuntimeServices.h"

#include <algorithm>
#include <thread>

#include "VantrelError/VantrelError.h"

namespace apiserver {

namespace {

// A service starts listening within milliseconds of its launch: the first
// tries come soon after one another, later ones less often.
constexpr std::chrono::milliseconds firstRetryPause{1};
constexpr std::chrono::milliseconds longestRetryPause{50};

}  // namespace

ContainerPlugin::Plugin RuntimeServices::plugin(const std::string& runtime) const {
  auto found = loader_->findPlugin(runtime, nullptr);
  if (!found) throw VantrelError(VantrelError::Code::notFound, "runtime plugin " + runtime + " not found");
  return std::move(*found);
}

void RuntimeServices::register_(const std::string& runtime, const std::string& id,
                                const std::filesystem::path& directory) const {
  loader_->registerWithLaunchd(plugin(runtime), directory,
                               std::vector<std::string>{"start", "--root", directory.string(), "--uuid", id},
                               id, debug_);
}

void RuntimeServices::deregister(const std::string& runtime, const std::string& id) const {
  loader_->deregisterWithLaunchd(plugin(runtime), id);
}

RuntimeClient::RuntimeClient RuntimeServices::connect(const std::string& runtime, const std::string& id,
                                                      std::chrono::seconds timeout) const {
  // A service launchd has just started may not listen yet: until it does,
  // connections to it fail at once rather than wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto retryPause = firstRetryPause;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    try {
      return RuntimeClient::RuntimeClient::create(id, runtime, std::max(left, std::chrono::nanoseconds(0)));
    } catch (const VantrelError&) {
      if (std::chrono::steady_clock::now() + retryPause >= deadline) throw;
    }
    std::this_thread::sleep_for(retryPause);
    retryPause = std::min(retryPause * 2, longestRetryPause);
  }
}

}  // namespace apiserver
