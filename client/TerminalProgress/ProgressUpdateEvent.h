// One update of a long operation's progress. Producers hand them over in
// arrays, in the order in which they are to be applied.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace TerminalProgress {

class ProgressUpdateEvent {
 public:
  enum class Kind {
    setDescription,
    setSubDescription,
    setItemsName,
    addTasks,
    setTasks,
    addTotalTasks,
    setTotalTasks,
    addItems,
    setItems,
    addTotalItems,
    setTotalItems,
    addSize,
    setSize,
    addTotalSize,
    setTotalSize,
    custom,
  };

  static ProgressUpdateEvent setDescription(std::string text) {
    return {Kind::setDescription, std::move(text)};
  }
  static ProgressUpdateEvent setSubDescription(std::string text) {
    return {Kind::setSubDescription, std::move(text)};
  }
  static ProgressUpdateEvent setItemsName(std::string text) { return {Kind::setItemsName, std::move(text)}; }
  static ProgressUpdateEvent addTasks(std::int64_t value) { return {Kind::addTasks, value}; }
  static ProgressUpdateEvent setTasks(std::int64_t value) { return {Kind::setTasks, value}; }
  static ProgressUpdateEvent addTotalTasks(std::int64_t value) { return {Kind::addTotalTasks, value}; }
  static ProgressUpdateEvent setTotalTasks(std::int64_t value) { return {Kind::setTotalTasks, value}; }
  static ProgressUpdateEvent addItems(std::int64_t value) { return {Kind::addItems, value}; }
  static ProgressUpdateEvent setItems(std::int64_t value) { return {Kind::setItems, value}; }
  static ProgressUpdateEvent addTotalItems(std::int64_t value) { return {Kind::addTotalItems, value}; }
  static ProgressUpdateEvent setTotalItems(std::int64_t value) { return {Kind::setTotalItems, value}; }
  static ProgressUpdateEvent addSize(std::int64_t bytes) { return {Kind::addSize, bytes}; }
  static ProgressUpdateEvent setSize(std::int64_t bytes) { return {Kind::setSize, bytes}; }
  static ProgressUpdateEvent addTotalSize(std::int64_t bytes) { return {Kind::addTotalSize, bytes}; }
  static ProgressUpdateEvent setTotalSize(std::int64_t bytes) { return {Kind::setTotalSize, bytes}; }
  static ProgressUpdateEvent custom(std::string text) { return {Kind::custom, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload of the text cases (descriptions, items name, custom).
  const std::string& text() const { return std::get<std::string>(payload_); }
  // The payload of the counting cases.
  std::int64_t value() const { return std::get<std::int64_t>(payload_); }

  friend bool operator==(const ProgressUpdateEvent&, const ProgressUpdateEvent&) = default;

 private:
  ProgressUpdateEvent(Kind kind, std::variant<std::string, std::int64_t> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::string, std::int64_t> payload_;
};

// The callback through which producers deliver progress. It may be called
// from any thread, returns once the events are applied and never fails.
using ProgressHandler = std::function<void(std::vector<ProgressUpdateEvent>)>;

}  // namespace TerminalProgress
