// The `container` program. Its plugin loader takes the plugin directories
// and roots from the running API server.
#include "ContainerCommands/Application.h"
#include "ContainerCommands/PluginLoaderSource.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"

int main(int argc, char** argv) {
  ContainerCommands::setPluginLoaderFactory(
      [](ContainerLog::Logger& log) { return ContainerAPIClient::Utility::createPluginLoader(log); });
  return ContainerCommands::Application::main(argc, argv);
}
