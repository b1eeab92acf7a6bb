/*
 * Joins the members' texts once, at construction, reading errors_ because the parameter has
 * already been moved from.
 */
#include "ContainerCommands/AggregateError.h"

#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

AggregateError::AggregateError(std::vector<std::exception_ptr> errors) : errors_(std::move(errors)) {
  for (std::size_t index = 0; index < errors_.size(); ++index)
    description_ += (index == 0 ? "" : "\n") + describeError(errors_[index]);
}

}  // namespace ContainerCommands
