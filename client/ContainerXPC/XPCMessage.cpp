/*
 * Wraps an XPC dictionary or error object with typed setters and getters, each taking the
 * message's mutex around its access to the object. Values that need building, such as data,
 * descriptors and error payloads, are prepared first and stored under the lock afterwards. Errors
 * cross the connection as a JSON payload under errorKey: set(const VantrelError&) writes it on one
 * side, and error() reads it and throws on the other. File handles are given up by the sender and
 * duplicated for the receiver.
 */
#include "ContainerXPC/XPCMessage.h"

#include <spdlog/logger.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ContainerXPC/ContainerXPCError.h"
#include "ContainerXPC/DefaultLog.h"

namespace ContainerXPC {

using namespace xpc;

namespace {

// Built on first use from fixed text, so it does not depend on the error that could not be
// encoded.
const std::string& fallbackPayload() {
  static const std::string payload = JSONCoding::encode(
      ContainerXPCError{"internalError", "the daemon failed to encode the original error"});
  return payload;
}

}  // namespace

XPCMessage::XPCMessage(std::string_view route)
    : object_(xpc_dictionary_create_empty()), lock_(std::make_shared<std::mutex>()), isErr_(false) {
  xpc_dictionary_set_string(object_, routeKey, route);
}

XPCMessage::XPCMessage(xpc_object_t object)
    : object_(std::move(object)),
      lock_(std::make_shared<std::mutex>()),
      isErr_(xpc_get_type(object_) == XPC_TYPE_ERROR) {}

// Takes a mutex from the caller, so that wrappers of one object can share a single lock.
XPCMessage::XPCMessage(xpc_object_t object, std::shared_ptr<std::mutex> lock)
    : object_(std::move(object)), lock_(std::move(lock)), isErr_(xpc_get_type(object_) == XPC_TYPE_ERROR) {}

// The lock covers only the read of object_. The caller gets the same underlying object, and what
// it does with it afterwards is not covered.
xpc_object_t XPCMessage::underlying() const {
  std::lock_guard lock(*lock_);
  return object_;
}

XPCMessage XPCMessage::reply() const {
  xpc_object_t reply;
  {
    std::lock_guard lock(*lock_);
    reply = xpc_dictionary_create_reply(object_);
  }
  // A reply can be created only from a received message that expects one; a message built from a
  // route has no such context.
  if (!reply) throw VantrelError(VantrelError::Code::invalidState, "message has no reply context");
  return XPCMessage(std::move(reply), std::make_shared<std::mutex>());
}

std::optional<std::string> XPCMessage::errorKeyDescription() const {
  if (!isErr_) return std::nullopt;
  std::lock_guard lock(*lock_);
  const char* description = xpc_dictionary_get_string(object_, XPC_ERROR_KEY_DESCRIPTION);
  if (!description) return std::nullopt;
  // Copied while the lock is held, because the characters belong to the XPC object.
  return std::string(description);
}

void XPCMessage::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_string(object_, key, value);
}

void XPCMessage::set(std::string_view key, bool value) {
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_bool(object_, key, value);
}

void XPCMessage::set(std::string_view key, std::uint64_t value) {
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_uint64(object_, key, value);
}

void XPCMessage::set(std::string_view key, std::int64_t value) {
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_int64(object_, key, value);
}

void XPCMessage::set(std::string_view key, JSONCoding::Date value) {
  const double nanoseconds = value.unixSeconds() * 1e9;
  // 2^63 is exactly representable; everything in [-2^63, 2^63) converts.
  constexpr double limit = 9223372036854775808.0;
  std::lock_guard lock(*lock_);
  // Converting a double outside the int64 range is undefined, hence the check before the cast. The
  // limit is about 9.22e9 seconds, or 292 years either side of 1970; 1.5 seconds becomes
  // 1500000000. NaN would pass both comparisons, so isfinite() has to catch it.
  if (!std::isfinite(nanoseconds) || nanoseconds < -limit || nanoseconds >= limit) {
    defaultLog()->warn("date for key {} is outside the range an XPC date can hold; not stored", key);
    // Storing null removes the key, so a date set earlier does not remain under it.
    xpc_dictionary_set_value(object_, key, nullptr);
    return;
  }
  xpc_dictionary_set_date(object_, key, static_cast<std::int64_t>(nanoseconds));
}

