// XPC objects: dictionaries of typed values, arrays, descriptors, anonymous
// endpoints, connections and error objects, with the xpc_* calls that make
// and read them. Objects are shared by reference (xpc_object_t); a dictionary
// is not itself guarded against concurrent writers, the caller serialises.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace xpc {

enum class Type {
  null,
  boolean,
  int64,
  uint64,
  date,
  string,
  data,
  fd,
  array,
  dictionary,
  endpoint,
  connection,
  error
};

class Object;
class ConnectionImpl;
using xpc_object_t = std::shared_ptr<Object>;
using xpc_connection_t = xpc_object_t;
using xpc_endpoint_t = xpc_object_t;
using xpc_type_t = Type;

inline constexpr Type XPC_TYPE_NULL = Type::null;
inline constexpr Type XPC_TYPE_BOOL = Type::boolean;
inline constexpr Type XPC_TYPE_INT64 = Type::int64;
inline constexpr Type XPC_TYPE_UINT64 = Type::uint64;
inline constexpr Type XPC_TYPE_DATE = Type::date;
inline constexpr Type XPC_TYPE_STRING = Type::string;
inline constexpr Type XPC_TYPE_DATA = Type::data;
inline constexpr Type XPC_TYPE_FD = Type::fd;
inline constexpr Type XPC_TYPE_ARRAY = Type::array;
inline constexpr Type XPC_TYPE_DICTIONARY = Type::dictionary;
inline constexpr Type XPC_TYPE_ENDPOINT = Type::endpoint;
inline constexpr Type XPC_TYPE_CONNECTION = Type::connection;
inline constexpr Type XPC_TYPE_ERROR = Type::error;

// Who sent a received message, taken from the socket's peer credentials.
struct audit_token_t {
  pid_t pid = 0;
  uid_t euid = static_cast<uid_t>(-1);
  gid_t egid = static_cast<gid_t>(-1);
};

// Where the reply to a received request goes.
struct ReplyContext {
  std::weak_ptr<ConnectionImpl> connection;
  std::uint64_t requestId = 0;
};

class Object {
 public:
  // Bytes of a data value; may point into a shared receive buffer.
  struct Bytes {
    std::shared_ptr<const std::uint8_t[]> storage;
    const std::uint8_t* pointer = nullptr;
    std::size_t length = 0;
  };
  using SharedFd = std::shared_ptr<const VantrelOS::UniqueDescriptor>;
  using Array = std::vector<xpc_object_t>;
  using Dictionary = std::map<std::string, xpc_object_t, std::less<>>;

  explicit Object(Type type) : type(type) {}

  Type type;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, std::string, Bytes, SharedFd, Array,
               Dictionary, std::shared_ptr<ConnectionImpl>>
      value;

  // Dictionaries only: set on a received request that expects a reply, and on
  // the reply made for it.
  std::optional<ReplyContext> replyContext;
  // Dictionaries only: set on a received message.
  std::optional<audit_token_t> sender;
};

// The key of an error object's description.
inline constexpr const char* XPC_ERROR_KEY_DESCRIPTION = "XPCErrorDescription";

// The connection cannot be used: the service is missing or refused us, the
// connection was cancelled, or (on a listener's side) the client went away.
const xpc_object_t& XPC_ERROR_CONNECTION_INVALID();
// The peer of a client connection went away; a named-service connection may
// be used again and reconnects on the next send.
const xpc_object_t& XPC_ERROR_CONNECTION_INTERRUPTED();
const xpc_object_t& XPC_ERROR_TERMINATION_IMMINENT();

Type xpc_get_type(const xpc_object_t& object);
bool xpc_equal(const xpc_object_t& a, const xpc_object_t& b);

