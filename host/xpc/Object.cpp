/*
 * Builds, reads and compares typed values. The create calls set an Object's type tag and the
 * matching variant alternative together, and xpc_equal relies on that pairing when it calls
 * std::get. Getters check the tag first and answer a neutral value (null, 0, false or -1) on a
 * mismatch instead of throwing. The typed dictionary setters make a value and hand it to
 * xpc_dictionary_set_value, while the typed getters look it up with member and pass it to the
 * plain getter. Containers hold references, so a value put in two of them is one shared object.
 */
#include "xpc/Object.h"

#include <fcntl.h>

#include <cstring>

namespace xpc {

namespace {

// Fills the map directly because the dictionary setters ignore objects of type error.
xpc_object_t makeError(const char* description) {
  auto error = std::make_shared<Object>(Type::error);
  Object::Dictionary values;
  values.emplace(XPC_ERROR_KEY_DESCRIPTION, xpc_string_create(description));
  error->value = std::move(values);
  return error;
}

// The tag check separates types that share a variant alternative: int64 and date both hold
// std::int64_t. The result points into the object, so it lasts only while the object lives and its
// value is not replaced.
template <class T>
const T* payload(const xpc_object_t& object, Type type) {
  if (!object || object->type != type) return nullptr;
  return std::get_if<T>(&object->value);
}

// Error objects answer the dictionary getters too (for their description).
const Object::Dictionary* dictionaryOf(const xpc_object_t& object) {
  if (!object || (object->type != Type::dictionary && object->type != Type::error)) return nullptr;
  return std::get_if<Object::Dictionary>(&object->value);
}

// Unlike dictionaryOf this rejects error objects: those are shared across the process, so a write
// through one holder would show up for the others.
Object::Dictionary* mutableDictionaryOf(const xpc_object_t& object) {
  if (!object || object->type != Type::dictionary) return nullptr;
  return std::get_if<Object::Dictionary>(&object->value);
}

// A missing key and a non-dictionary both give null. The std::less<> comparator lets the map
// search with the string_view, without building a std::string.
xpc_object_t member(const xpc_object_t& dictionary, std::string_view key) {
  const auto* values = dictionaryOf(dictionary);
  if (!values) return nullptr;
  auto it = values->find(key);
  return it == values->end() ? nullptr : it->second;
}

// F_DUPFD_CLOEXEC sets close-on-exec in the same step as the copy, so a fork and exec on another
// thread cannot inherit the new descriptor in between.
int duplicate(const Object::SharedFd& fd) {
  if (!fd || !fd->valid()) return -1;
  return ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
}

}  // namespace

// The function-local static is built once, even with concurrent first calls, so callers can
// recognise this error by comparing pointers.
const xpc_object_t& XPC_ERROR_CONNECTION_INVALID() {
  static const xpc_object_t error = makeError("Connection invalid");
  return error;
}

const xpc_object_t& XPC_ERROR_CONNECTION_INTERRUPTED() {
  static const xpc_object_t error = makeError("Connection interrupted");
  return error;
}

const xpc_object_t& XPC_ERROR_TERMINATION_IMMINENT() {
  static const xpc_object_t error = makeError("Termination imminent");
  return error;
}

// A null pointer reports Type::null, so the result of a failed lookup can be passed straight in.
Type xpc_get_type(const xpc_object_t& object) {
  return object ? object->type : Type::null;
}

// Compares by content, recursing into arrays and dictionaries. The reply context and sender of a
// message take no part.
bool xpc_equal(const xpc_object_t& a, const xpc_object_t& b) {
  // This identity test is the only way descriptors, endpoints, connections and errors compare
  // equal, and it also makes two null pointers equal.
  if (a == b) return true;
  if (!a || !b || a->type != b->type) return false;
  switch (a->type) {
    case Type::null:
      return true;
    case Type::data: {
      const auto& x = std::get<Object::Bytes>(a->value);
      const auto& y = std::get<Object::Bytes>(b->value);
      // The length is tested before memcmp because empty data may hold a null pointer, which
      // memcmp must not be given even for zero bytes.
      return x.length == y.length && (x.length == 0 || std::memcmp(x.pointer, y.pointer, x.length) == 0);
    }
    case Type::array: {
      const auto& x = std::get<Object::Array>(a->value);
      const auto& y = std::get<Object::Array>(b->value);
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!xpc_equal(x[i], y[i])) return false;
      return true;
    }
    case Type::dictionary: {
      const auto& x = std::get<Object::Dictionary>(a->value);
      const auto& y = std::get<Object::Dictionary>(b->value);
      if (x.size() != y.size()) return false;
      // Both maps iterate in key order, so walking them in step pairs up equal keys whatever the
      // insertion order. {a:1, b:2} against {a:1, c:2} fails at the second step on the key. The
      // size check above keeps j from running past its end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !xpc_equal(i->second, j->second)) return false;
      return true;
    }
    case Type::fd:
    case Type::endpoint:
    case Type::connection:
    case Type::error:
      return false;  // equal only to themselves
    case Type::boolean:
      return std::get<bool>(a->value) == std::get<bool>(b->value);
    case Type::int64:
    case Type::date:
      return std::get<std::int64_t>(a->value) == std::get<std::int64_t>(b->value);
    case Type::uint64:
      return std::get<std::uint64_t>(a->value) == std::get<std::uint64_t>(b->value);
    case Type::string:
      return std::get<std::string>(a->value) == std::get<std::string>(b->value);
  }
  // Reached only for a tag outside the enumerators, as each of those returns above.
  return false;
}

