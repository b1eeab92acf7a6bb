// Fixed-width values laid into a byte buffer at an offset and read back, in
// the host's byte order with no padding. The buffer never grows: callers size
// it first. An operation whose bytes do not fit gives no result and changes
// nothing; records turn that into a BindError naming the field.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace VantrelExtras {

using Bytes = std::vector<std::uint8_t>;

namespace detail {
// True when n bytes at offset lie inside a buffer of `length` bytes.
inline bool fits(std::size_t length, std::ptrdiff_t offset, std::size_t n) {
  return offset >= 0 && std::size_t(offset) <= length && n <= length - std::size_t(offset);
}
}  // namespace detail

template <class T>
concept FixedWidth = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Writes value at offset; gives the offset past it, or nothing when it does not fit.
template <FixedWidth T>
std::optional<std::ptrdiff_t> copyIn(Bytes& bytes, T value, std::ptrdiff_t offset,
                                     std::optional<std::size_t> size = std::nullopt) {
  if (!detail::fits(bytes.size(), offset, size.value_or(sizeof(T)))) return std::nullopt;
  if (!detail::fits(bytes.size(), offset, sizeof(T))) return std::nullopt;
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
  return offset + std::ptrdiff_t(sizeof(T));
}

// Reads a value at offset; gives the offset past it and the value, or nothing.
template <FixedWidth T>
std::optional<std::pair<std::ptrdiff_t, T>> copyOut(const Bytes& bytes, std::ptrdiff_t offset,
                                                    std::optional<std::size_t> size = std::nullopt) {
  if (!detail::fits(bytes.size(), offset, size.value_or(sizeof(T)))) return std::nullopt;
  if (!detail::fits(bytes.size(), offset, sizeof(T))) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return std::pair{offset + std::ptrdiff_t(sizeof(T)), value};
}

// Read and write access to a value in place. Valid while the buffer is
// neither resized nor released.
template <FixedWidth T>
class BoundValue {
 public:
  explicit BoundValue(std::uint8_t* at) : at_(at) {}
  T get() const {
    T value;
    std::memcpy(&value, at_, sizeof(T));
    return value;
  }
  void set(T value) { std::memcpy(at_, &value, sizeof(T)); }

 private:
  std::uint8_t* at_;
};

template <FixedWidth T>
std::optional<BoundValue<T>> bind(Bytes& bytes, std::ptrdiff_t offset,
                                  std::optional<std::size_t> size = std::nullopt) {
  if (!detail::fits(bytes.size(), offset, size.value_or(sizeof(T)))) return std::nullopt;
  if (!detail::fits(bytes.size(), offset, sizeof(T))) return std::nullopt;
  return BoundValue<T>(bytes.data() + offset);
}

// Copies all of `buffer` into bytes at offset.
std::optional<std::ptrdiff_t> copyIn(Bytes& bytes, std::span<const std::uint8_t> buffer,
                                     std::ptrdiff_t offset);
// Fills all of `buffer` from bytes at offset.
std::optional<std::ptrdiff_t> copyOut(const Bytes& bytes, Bytes& buffer, std::ptrdiff_t offset);

// Two lower-case hexadecimal digits per byte, no separator.
std::string hexEncodedString(std::span<const std::uint8_t> bytes);

class BindError : public std::exception {
 public:
  enum class Case { recvMarshalFailure, sendMarshalFailure };

  static BindError recvMarshalFailure(std::string type, std::string field) {
    return {Case::recvMarshalFailure, std::move(type), std::move(field)};
  }
  static BindError sendMarshalFailure(std::string type, std::string field) {
    return {Case::sendMarshalFailure, std::move(type), std::move(field)};
  }

  Case kind() const { return case_; }
  const std::string& type() const { return type_; }
  const std::string& field() const { return field_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const BindError& a, const BindError& b) {
    return a.case_ == b.case_ && a.type_ == b.type_ && a.field_ == b.field_;
  }

 private:
  BindError(Case kind, std::string type, std::string field);
  Case case_;
  std::string type_;
  std::string field_;
  std::string description_;
};

// A fixed-layout record that encodes itself field by field.
template <class T>
concept Bindable = requires(T record, const T constRecord, Bytes& bytes, std::ptrdiff_t offset) {
  { T::size } -> std::convertible_to<std::size_t>;
  { constRecord.appendBuffer(bytes, offset) } -> std::same_as<std::ptrdiff_t>;
  { record.bindBuffer(bytes, offset) } -> std::same_as<std::ptrdiff_t>;
};

// Writes a record's fields in order, failing at the first that does not fit.
class FieldWriter {
 public:
  FieldWriter(Bytes& bytes, std::ptrdiff_t offset, const char* type)
      : bytes_(bytes), offset_(offset), type_(type) {}

  template <FixedWidth T>
  FieldWriter& write(const char* field, T value) {
    auto next = copyIn(bytes_, value, offset_);
    if (!next) throw BindError::sendMarshalFailure(type_, field);
    offset_ = *next;
    return *this;
  }
  std::ptrdiff_t offset() const { return offset_; }

 private:
  Bytes& bytes_;
  std::ptrdiff_t offset_;
  const char* type_;
};

// Reads a record's fields in order; fields read before a failure keep their values.
class FieldReader {
 public:
  FieldReader(const Bytes& bytes, std::ptrdiff_t offset, const char* type)
      : bytes_(bytes), offset_(offset), type_(type) {}

  template <FixedWidth T>
  FieldReader& read(const char* field, T& target) {
    auto result = copyOut<T>(bytes_, offset_);
    if (!result) throw BindError::recvMarshalFailure(type_, field);
    offset_ = result->first;
    target = result->second;
    return *this;
  }
  std::ptrdiff_t offset() const { return offset_; }

 private:
  const Bytes& bytes_;
  std::ptrdiff_t offset_;
  const char* type_;
};

}  // namespace VantrelExtras
