// How `build` reports a failure after the configuration was loaded: one
// error of the domain "Build", code 1, whose text is that of the underlying
// failure. The root prints it and exits with status 1, not as a usage error.
#pragma once

#include <exception>
#include <string>

namespace ContainerCommands {

class BuildFailure : public std::exception {
 public:
  static constexpr const char* domain = "Build";
  static constexpr int code = 1;

  explicit BuildFailure(std::string description) : description_(std::move(description)) {}
  const std::string& localizedDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

}  // namespace ContainerCommands
