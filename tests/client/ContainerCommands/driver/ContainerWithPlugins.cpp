// The `container` program with its plugin loader set up over a plugin
// directory of the test's choosing, as the running services would set it up:
//   NARVO_TEST_PLUGIN_DIR  the one plugin directory
//   NARVO_TEST_APP_ROOT    the application root (the loader keeps its state there)
//   NARVO_TEST_LOADER_WAITS when set, making the loader prints "waiting" on
//                           standard output and never finishes, so a test can
//                           interrupt a command at work
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ContainerCommands/Application.h"
#include "ContainerCommands/PluginLoaderSource.h"
#include "ContainerPlugin/PluginFactory.h"
#include "ContainerPlugin/PluginLoader.h"

int main(int argc, char** argv) {
  const char* pluginDirectory = std::getenv("NARVO_TEST_PLUGIN_DIR");
  const char* appRoot = std::getenv("NARVO_TEST_APP_ROOT");
  if (pluginDirectory && appRoot) {
    ContainerCommands::setPluginLoaderFactory([directory = std::string(pluginDirectory),
                                               root = std::string(appRoot)](ContainerLog::Logger& log) {
      if (std::getenv("NARVO_TEST_LOADER_WAITS")) {
        std::puts("waiting");
        std::fflush(stdout);
        for (;;) ::pause();
      }
      return ContainerPlugin::PluginLoader(root, root, std::nullopt, {directory},
                                           {std::make_shared<ContainerPlugin::DefaultPluginFactory>(log),
                                            std::make_shared<ContainerPlugin::AppBundlePluginFactory>(log)},
                                           log);
    });
  }
  return ContainerCommands::Application::main(argc, argv);
}
