// `machine list` (ls): every machine as a table, as JSON or as bare ids.
#include "ContainerCommands/Machine/MachineList.h"

#include <time.h>

#include <cmath>
#include <cstdio>

#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/Output/Output.h"

namespace ContainerCommands {

namespace {

using MachineAPIClient::MachineSnapshot;

std::uint64_t memoryBytes(const MachineSnapshot& machine) {
  return machine.bootConfig.memory().toUInt64(ContainerPersistence::InformationUnit::bytes);
}

// The local date and time, "yyyy-MM-dd HH:mm:ss".
std::string localDateTime(const JSONCoding::Date& date) {
  // Floor rounds towards the past before 1970 too: -0.5 becomes -1, where a plain cast would give
  // 0 and show a second too late.
  const time_t seconds = static_cast<time_t>(std::floor(date.unixSeconds()));
  struct tm local {};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// One listed machine in the JSON form.
struct PrintableMachine {
  // Borrowed, so the snapshot must outlive this entry.
  const MachineSnapshot* machine;
  bool isDefault;
};

}  // namespace

}  // namespace ContainerCommands

// Stands outside the namespace because a specialization must be declared in a scope enclosing its
// template, and before the renderJSON call that needs it.
template <>
struct JSONCoding::Coding<ContainerCommands::PrintableMachine> {
  static void encode(Encoder& e, const ContainerCommands::PrintableMachine& value) {
    const auto& machine = *value.machine;
    e.makeObject();
    e.encode("id", machine.configuration.id);
    e.encode("status", machine.status);
    e.encode("default", value.isDefault);
    e.encodeIfPresent("ipAddress", machine.ipAddress);
    e.encode("cpus", machine.bootConfig.cpus());
    // Plain bytes, unlike the table, which shows the shortened text of formatMemory.
    e.encode("memory", ContainerCommands::memoryBytes(machine));
    e.encodeIfPresent("diskSize", machine.diskSize);
    e.encodeIfPresent("createdDate", machine.createdDate);
  }
};

namespace ContainerCommands {

std::string formatMemory(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1024 * 1024;
  constexpr std::uint64_t gib = 1024 * mib;
  // Integer division drops the remainder: one byte short of a GiB shows as "1023M", and anything
  // under a MiB as "0M".
  if (bytes < gib) return std::to_string(bytes / mib) + "M";
  // Exact multiples are handled in integers; only the rest goes through floating point. 1610612736
  // bytes is 1.5 GiB and gives "1.5G".
  if (bytes % gib == 0) return std::to_string(bytes / gib) + "G";
  char text[64];
  std::snprintf(text, sizeof text, "%.1fG", static_cast<double>(bytes) / static_cast<double>(gib));
  std::string shown = text;
  // Rounding can still end in ".0G": 2049 MiB is about 2.001 GiB and prints as "2.0G". Erasing two
  // characters from the third last leaves "2G".
  if (shown.ends_with(".0G")) shown.erase(shown.size() - 3, 2);
  return shown;
}

// Each row must list its cells in the order of the header. A missing date, address or disk size
// shows as "-". With no default machine the comparison is false for each row, so no "*" appears.
std::string machineTable(const std::vector<MachineSnapshot>& machines,
                         const std::optional<std::string>& defaultMachine) {
  TableOutput table{.rows = {{"NAME", "CREATED", "IP", "CPUS", "MEMORY", "DISK", "STATE", "DEFAULT"}},
                    .spacing = 2};
  for (const auto& machine : machines)
    table.rows.push_back(
        {machine.configuration.id, machine.createdDate ? localDateTime(*machine.createdDate) : "-",
         machine.ipAddress.value_or("-"), std::to_string(machine.bootConfig.cpus()),
         formatMemory(memoryBytes(machine)), machine.diskSize ? formatMemory(*machine.diskSize) : "-",
         std::string(ContainerResource::rawValue(machine.status)),
         defaultMachine == machine.configuration.id ? "*" : ""});
  return table.format();
}

void Application::MachineList::run() {
  const MachineAPIClient::MachineClient client;
  const auto machines = client.list();
  // Quiet wins over the chosen format and returns before the default machine is looked up, as bare
  // ids do not need it.
  if (quiet) {
    for (const auto& machine : machines) printLine(machine.configuration.id);
    return;
  }
  const auto defaultMachine = client.getDefault();
  if (format == MachineCommand::ListFormat::table) {
    printLine(machineTable(machines, defaultMachine));
    return;
  }
  std::vector<PrintableMachine> printable;
  // The loop variable must stay a reference: its address is stored, and a copy would be gone after
  // each turn. The machines vector stays unchanged until the JSON is rendered.
  for (const auto& machine : machines)
    printable.push_back({&machine, defaultMachine == machine.configuration.id});
  printLine(Output::renderJSON(
      printable, JSONOptions{.dateEncodingStrategy = JSONOptions::DateEncodingStrategy::iso8601}));
}

}  // namespace ContainerCommands
