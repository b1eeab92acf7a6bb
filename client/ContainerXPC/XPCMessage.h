// One request or reply to a container service: an XPC dictionary with the
// route under a fixed key, typed values under further keys, and a failure as
// a JSON error payload. Copies share the dictionary and its lock.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "JSONCoding/Date.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/FileHandle.h"
#include "xpc/Object.h"

namespace ContainerXPC {

class XPCMessage {
 public:
  static constexpr const char* routeKey = "com.veduv.container.xpc.route";
  static constexpr const char* errorKey = "com.veduv.container.xpc.error";

  // A new request for `route`.
  explicit XPCMessage(std::string_view route);
  // Wraps a received object (a dictionary or an XPC error) without copying it.
  explicit XPCMessage(xpc::xpc_object_t object);

  xpc::xpc_object_t underlying() const;
  bool isErrorType() const { return isErr_; }
  // The reply to this received request. Throws VantrelError invalidState when
  // the message is not a received request that expects a reply.
  XPCMessage reply() const;
  // The description of a wrapped XPC error; none for a dictionary.
  std::optional<std::string> errorKeyDescription() const;

  void set(std::string_view key, std::string_view value);
  void set(std::string_view key, const char* value) { set(key, std::string_view(value)); }
  void set(std::string_view key, bool value);
  void set(std::string_view key, std::uint64_t value);
  void set(std::string_view key, std::int64_t value);
  // Any other integer: signed ones are stored as int64, unsigned ones as
  // uint64. Without this a plain `int` or a 32-bit value would be ambiguous
  // between the bool and the two 64-bit setters.
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool>) void set(std::string_view key, Integer value) {
    if constexpr (std::is_signed_v<Integer>)
      set(key, static_cast<std::int64_t>(value));
    else
      set(key, static_cast<std::uint64_t>(value));
  }
  // Stored as nanoseconds since 1970; a date outside the signed 64-bit range
  // of nanoseconds (or not a number) is refused: the key is left without a value.
  void set(std::string_view key, JSONCoding::Date value);
  void set(std::string_view key, std::span<const std::uint8_t> value);
  void set(std::string_view key, const std::vector<std::uint8_t>& value) { set(key, std::span(value)); }
  // The bytes go into the message as they are, not copied.
  void set(std::string_view key, std::vector<std::uint8_t>&& value);
  void set(std::string_view key, xpc::dispatch_data_t value);
  // The text's bytes as a data value (not a string), taken over rather than copied.
  void setData(std::string_view key, std::string&& bytes);
  // The message takes the descriptor over: the handle is closed, the message
  // keeps its own copy.
  void set(std::string_view key, const VantrelOS::FileHandle& value);
  // As above for each handle in order; throws VantrelError internalError
  // "failed to create xpc fd for <n>" when one cannot be wrapped (the handles
  // before it are closed, that one is not, nothing is stored).
  void set(std::string_view key, const std::vector<VantrelOS::FileHandle>& value);
  void set(std::string_view key, xpc::xpc_object_t value);
  void setXPCDictionary(std::string_view key, xpc::xpc_object_t xpcDictionary) {
    set(key, std::move(xpcDictionary));
  }

  std::optional<std::string> string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t uint64(std::string_view key) const;
  std::int64_t int64(std::string_view key) const;
  // The int64 value as the platform's integer (64 bits here).
  std::int64_t integer(std::string_view key) const { return int64(key); }
  JSONCoding::Date date(std::string_view key) const;
  std::optional<std::vector<std::uint8_t>> data(std::string_view key) const;
  // The dictionary's own bytes; valid while this message (or a copy) lives.
  std::optional<std::span<const std::uint8_t>> dataNoCopy(std::string_view key) const;
  // A fresh duplicate of the descriptor, owned (and closed) by the returned handle.
  std::optional<VantrelOS::FileHandle> fileHandle(std::string_view key) const;
  // Duplicates of elements 0 and 1 of a descriptor array; none when either fails.
  std::optional<std::array<VantrelOS::FileHandle, 2>> fileHandles(std::string_view key) const;
  // The endpoint stored under the key; null when absent or of another type.
  xpc::xpc_object_t endpoint(std::string_view key) const;

  // Stores the error as this message's error payload.
  void set(const VantrelError& error);
  // Throws the error this message carries; returns when it carries none.
  void error() const;

  friend bool operator==(const XPCMessage& a, const XPCMessage& b);

 private:
  XPCMessage(xpc::xpc_object_t object, std::shared_ptr<std::mutex> lock);

  xpc::xpc_object_t object_;
  std::shared_ptr<std::mutex> lock_;
  bool isErr_;
};

}  // namespace ContainerXPC
