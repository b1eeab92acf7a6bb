// The errors of the virtual machine stand-in, in the framework's own terms: a
// code and a sentence.
#pragma once

#include <exception>
#include <string>

namespace sandbox {

class VZError : public std::exception {
 public:
  enum class Code {
    internalError,
    invalidVirtualMachineConfiguration,
    invalidVirtualMachineState,
    invalidVirtualMachineStateTransition,
    invalidDiskImage,
    networkError,
    notSupported,
  };

  VZError(Code code, std::string description) : code_(code), description_(std::move(description)) {}

  Code code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Code code_;
  std::string description_;
};

}  // namespace sandbox