xpc_object_t xpc_bool_create(bool value) {
  auto object = std::make_shared<Object>(Type::boolean);
  object->value = value;
  return object;
}

// False can mean a stored false or an object that is not a boolean; xpc_get_type tells them apart.
bool xpc_bool_get_value(const xpc_object_t& object) {
  const auto* value = payload<bool>(object, Type::boolean);
  return value && *value;
}

xpc_object_t xpc_int64_create(std::int64_t value) {
  auto object = std::make_shared<Object>(Type::int64);
  object->value = value;
  return object;
}

std::int64_t xpc_int64_get_value(const xpc_object_t& object) {
  const auto* value = payload<std::int64_t>(object, Type::int64);
  return value ? *value : 0;
}

xpc_object_t xpc_uint64_create(std::uint64_t value) {
  auto object = std::make_shared<Object>(Type::uint64);
  object->value = value;
  return object;
}

std::uint64_t xpc_uint64_get_value(const xpc_object_t& object) {
  const auto* value = payload<std::uint64_t>(object, Type::uint64);
  return value ? *value : 0;
}

// Stored like an int64 but tagged differently, so xpc_int64_get_value on a date answers 0.
xpc_object_t xpc_date_create(std::int64_t interval) {
  auto object = std::make_shared<Object>(Type::date);
  object->value = interval;
  return object;
}

std::int64_t xpc_date_get_value(const xpc_object_t& object) {
  const auto* value = payload<std::int64_t>(object, Type::date);
  return value ? *value : 0;
}

// With no NUL, find gives npos and substr keeps the whole text; the five characters "ab\0cd" are
// stored as "ab".
xpc_object_t xpc_string_create(std::string_view string) {
  auto object = std::make_shared<Object>(Type::string);
  // Strings are NUL-terminated values: anything after an embedded NUL is not part of it.
  object->value = std::string(string.substr(0, string.find('\0')));
  return object;
}

// The pointer is into the object's own string, so the caller must keep the object alive while
// using it.
const char* xpc_string_get_string_ptr(const xpc_object_t& object) {
  const auto* value = payload<std::string>(object, Type::string);
  return value ? value->c_str() : nullptr;
}

// The bytes are copied, so the caller may reuse its buffer at once. With length 0 the pointer is
// never read and may be null.
xpc_object_t xpc_data_create(const void* bytes, std::size_t length) {
  auto object = std::make_shared<Object>(Type::data);
  Object::Bytes copy;
  if (length > 0) {
    // Skips zero-filling, since the memcpy writes all the bytes.
    auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(length);
    std::memcpy(storage.get(), bytes, length);
    // Must come before the move below, which leaves storage null.
    copy.pointer = storage.get();
    copy.storage = std::move(storage);
  }
  copy.length = length;
  object->value = std::move(copy);
  return object;
}

xpc_object_t xpc_data_create_with_dispatch_data(dispatch_data_t data) {
  // Null dispatch data becomes an empty data value, not a null object.
  if (!data) return xpc_data_create_with_owner(nullptr, nullptr, 0);
  // Pointer and length are read before the call because argument evaluation order is not fixed:
  // data could already be moved from when they were read.
  const std::uint8_t* bytes = data->data();
  const std::size_t length = data->size();
  return xpc_data_create_with_owner(std::move(data), bytes, length);
}

