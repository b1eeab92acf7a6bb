#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ContainerCommands {

// Acts on every container at once, printing each id whose action succeeded
// as it finishes; when any failed, throws an AggregateError of all the
// failures once every action has ended.
void actOnEachContainer(const std::vector<std::string>& ids, const std::function<void(const std::string& id)>& action);

}  // namespace ContainerCommands
