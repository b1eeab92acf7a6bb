// The failure of a command that acts on several targets: every member
// failure, reported together.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace ContainerCommands {

class AggregateError : public std::exception {
 public:
  explicit AggregateError(std::vector<std::exception_ptr> errors);

  const std::vector<std::exception_ptr>& errors() const { return errors_; }
  // The text form of each member, in order, joined by "\n"; empty for none.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::vector<std::exception_ptr> errors_;
  std::string description_;
};

}  // namespace ContainerCommands
