// The one error value of the whole system: a code from a closed list, a
// lower-case message and, where it wraps another failure, that failure.
#pragma once

#include <cstddef>
#include <exception>
#include <forward_list>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

class VantrelError : public std::exception {
 public:
  class Code {
   public:
    static const Code unknown;
    static const Code invalidArgument;
    static const Code internalError;
    static const Code exists;
    static const Code notFound;
    static const Code cancelled;
    static const Code invalidState;
    static const Code empty;
    static const Code timeout;
    static const Code unsupported;
    static const Code interrupted;

    // The code's name, e.g. "notFound".
    std::string_view description() const;
    int ordinal() const { return ordinal_; }

    friend bool operator==(const Code& a, const Code& b) { return a.ordinal_ == b.ordinal_; }

   private:
    friend class VantrelError;
    constexpr explicit Code(int ordinal) : ordinal_(ordinal) {}
    int ordinal_;
  };

  VantrelError(Code code, std::string message, std::exception_ptr cause = nullptr);

  // Rebuilds an error from a code name sent by a peer. A name that is none of
  // the eleven (a peer of another version) gives the code unknown.
  VantrelError(std::string_view codeName, std::string message, std::exception_ptr cause);

  // Wraps any error as the cause.
  template <class Cause>
  VantrelError(Code code, std::string message, const Cause& cause)
      : VantrelError(code, std::move(message), std::make_exception_ptr(cause)) {}

  // A cause caught as a bare std::exception would be copied as that base
  // alone and read "std::exception"; pass std::current_exception() instead.
  VantrelError(Code code, std::string message, const std::exception& cause) = delete;

  Code code;
  std::string message;
  std::exception_ptr cause;  // null when there is none

  bool isCode(Code other) const { return code == other; }

  // code: "message" (cause: "<cause>")
  std::string description() const;
  // message (cause: "<cause>")
  std::string errorDescription() const;

  // The description. Safe to call from several threads at once; the text
  // stays valid as long as the error.
  const char* what() const noexcept override;

  // Equality ignores the cause.
  friend bool operator==(const VantrelError& a, const VantrelError& b) {
    return a.code == b.code && a.message == b.message;
  }

 private:
  // Every text what() handed out, kept while the error lives (a new one only
  // when the members changed since). A copy starts with none of its own.
  class WhatTexts {
   public:
    WhatTexts() = default;
    WhatTexts(const WhatTexts&) {}
    WhatTexts& operator=(const WhatTexts&) { return *this; }
    const char* remember(std::string text);

   private:
    std::mutex mutex_;
    std::forward_list<std::string> texts_;
  };
  mutable WhatTexts whatTexts_;
};

// The text form of any error held in an exception_ptr: the description of a
// VantrelError, what() of another exception, a fixed text otherwise.
std::string describeError(const std::exception_ptr& error);

template <>
struct std::hash<VantrelError::Code> {
  std::size_t operator()(const VantrelError::Code& code) const noexcept { return std::hash<int>{}(code.ordinal()); }
};

template <>
struct std::hash<VantrelError> {
  std::size_t operator()(const VantrelError& error) const noexcept {
    std::size_t seed = std::hash<VantrelError::Code>{}(error.code);
    return seed ^ (std::hash<std::string>{}(error.message) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
