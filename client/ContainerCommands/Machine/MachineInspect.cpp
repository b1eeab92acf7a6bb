// `machine inspect [id]`: one machine's details as a pretty JSON array of one
// object, keys sorted, dates in ISO 8601, sizes in bytes.
#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/Output/Output.h"

namespace ContainerCommands {

namespace {

using MachineAPIClient::MachineSnapshot;

// What inspect shows of a machine: its identity, state and VM settings,
// without the nested virtualization, kernel and set-up marks.
struct InspectOutput {
  const MachineSnapshot* snapshot;
};

}  // namespace

}  // namespace ContainerCommands

template <>
struct JSONCoding::Coding<ContainerCommands::InspectOutput> {
  static void encode(Encoder& e, const ContainerCommands::InspectOutput& value) {
    const auto& machine = *value.snapshot;
    e.makeObject();
    e.encode("id", machine.configuration.id);
    e.encode("image", machine.configuration.image);
    e.encode("platform", machine.configuration.platform);
    e.encode("userSetup", machine.configuration.userSetup);
    e.encode("status", machine.status);
    e.encodeIfPresent("startedDate", machine.startedDate);
    e.encodeIfPresent("createdDate", machine.createdDate);
    e.encodeIfPresent("containerId", machine.containerId);
    e.encode("cpus", machine.bootConfig.cpus());
    e.encode("memory", machine.bootConfig.memory().toUInt64(ContainerPersistence::InformationUnit::bytes));
    e.encode("homeMount", machine.bootConfig.homeMount());
    e.encodeIfPresent("diskSize", machine.diskSize);
    e.encodeIfPresent("ipAddress", machine.ipAddress);
  }
};

namespace ContainerCommands {

void Application::MachineInspect::run() {
  const MachineAPIClient::MachineClient client;
  const auto snapshot = client.inspect(resolveMachineId(id, client));
  printLine(Output::renderJSON(std::vector<InspectOutput>{{&snapshot}}, JSONOptions::pretty));
}

}  // namespace ContainerCommands
