/*
 * Creates each store's directory before constructing the store on it, by wrapping the path in a
 * helper call inside the member initializers.
 */
#include "apiserver/ResourceStores.h"

namespace apiserver {

namespace {

std::filesystem::path made(std::filesystem::path path) {
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace

ResourceStores::ResourceStores(const std::filesystem::path& appRoot, const ContainerLog::Logger& log)
    : containers(made(containersPath(appRoot)), "container", log),
      volumes(made(volumesPath(appRoot)), "volume", log) {}

}  // namespace apiserver
