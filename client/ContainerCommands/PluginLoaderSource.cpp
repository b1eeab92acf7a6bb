/*
 * Keeps one factory for the whole process behind a mutex; a call to make a loader works on its own
 * copy.
 */
#include "ContainerCommands/PluginLoaderSource.h"

#include <mutex>

namespace ContainerCommands {

namespace {

std::mutex factoryMutex;
PluginLoaderFactory installedFactory;

}  // namespace

void setPluginLoaderFactory(PluginLoaderFactory factory) {
  std::lock_guard lock(factoryMutex);
  installedFactory = std::move(factory);
}

std::optional<ContainerPlugin::PluginLoader> makePluginLoader(ContainerLog::Logger& log) {
  PluginLoaderFactory factory;
  {
    // Only the copying is locked, so a slow factory does not block others, and one that calls back
    // into these functions cannot deadlock.
    std::lock_guard lock(factoryMutex);
    factory = installedFactory;
  }
  if (!factory) return std::nullopt;
  try {
    return factory(log);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace ContainerCommands
