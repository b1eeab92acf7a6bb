// The failures of layer unpacking that are its own rather than the
// formatter's or the archive reader's.
#pragma once

#include <exception>
#include <string>

namespace VantrelEXT4 {

class UnpackError : public std::exception {
 public:
  enum class Kind { invalidName, circularLinks };

  static UnpackError invalidName(const std::string& name) {
    return UnpackError(Kind::invalidName, name, "'" + name + "' is an invalid name");
  }
  static UnpackError circularLinks() { return UnpackError(Kind::circularLinks, {}, "circular links found"); }

  Kind kind() const { return kind_; }
  // The name of invalidName, empty otherwise.
  const std::string& name() const { return name_; }

  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const UnpackError& a, const UnpackError& b) {
    return a.kind_ == b.kind_ && a.name_ == b.name_;
  }

 private:
  UnpackError(Kind kind, std::string name, std::string text)
      : kind_(kind), name_(std::move(name)), text_(std::move(text)) {}

  Kind kind_;
  std::string name_;
  std::string text_;
};

}  // namespace VantrelEXT4
