// What the container and pod layers ask of a VM: processors, memory,
// interfaces, the mounts attached at creation grouped by owner, the console
// and backend extensions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Vantrel/Interface.h"
#include "Vantrel/Mount.h"
#include "VantrelOS/FileHandle.h"

namespace Vantrel {

// Where the guest's serial console goes.
class BootLog {
 public:
  struct File {
    std::filesystem::path path;
    bool append;
    friend bool operator==(const File&, const File&) = default;
  };
  using Representation = std::variant<File, VantrelOS::FileHandle>;

  // Written to the file, appended when `append` is true.
  static BootLog file(std::filesystem::path path, bool append) {
    return BootLog(File{std::move(path), append});
  }
  // Written to the caller's handle, which is kept as it is: not duplicated,
  // not closed.
  static BootLog fileHandle(VantrelOS::FileHandle handle) { return BootLog(std::move(handle)); }

  const Representation& base() const { return base_; }

 private:
  explicit BootLog(Representation base) : base_(std::move(base)) {}
  Representation base_;
};

enum class VirtualMachineInstanceState { starting, running, stopped, stopping, unknown };
const char* describe(VirtualMachineInstanceState state);

// How the guest finds shared directories: `unified`, one device tagged
// "virtiofs" holding each share as the directory named by its tag.
enum class VirtiofsLayout { unified, perTag };

// A backend extension; the framework backend uses those that are
// VZInstanceExtensions. Extensions must be safe to use from any thread.
class VMExtension {
 public:
  virtual ~VMExtension() = default;
};

struct VMConfiguration {
  std::int64_t cpus;
  std::uint64_t memoryInBytes;
  std::vector<std::shared_ptr<Interface>> interfaces;
  std::map<std::string, std::vector<Mount>> mountsByID;
  std::optional<BootLog> bootLog;
  bool nestedVirtualization;
  std::vector<std::shared_ptr<VMExtension>> extensions;

  VMConfiguration(std::int64_t cpus, std::uint64_t memoryInBytes,
                  std::vector<std::shared_ptr<Interface>> interfaces,
                  std::map<std::string, std::vector<Mount>> mountsByID, std::optional<BootLog> bootLog,
                  bool nestedVirtualization)
      : cpus(cpus),
        memoryInBytes(memoryInBytes),
        interfaces(std::move(interfaces)),
        mountsByID(std::move(mountsByID)),
        bootLog(std::move(bootLog)),
        nestedVirtualization(nestedVirtualization) {}
};

class VMCreationConfig {
 public:
  virtual ~VMCreationConfig() = default;
  virtual const VMConfiguration& configuration() const = 0;
};

class StandardVMConfig : public VMCreationConfig {
 public:
  explicit StandardVMConfig(VMConfiguration configuration) : configuration_(std::move(configuration)) {}
  const VMConfiguration& configuration() const override { return configuration_; }
  VMConfiguration& configuration() { return configuration_; }

 private:
  VMConfiguration configuration_;
};

}  // namespace Vantrel