// Without an owner nothing would keep the bytes alive, so the value is left empty even when length
// is positive.
xpc_object_t xpc_data_create_with_owner(std::shared_ptr<const void> owner, const void* bytes,
                                        std::size_t length) {
  auto object = std::make_shared<Object>(Type::data);
  Object::Bytes shared;
  if (owner && length > 0) {
    shared.pointer = static_cast<const std::uint8_t*>(bytes);
    shared.length = length;
    // The aliasing constructor shares the owner's reference count while pointing at the bytes,
    // which may lie in the middle of the owner's buffer. The owner is released once the last copy
    // of this storage goes.
    shared.storage = std::shared_ptr<const std::uint8_t[]>(std::move(owner), shared.pointer);
  }
  object->value = std::move(shared);
  return object;
}

const void* xpc_data_get_bytes_ptr(const xpc_object_t& object) {
  const auto* value = payload<Object::Bytes>(object, Type::data);
  if (!value) return nullptr;
  // Gives empty data a non-null address, so null means only that the object is not data. The
  // length is then 0 and the byte is not part of the value.
  static const std::uint8_t empty = 0;
  return value->pointer ? value->pointer : &empty;
}

std::size_t xpc_data_get_length(const xpc_object_t& object) {
  const auto* value = payload<Object::Bytes>(object, Type::data);
  return value ? value->length : 0;
}

// The caller keeps its own descriptor and still has to close it.
xpc_object_t xpc_fd_create(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  auto object = std::make_shared<Object>(Type::fd);
  object->value = std::make_shared<const VantrelOS::UniqueDescriptor>(copy);
  return object;
}

int xpc_fd_dup(const xpc_object_t& object) {
  const auto* fd = payload<Object::SharedFd>(object, Type::fd);
  return fd ? duplicate(*fd) : -1;
}

xpc_object_t xpc_array_create_empty() {
  auto object = std::make_shared<Object>(Type::array);
  object->value = Object::Array{};
  return object;
}

// Null entries are dropped by the append, so later ones move up: {a, null, b} gives two elements,
// with b at index 1.
xpc_object_t xpc_array_create(const xpc_object_t* objects, std::size_t count) {
  auto array = xpc_array_create_empty();
  for (std::size_t i = 0; i < count; ++i) xpc_array_append_value(array, objects[i]);
  return array;
}

// Changes the array in place, so other holders of the same array see the new element.
void xpc_array_append_value(const xpc_object_t& array, xpc_object_t value) {
  if (!array || array->type != Type::array || !value) return;
  std::get<Object::Array>(array->value).push_back(std::move(value));
}

std::size_t xpc_array_get_count(const xpc_object_t& array) {
  const auto* values = payload<Object::Array>(array, Type::array);
  return values ? values->size() : 0;
}

xpc_object_t xpc_array_get_value(const xpc_object_t& array, std::size_t index) {
  const auto* values = payload<Object::Array>(array, Type::array);
  if (!values || index >= values->size()) return nullptr;
  return (*values)[index];
}

// A bad index gives a null element, which xpc_fd_dup turns into -1.
int xpc_array_dup_fd(const xpc_object_t& array, std::size_t index) {
  return xpc_fd_dup(xpc_array_get_value(array, index));
}

xpc_object_t xpc_dictionary_create_empty() {
  auto object = std::make_shared<Object>(Type::dictionary);
  object->value = Object::Dictionary{};
  return object;
}

// The copied context carries the request id and only a weak reference to the connection, so
// holding a reply does not keep the connection alive.
xpc_object_t xpc_dictionary_create_reply(const xpc_object_t& request) {
  if (!request || request->type != Type::dictionary || !request->replyContext) return nullptr;
  auto reply = xpc_dictionary_create_empty();
  reply->replyContext = request->replyContext;
  return reply;
}

// An error object counts its description, so it answers 1.
std::size_t xpc_dictionary_get_count(const xpc_object_t& dictionary) {
  const auto* values = dictionaryOf(dictionary);
  return values ? values->size() : 0;
}

// True means no visit stopped the walk, which includes an empty or non-dictionary object. The
// visitor must not remove the key it is being shown, as that would invalidate the iterator.
bool xpc_dictionary_apply(
    const xpc_object_t& dictionary,
    const std::function<bool(const std::string& key, const xpc_object_t& value)>& visit) {
  const auto* values = dictionaryOf(dictionary);
  if (!values) return true;
  for (const auto& [key, value] : *values)
    if (!visit(key, value)) return false;
  return true;
}