// The bytes are copied into the message, so the span has to stay valid only during the call.
void XPCMessage::set(std::string_view key, std::span<const std::uint8_t> value) {
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_data(object_, key, value.data(), value.size());
}

// Moves the bytes into shared ownership and forwards. It takes no lock itself, because the
// overload it calls does and std::mutex is not recursive.
void XPCMessage::set(std::string_view key, std::vector<std::uint8_t>&& value) {
  set(key, std::make_shared<const std::vector<std::uint8_t>>(std::move(value)));
}

void XPCMessage::set(std::string_view key, xpc::dispatch_data_t value) {
  auto data = xpc_data_create_with_dispatch_data(std::move(value));
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_value(object_, key, std::move(data));
}

void XPCMessage::setData(std::string_view key, std::string&& bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  // The pointer is taken from the moved string, not the parameter: a short string keeps its
  // characters inside the object, so their address changes with the move. The owner keeps the
  // bytes alive for as long as the data value needs them.
  auto data = xpc_data_create_with_owner(owner, owner->data(), owner->size());
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_value(object_, key, std::move(data));
}

// Hands the descriptor over to the message: the caller's handle is closed on return, even though
// it is passed as const.
void XPCMessage::set(std::string_view key, const VantrelOS::FileHandle& value) {
  const int fd = value.fileDescriptor();
  // xpc_fd_create() duplicates the descriptor, so it has to come before close().
  xpc_object_t wrapped = fd >= 0 ? xpc_fd_create(fd) : nullptr;
  try {
    value.close();
  } catch (const std::exception&) {
    // Already closed: nothing more to give up.
  }
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_value(object_, key, wrapped);
}

// Stores the handles as one array, in order, closing each after its descriptor is wrapped. If one
// cannot be wrapped this throws and leaves the message unchanged, but the handles before it are
// already closed.
void XPCMessage::set(std::string_view key, const std::vector<VantrelOS::FileHandle>& value) {
  auto array = xpc_array_create_empty();
  for (const auto& handle : value) {
    const int fd = handle.fileDescriptor();
    xpc_object_t wrapped = fd >= 0 ? xpc_fd_create(fd) : nullptr;
    if (!wrapped)
      throw VantrelError(VantrelError::Code::internalError,
                         "failed to create xpc fd for " + std::to_string(fd));
    xpc_array_append_value(array, std::move(wrapped));
    try {
      handle.close();
    } catch (const std::exception&) {
    }
  }
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_value(object_, key, array);
}

void XPCMessage::set(std::string_view key, xpc_object_t value) {
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_value(object_, key, std::move(value));
}

std::optional<std::string> XPCMessage::string(std::string_view key) const {
  std::lock_guard lock(*lock_);
  const char* value = xpc_dictionary_get_string(object_, key);
  if (!value) return std::nullopt;
  return std::string(value);
}

// A missing key reads as false, so the result cannot tell absent from false. The integer getters
// likewise give 0.
bool XPCMessage::boolean(std::string_view key) const {
  std::lock_guard lock(*lock_);
  return xpc_dictionary_get_bool(object_, key);
}

std::uint64_t XPCMessage::uint64(std::string_view key) const {
  std::lock_guard lock(*lock_);
  return xpc_dictionary_get_uint64(object_, key);
}

std::int64_t XPCMessage::int64(std::string_view key) const {
  std::lock_guard lock(*lock_);
  return xpc_dictionary_get_int64(object_, key);
}

JSONCoding::Date XPCMessage::date(std::string_view key) const {
  std::lock_guard lock(*lock_);
  // A missing date gives 0, which becomes the Unix epoch. Dividing as a double keeps fractions of
  // a second: 1500000000 gives 1.5.
  const auto nanoseconds = xpc_dictionary_get_date(object_, key);
  return JSONCoding::Date::fromUnixSeconds(static_cast<double>(nanoseconds) / 1e9);
}

