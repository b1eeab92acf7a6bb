/*
 * Turns errors into text and code names into codes. Nested errors are written by mutual recursion:
 * the description methods append the cause through describeError(), which calls description()
 * again for a VantrelError, until an error has no cause. Texts returned by what() are stored in
 * the error itself, under a lock.
 */
#include "VantrelError/VantrelError.h"

#include <array>
#include <map>

// Each ordinal is an index into codeNames, so both lists must keep the same order.
const VantrelError::Code VantrelError::Code::unknown{0};
const VantrelError::Code VantrelError::Code::invalidArgument{1};
const VantrelError::Code VantrelError::Code::internalError{2};
const VantrelError::Code VantrelError::Code::exists{3};
const VantrelError::Code VantrelError::Code::notFound{4};
const VantrelError::Code VantrelError::Code::cancelled{5};
const VantrelError::Code VantrelError::Code::invalidState{6};
const VantrelError::Code VantrelError::Code::empty{7};
const VantrelError::Code VantrelError::Code::timeout{8};
const VantrelError::Code VantrelError::Code::unsupported{9};
const VantrelError::Code VantrelError::Code::interrupted{10};

namespace {

constexpr std::array<std::string_view, 11> codeNames = {
    "unknown", "invalidArgument", "internalError", "exists",      "notFound",   "cancelled",
    "invalidState", "empty",     "timeout",       "unsupported", "interrupted",
};

int ordinalForName(std::string_view name) {
  static const std::map<std::string_view, int> table = [] {
    std::map<std::string_view, int> names;
    for (int i = 0; i < static_cast<int>(codeNames.size()); ++i) names.emplace(codeNames[i], i);
    return names;
  }();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

std::string causeSuffix(const std::exception_ptr& cause) {
  return " (cause: \"" + describeError(cause) + "\")";
}

}  // namespace

std::string_view VantrelError::Code::description() const { return codeNames.at(static_cast<size_t>(ordinal_)); }

VantrelError::VantrelError(Code code, std::string message, std::exception_ptr cause)
    : code(code), message(std::move(message)), cause(std::move(cause)) {}

VantrelError::VantrelError(std::string_view codeName, std::string message, std::exception_ptr cause)
    : VantrelError(Code(ordinalForName(codeName)), std::move(message), std::move(cause)) {}

std::string VantrelError::description() const {
  std::string text = std::string(code.description()) + ": \"" + message + "\"";
  if (cause) text += causeSuffix(cause);
  return text;
}

// Leaves out this error's own code, though a VantrelError cause still shows its code: "pull
// failed" over a timeout "slow" gives pull failed (cause: "timeout: "slow"").
std::string VantrelError::errorDescription() const {
  if (!cause) return message;
  return message + causeSuffix(cause);
}

const char* VantrelError::WhatTexts::remember(std::string text) {
  std::lock_guard lock(mutex_);
  // Only the newest text is compared. List nodes do not move, so pointers handed out earlier
  // survive an insertion in front.
  if (texts_.empty() || texts_.front() != text) texts_.push_front(std::move(text));
  return texts_.front().c_str();
}

const char* VantrelError::what() const noexcept {
  // Building or storing the text can run out of memory, and an exception leaving a noexcept
  // function would end the program.
  try {
    return whatTexts_.remember(description());
  } catch (...) {
    return "VantrelError";
  }
}

std::string describeError(const std::exception_ptr& error) {
  if (!error) return "";
  // The VantrelError handler comes first because that class is also a std::exception, which the
  // second handler would take.
  try {
    std::rethrow_exception(error);
  } catch (const VantrelError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}
