// The machine modes: list, create, set, boot, stop and delete through the
// machine service, and a shell in a machine.
#include "Tarnwick/Machine/MachineService.h"
#include "Tarnwick/Main/MachineSettingsWords.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/ServiceModes.h"

namespace Modes {

namespace {

// Six columns separated by tabs. A missing address becomes "-", and four processors read "4cpu".
// The last column is empty for a machine that is not the default, but its tab stays, so the column
// count is constant.
std::string listLine(const Tarnwick::MachineRecord& machine) {
  return machine.id + "\t" + machine.statusRaw + "\t" + machine.imageReference + "\t" +
         machine.ipAddress.value_or("-") + "\t" + std::to_string(machine.cpus) + "cpu\t" +
         (machine.isDefault ? "default" : "");
}

}  // namespace

void machineExecMode(const std::string& name) {
  std::int32_t status = 0;
  try {
    status = MachineService::execShell(name);
  } catch (...) {
    fail("machine exec", std::current_exception());
  }
  // The shell's own exit status becomes the program's.
  exitProcess(status);
}

void machineMode(const std::string& subcommand, const std::vector<std::string>& args) {
  // Call this only inside a catch block: it reads the exception being handled through
  // current_exception, which is null elsewhere.
  const auto failure = [&subcommand] { fail("machine " + subcommand, std::current_exception()); };
  if (subcommand == "list") {
    try {
      for (const auto& machine : MachineService::list()) printLine(listLine(machine));
    } catch (...) {
      failure();
    }
    exitProcess(0);
  }
  if (subcommand == "create") {
    // args is the whole argument list, so the program path, "machine" and "create" fill the first
    // three places; the image is args[3] and the name args[4].
    if (args.size() < 5) usageError("usage: machine create <image> <name>");
    try {
      MachineService::create(args[3], args[4], std::nullopt, std::nullopt, false,
                             [](const std::string& text) { printLine(text); });
    } catch (...) {
      failure();
    }
    printLine("machine create: ok");
    exitProcess(0);
  }
  if (subcommand == "set") {
    if (args.size() < 5) usageError("usage: machine set <name> key=value...");
    // The settings start at args[4], which the size check above guarantees. Words the parser
    // passes over are not reported, and a setting that was not named reaches setConfig as an empty
    // optional.
    const auto settings = parseMachineSettings({args.begin() + 4, args.end()});
    try {
      MachineService::setConfig(args[3], settings.cpus, settings.memory, settings.homeMount);
    } catch (...) {
      failure();
    }
    printLine("machine set: ok");
    exitProcess(0);
  }
  if (subcommand == "boot" || subcommand == "stop" || subcommand == "delete") {
    if (args.size() < 4) usageError("usage: machine " + subcommand + " <name>");
    try {
      // The three subcommands share their argument check, error report and success line; only the
      // service call differs.
      if (subcommand == "boot") {
        MachineService::boot(args[3]);
      } else if (subcommand == "stop") {
        MachineService::stop(args[3]);
      } else {
        MachineService::delete_(args[3]);
      }
    } catch (...) {
      failure();
    }
    printLine("machine " + subcommand + ": ok");
    exitProcess(0);
  }
  // Reached only by a word that no branch above took, since each of them ends the process.
  usageError("unknown machine subcommand: " + subcommand);
}

}  // namespace Modes
