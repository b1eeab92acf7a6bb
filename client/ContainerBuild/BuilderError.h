// The builder client's own failures: an output specification that cannot be
// used, and a request stream that could not be set up.
#pragma once

#include <exception>
#include <string>

namespace ContainerBuild {

class BuilderError : public std::exception {
 public:
  enum class Kind { invalidExport, invalidContinuation };

  static BuilderError invalidExport(const std::string& entry, const std::string& reason) {
    return {Kind::invalidExport, "export entry " + entry + " is invalid: " + reason, entry, reason};
  }
  static BuilderError invalidContinuation() {
    return {Kind::invalidContinuation, "continuation could not created", {}, {}};
  }

  Kind kind() const { return kind_; }
  const std::string& entry() const { return entry_; }
  const std::string& reason() const { return reason_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  BuilderError(Kind kind, std::string description, std::string entry, std::string reason)
      : kind_(kind),
        description_(std::move(description)),
        entry_(std::move(entry)),
        reason_(std::move(reason)) {}
  Kind kind_;
  std::string description_;
  std::string entry_;
  std::string reason_;
};

}  // namespace ContainerBuild
