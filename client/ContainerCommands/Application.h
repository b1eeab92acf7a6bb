// The root of the `container` command tree. Every command of the tree is
// nested here by name (`Application::ContainerRun` is `container run`) and
// defined in its group's header:
//
//   Container/ContainerCommands.h   copy, create, delete, exec, export, inspect, kill,
//                                   list, logs, run, start, stats, stop, prune
//   BuildCommand/BuildCommand.h     build
//   Image/ImageCommands.h           image (i) and its nine commands
//   Registry/RegistryCommands.h     registry (r): login, logout, list
//   Machine/MachineCommands.h       machine (m) and its nine commands
//   Volume/VolumeCommands.h         volume (v): create, delete, list, inspect, prune
//   Builder/BuilderCommands.h       builder: start, status, stop, delete
//   Network/NetworkCommands.h       network (n): create, delete, list, inspect, prune
//   System/SystemCommands.h         system (s) with its dns, kernel and property groups
//
// Each group header holds the commands' fields; the group's Declarations.cpp
// their configurations and field lists (`declare`). A command whose work is
// not built yet has its run() in the group's Pending.cpp, where it fails
// clearly; a built run() lives in a .cpp file of its own in the group folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ArgumentParser/Command.h"
#include "ArgumentParser/Declarations.h"
#include "ContainerCommands/AsyncLoggableCommand.h"

namespace ContainerPersistence {
class ContainerSystemConfig;
}

namespace ContainerPlugin {
class PluginLoader;
}

namespace ContainerResource {
struct ContainerSnapshot;
}

namespace ContainerCommands {

struct Application : AsyncLoggableCommand {
  // Group "Container".
  struct ContainerCopy;
  struct ContainerCreate;
  struct ContainerDelete;
  struct ContainerExec;
  struct ContainerExport;
  struct ContainerInspect;
  struct ContainerKill;
  struct ContainerList;
  struct ContainerLogs;
  struct ContainerRun;
  struct ContainerStart;
  struct ContainerStats;
  struct ContainerStop;
  struct ContainerPrune;

  // Group "Image".
  struct BuildCommand;
  struct ImageCommand;
  struct ImageDelete;
  struct RemoveImageOptions;
  struct DeleteImageImplementation;
  struct ImageInspect;
  struct ImageList;
  struct ImageLoad;
  struct ImagePrune;
  struct ImagePull;
  struct ImagePush;
  struct ImageSave;
  struct ImageTag;
  struct RegistryCommand;
  struct RegistryLogin;
  struct RegistryLogout;
  struct RegistryList;

  // Group "Machine".
  struct MachineCommand;
  struct MachineCreate;
  struct MachineDelete;
  struct MachineInspect;
  struct MachineList;
  struct MachineLogs;
  struct MachineRun;
  struct MachineSet;
  struct MachineSetDefault;
  struct MachineStop;

  // Group "Volume"; its commands are nested in VolumeCommand.
  struct VolumeCommand;

  // Group "Other".
  struct BuilderCommand;
  struct BuilderStart;
  struct BuilderStatus;
  struct BuilderStop;
  struct BuilderDelete;
  struct NetworkCommand;  // its prune command is nested in it
  struct NetworkCreate;
  struct NetworkDelete;
  struct NetworkList;
  struct NetworkInspect;
  struct SystemCommand;
  struct SystemDF;
  struct SystemDNS;
  struct DNSCreate;
  struct DNSDelete;
  struct DNSList;
  struct SystemKernel;
  struct KernelSet;
  struct SystemLogs;
  struct SystemProperty;
  struct PropertyList;
  struct SystemStart;
  struct SystemStatus;
  struct SystemStop;
  struct SystemVersion;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  // After the root's options are parsed: the debug switch, then the refusal
  // to run under processor translation (a usage error).
  void validate();

  // The process entry: parses the arguments (the program path first), runs
  // the command and ends the process through the parser's error exit on any
  // failure; returns 0 after a command that succeeded.
  static int main(int argc, char** argv);

  // The layered system configuration under the roots the running API
  // server names (its application root first, then its install root).
  static ContainerPersistence::ContainerSystemConfig loadContainerSystemConfig();

  // The root help with a "PLUGINS:" section, or the line that plugins are
  // not available when there is no loader.
  static void printModifiedHelpText(const ContainerPlugin::PluginLoader* pluginLoader);
  // The root help as printModifiedHelpText prints it, without the final line break.
  static std::string modifiedHelpText(const ContainerPlugin::PluginLoader* pluginLoader);

  // Whether the process runs under processor translation.
  static bool isTranslated();

  // VantrelError invalidState "container <id> is not running" unless it runs.
  static void ensureRunning(const ContainerResource::ContainerSnapshot& container);

 private:
  static std::vector<const ArgumentParser::CommandType*> otherCommands();
};

}  // namespace ContainerCommands
