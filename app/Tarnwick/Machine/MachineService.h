// The application's door to machines: long-lived Linux VMs that the
// platform's machine service makes from an image for the host user. Every
// operation opens its own client; failures are CLIErrors naming the
// operation ("machine boot <name>" and the like), but for the shell's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnwick/Machine/MachineRecord.h"

namespace MachineService {

// Takes one status text; each call returns before `create` goes on.
using Progress = std::function<void(const std::string& text)>;

// Sorted by name.
std::vector<Tarnwick::MachineRecord> list();

// Fetches the image (with the credential helper's login, when the user has
// one), creates the machine with the configured sizes and the given ones,
// and boots it, reporting "Fetching image…", "Creating machine…" and
// "Booting…".
void create(const std::string& image, const std::string& name, std::optional<std::int64_t> cpus,
            const std::optional<std::string>& memory, bool setDefault, const Progress& progress);

void boot(const std::string& name);
void stop(const std::string& name);
// `delete` is spelled `delete_`, as the name is a keyword here.
void delete_(const std::string& name);
void setDefault(const std::string& name);
void setConfig(const std::string& name, std::optional<std::int64_t> cpus,
               const std::optional<std::string>& memory, const std::optional<std::string>& homeMount);

// An interactive shell as the machine's user on this process's terminal,
// booting the machine first when it does not run; the shell's exit status.
// The terminal is restored however the shell ends.
std::int32_t execShell(const std::string& machineID);

// Where the shell starts: the current directory when the home folder is
// shared with the machine and the current directory lies in it (whole path
// components: /home/bob is no part of /home/bobby), else the machine
// user's home.
std::string shellWorkingDirectory(bool homeShared, const std::string& hostHome,
                                  const std::string& currentDirectory, const std::string& machineHome);

}  // namespace MachineService
