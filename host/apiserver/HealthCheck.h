// The answer to a health check: where the platform keeps its data, its
// installation and its logs, and which server build answers.
#pragma once

#include <filesystem>
#include <optional>

#include "ContainerXPC/XPCMessage.h"

namespace apiserver {

// The roots as file URLs, the log root as a plain path when there is one,
// then the version, commit, build type and name of this server.
ContainerXPC::XPCMessage healthReply(const ContainerXPC::XPCMessage& request,
                                     const std::filesystem::path& appRoot,
                                     const std::filesystem::path& installRoot,
                                     const std::optional<std::filesystem::path>& logRoot);

}  // namespace apiserver
