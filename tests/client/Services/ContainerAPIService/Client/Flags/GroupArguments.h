// The option groups printed back as argument lists: the long form of every
// option whose value differs from the group's default, in field order, so
// that parsing the printed list gives the group again.
#pragma once

#include <string>
#include <vector>

#include "Services/ContainerAPIService/Client/Flags/DNS.h"
#include "Services/ContainerAPIService/Client/Flags/ImageFetch.h"
#include "Services/ContainerAPIService/Client/Flags/Logging.h"
#include "Services/ContainerAPIService/Client/Flags/Management.h"
#include "Services/ContainerAPIService/Client/Flags/Process.h"
#include "Services/ContainerAPIService/Client/Flags/Progress.h"
#include "Services/ContainerAPIService/Client/Flags/Registry.h"
#include "Services/ContainerAPIService/Client/Flags/Resource.h"

namespace flagstests {

std::vector<std::string> arguments(const ContainerAPIClient::Flags::Process& group);
std::vector<std::string> arguments(const ContainerAPIClient::Flags::Resource& group);
std::vector<std::string> arguments(const ContainerAPIClient::Flags::DNS& group);
std::vector<std::string> arguments(const ContainerAPIClient::Flags::Management& group);
std::vector<std::string> arguments(const ContainerAPIClient::Flags::Registry& group);
std::vector<std::string> arguments(const ContainerAPIClient::Flags::Logging& group);
std::vector<std::string> arguments(const ContainerAPIClient::Flags::ImageFetch& group);
std::vector<std::string> arguments(const ContainerAPIClient::Flags::Progress& group);

// The words joined by blanks, each in single quotes: for failure messages.
std::string quoted(const std::vector<std::string>& words);

}  // namespace flagstests