std::optional<std::vector<std::uint8_t>> XPCMessage::data(std::string_view key) const {
  std::lock_guard lock(*lock_);
  std::size_t length = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(xpc_dictionary_get_data(object_, key, &length));
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

// The span points into the message's own storage. It stays valid only while the message object
// lives and the value under this key is not replaced; data() gives an independent copy.
std::optional<std::span<const std::uint8_t>> XPCMessage::dataNoCopy(std::string_view key) const {
  std::lock_guard lock(*lock_);
  std::size_t length = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(xpc_dictionary_get_data(object_, key, &length));
  if (!bytes) return std::nullopt;
  return std::span<const std::uint8_t>(bytes, length);
}

std::optional<VantrelOS::FileHandle> XPCMessage::fileHandle(std::string_view key) const {
  xpc_object_t value;
  {
    std::lock_guard lock(*lock_);
    value = xpc_dictionary_get_value(object_, key);
  }
  // The caller gets its own duplicate, so closing it leaves the message's descriptor open and the
  // key can be read again.
  const int fd = xpc_fd_dup(value);
  if (fd < 0) return std::nullopt;
  return VantrelOS::FileHandle(fd, true);
}

// Reads the first two entries of the array and ignores later ones; fewer than two usable
// descriptors give nothing.
std::optional<std::array<VantrelOS::FileHandle, 2>> XPCMessage::fileHandles(std::string_view key) const {
  xpc_object_t array;
  {
    std::lock_guard lock(*lock_);
    array = xpc_dictionary_get_value(object_, key);
  }
  // Each duplicate is owned by its handle at once, so a failure of the second
  // closes the first instead of leaking it.
  const int first = xpc_array_dup_fd(array, 0);
  if (first < 0) return std::nullopt;
  VantrelOS::FileHandle firstHandle(first, true);
  const int second = xpc_array_dup_fd(array, 1);
  if (second < 0) return std::nullopt;
  return std::array<VantrelOS::FileHandle, 2>{firstHandle, VantrelOS::FileHandle(second, true)};
}

xpc_object_t XPCMessage::endpoint(std::string_view key) const {
  std::lock_guard lock(*lock_);
  xpc_object_t value = xpc_dictionary_get_value(object_, key);
  // The type check keeps a value of another kind from being used as an endpoint.
  if (!value || xpc_get_type(value) != XPC_TYPE_ENDPOINT) return nullptr;
  return value;
}

// Encodes before taking the lock and never leaves the reply without a payload when encoding fails:
// the fallback is sent, so the peer still sees an error.
void XPCMessage::set(const VantrelError& error) {
  std::string payload;
  try {
    payload = JSONCoding::encode(
        ContainerXPCError{std::string(error.code.description()), error.errorDescription()});
  } catch (...) {
    payload = fallbackPayload();
  }
  std::lock_guard lock(*lock_);
  xpc_dictionary_set_data(object_, errorKey, payload.data(), payload.size());
}

// Returns normally when there is no error payload, and otherwise always throws.
void XPCMessage::error() const {
  std::optional<std::vector<std::uint8_t>> bytes = data(errorKey);
  if (!bytes) return;
  ContainerXPCError payload;
  // Only the decoding is inside the try block. The final throw stands outside, so the peer's own
  // error is not replaced by the malformed-payload one.
  try {
    payload = JSONCoding::decode<ContainerXPCError>(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (...) {
    throw VantrelError(VantrelError::Code::internalError,
                       "received a malformed error payload from the XPC peer");
  }
  throw VantrelError(std::string_view(payload.code), payload.message, nullptr);
}

// Each underlying() call releases its lock before the next takes one, so comparing a message with
// itself cannot deadlock.
bool operator==(const XPCMessage& a, const XPCMessage& b) {
  return xpc_equal(a.underlying(), b.underlying());
}

}  // namespace ContainerXPC
