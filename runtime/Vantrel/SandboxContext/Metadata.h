// Header entries of a call as the framework carries them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Vantrel::SandboxContext {

// Header entries of a request or a response, in order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

}  // namespace Vantrel::SandboxContext