xpc_object_t xpc_bool_create(bool value);
bool xpc_bool_get_value(const xpc_object_t& object);
xpc_object_t xpc_int64_create(std::int64_t value);
std::int64_t xpc_int64_get_value(const xpc_object_t& object);
xpc_object_t xpc_uint64_create(std::uint64_t value);
std::uint64_t xpc_uint64_get_value(const xpc_object_t& object);
// Nanoseconds since 1970-01-01 00:00:00 UTC.
xpc_object_t xpc_date_create(std::int64_t interval);
std::int64_t xpc_date_get_value(const xpc_object_t& object);
xpc_object_t xpc_string_create(std::string_view string);
const char* xpc_string_get_string_ptr(const xpc_object_t& object);
xpc_object_t xpc_data_create(const void* bytes, std::size_t length);
// Immutable bytes shared by reference rather than copied (dispatch data).
using dispatch_data_t = std::shared_ptr<const std::vector<std::uint8_t>>;
// A data value over the bytes themselves, with no copy: they are shared
// with the caller, and sent from where they are.
xpc_object_t xpc_data_create_with_dispatch_data(dispatch_data_t data);
// A data value over `length` bytes at `bytes`, which `owner` keeps alive:
// shared with the owner, not copied (a stand-in addition, for bytes held in
// something other than dispatch data).
xpc_object_t xpc_data_create_with_owner(std::shared_ptr<const void> owner, const void* bytes,
                                        std::size_t length);
const void* xpc_data_get_bytes_ptr(const xpc_object_t& object);
std::size_t xpc_data_get_length(const xpc_object_t& object);

// Wraps a duplicate of `fd`; null when it cannot be duplicated.
xpc_object_t xpc_fd_create(int fd);
// A fresh duplicate owned by the caller, or -1 (not a descriptor object, or dup failed).
int xpc_fd_dup(const xpc_object_t& object);

xpc_object_t xpc_array_create_empty();
xpc_object_t xpc_array_create(const xpc_object_t* objects, std::size_t count);
void xpc_array_append_value(const xpc_object_t& array, xpc_object_t value);
std::size_t xpc_array_get_count(const xpc_object_t& array);
xpc_object_t xpc_array_get_value(const xpc_object_t& array, std::size_t index);
int xpc_array_dup_fd(const xpc_object_t& array, std::size_t index);

xpc_object_t xpc_dictionary_create_empty();
// A reply bound to the request's connection and id; null when the dictionary
// is not a received request that expects a reply.
xpc_object_t xpc_dictionary_create_reply(const xpc_object_t& request);
std::size_t xpc_dictionary_get_count(const xpc_object_t& dictionary);
// Calls `visit` for each key in key order until it returns false.
bool xpc_dictionary_apply(
    const xpc_object_t& dictionary,
    const std::function<bool(const std::string& key, const xpc_object_t& value)>& visit);
// Null `value` removes the key.
void xpc_dictionary_set_value(const xpc_object_t& dictionary, std::string_view key, xpc_object_t value);
xpc_object_t xpc_dictionary_get_value(const xpc_object_t& dictionary, std::string_view key);
void xpc_dictionary_set_string(const xpc_object_t& dictionary, std::string_view key, std::string_view value);
// Points into the dictionary; valid while the value stays there. Null when absent or not a string.
const char* xpc_dictionary_get_string(const xpc_object_t& dictionary, std::string_view key);
void xpc_dictionary_set_bool(const xpc_object_t& dictionary, std::string_view key, bool value);
bool xpc_dictionary_get_bool(const xpc_object_t& dictionary, std::string_view key);
void xpc_dictionary_set_int64(const xpc_object_t& dictionary, std::string_view key, std::int64_t value);
std::int64_t xpc_dictionary_get_int64(const xpc_object_t& dictionary, std::string_view key);
void xpc_dictionary_set_uint64(const xpc_object_t& dictionary, std::string_view key, std::uint64_t value);
std::uint64_t xpc_dictionary_get_uint64(const xpc_object_t& dictionary, std::string_view key);
void xpc_dictionary_set_date(const xpc_object_t& dictionary, std::string_view key, std::int64_t interval);
std::int64_t xpc_dictionary_get_date(const xpc_object_t& dictionary, std::string_view key);
void xpc_dictionary_set_data(const xpc_object_t& dictionary, std::string_view key, const void* bytes,
                             std::size_t length);
// Points into the dictionary; null when absent or not data.
const void* xpc_dictionary_get_data(const xpc_object_t& dictionary, std::string_view key,
                                    std::size_t* length);
int xpc_dictionary_dup_fd(const xpc_object_t& dictionary, std::string_view key);
// The sender of a received message; zeroes with euid -1 for one made locally.
void xpc_dictionary_get_audit_token(const xpc_object_t& dictionary, audit_token_t* token);

uid_t audit_token_to_euid(const audit_token_t& token);
pid_t audit_token_to_pid(const audit_token_t& token);

}  // namespace xpc
