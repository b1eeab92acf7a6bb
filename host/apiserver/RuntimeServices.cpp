#include "apiserver/RuntimeServices.h"

#include "VantrelError/VantrelError.h"

namespace apiserver {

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
  return RuntimeClient::RuntimeClient::create(id, runtime, timeout);
}

}  // namespace apiserver