void xpc_dictionary_set_value(const xpc_object_t& dictionary, std::string_view key, xpc_object_t value) {
  auto* values = mutableDictionaryOf(dictionary);
  if (!values) return;
  // Searching first means a std::string key is built only when a new entry is added. Removing an
  // absent key does nothing.
  auto it = values->find(key);
  if (!value) {
    if (it != values->end()) values->erase(it);
  } else if (it != values->end()) {
    it->second = std::move(value);
  } else {
    values->emplace(std::string(key), std::move(value));
  }
}

xpc_object_t xpc_dictionary_get_value(const xpc_object_t& dictionary, std::string_view key) {
  return member(dictionary, key);
}

void xpc_dictionary_set_string(const xpc_object_t& dictionary, std::string_view key, std::string_view value) {
  xpc_dictionary_set_value(dictionary, key, xpc_string_create(value));
}

// The reference from member is dropped on return; the text survives only because the dictionary
// still holds the value.
const char* xpc_dictionary_get_string(const xpc_object_t& dictionary, std::string_view key) {
  return xpc_string_get_string_ptr(member(dictionary, key));
}

void xpc_dictionary_set_bool(const xpc_object_t& dictionary, std::string_view key, bool value) {
  xpc_dictionary_set_value(dictionary, key, xpc_bool_create(value));
}

bool xpc_dictionary_get_bool(const xpc_object_t& dictionary, std::string_view key) {
  return xpc_bool_get_value(member(dictionary, key));
}

void xpc_dictionary_set_int64(const xpc_object_t& dictionary, std::string_view key, std::int64_t value) {
  xpc_dictionary_set_value(dictionary, key, xpc_int64_create(value));
}

// Integer types are not converted: a uint64 of 5 read here gives 0, the same as a missing key.
std::int64_t xpc_dictionary_get_int64(const xpc_object_t& dictionary, std::string_view key) {
  return xpc_int64_get_value(member(dictionary, key));
}

void xpc_dictionary_set_uint64(const xpc_object_t& dictionary, std::string_view key, std::uint64_t value) {
  xpc_dictionary_set_value(dictionary, key, xpc_uint64_create(value));
}

std::uint64_t xpc_dictionary_get_uint64(const xpc_object_t& dictionary, std::string_view key) {
  return xpc_uint64_get_value(member(dictionary, key));
}

void xpc_dictionary_set_date(const xpc_object_t& dictionary, std::string_view key, std::int64_t interval) {
  xpc_dictionary_set_value(dictionary, key, xpc_date_create(interval));
}

std::int64_t xpc_dictionary_get_date(const xpc_object_t& dictionary, std::string_view key) {
  return xpc_date_get_value(member(dictionary, key));
}

void xpc_dictionary_set_data(const xpc_object_t& dictionary, std::string_view key, const void* bytes,
                             std::size_t length) {
  xpc_dictionary_set_value(dictionary, key, xpc_data_create(bytes, length));
}

// Length is written on failure too, so the caller need not preset it. Empty data gives a non-null
// pointer with length 0.
const void* xpc_dictionary_get_data(const xpc_object_t& dictionary, std::string_view key,
                                    std::size_t* length) {
  auto value = member(dictionary, key);
  if (xpc_get_type(value) != Type::data) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = xpc_data_get_length(value);
  return xpc_data_get_bytes_ptr(value);
}

// The caller must close the result; the dictionary keeps its own descriptor.
int xpc_dictionary_dup_fd(const xpc_object_t& dictionary, std::string_view key) {
  return xpc_fd_dup(member(dictionary, key));
}

// The token is overwritten even when there is no sender, so an earlier message's identity cannot
// linger in it.
void xpc_dictionary_get_audit_token(const xpc_object_t& dictionary, audit_token_t* token) {
  if (!token) return;
  *token = dictionary && dictionary->sender ? *dictionary->sender : audit_token_t{};
}

// A default token yields uid -1 rather than 0, so an unknown sender does not read as root.
uid_t audit_token_to_euid(const audit_token_t& token) {
  return token.euid;
}

pid_t audit_token_to_pid(const audit_token_t& token) {
  return token.pid;
}

}  // namespace xpc
