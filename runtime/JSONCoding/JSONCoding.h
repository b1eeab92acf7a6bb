// The project's JSON coder. Records describe how they map to JSON once (a
// `Coding<T>` specialisation, usually a field list) and every record gets the
// same rules: members written in declaration order, absent optionals left out,
// null read as absent, unknown keys ignored, and decoding failures reported as
// one of four kinds with the coding path where they happened.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "JSONCoding/Date.h"

namespace JSONCoding {

using Json = nlohmann::ordered_json;

// Keys of the objects and "Index <n>" for array elements, outermost first.
using CodingPath = std::vector<std::string>;

class DecodingError : public std::exception {
 public:
  enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

  DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription);

  Kind kind() const noexcept { return kind_; }
  const CodingPath& codingPath() const noexcept { return codingPath_; }
  const std::string& debugDescription() const noexcept { return debugDescription_; }

  // "<kind> at <path>: <debug description>", the path joined with ".".
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  CodingPath codingPath_;
  std::string debugDescription_;
  std::string description_;
};

std::string_view kindName(DecodingError::Kind kind);

enum class DateStrategy {
  referenceDate,  // a number: seconds since 2001-01-01T00:00:00Z
  iso8601,        // text such as "2024-05-01T10:20:30Z"
};

struct Options {
  DateStrategy dates = DateStrategy::referenceDate;
};

template <class T, class Enable = void>
struct Coding;  // specialised for every type that has a JSON form

class Encoder {
 public:
  Encoder(Json& target, Options options) : target_(target), options_(options) {}

  Json& json() { return target_; }
  const Options& options() const { return options_; }

  template <class T>
  void encode(const T& value) {
    Coding<T>::encode(*this, value);
  }

  template <class T>
  void encode(std::string_view key, const T& value) {
    makeObject();
    Encoder member(target_[std::string(key)], options_);
    member.encode(value);
  }

  // Leaves the key out when the value is absent.
  template <class T>
  void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
    makeObject();
    if (value) encode(key, *value);
  }

  void makeObject() {
    if (!target_.is_object()) target_ = Json::object();
  }

 private:
  Json& target_;
  Options options_;
};

class Decoder {
 public:
  // The value must outlive the decoder and everything taken from it.
  Decoder(const Json& value, Options options, CodingPath codingPath = {})
      : value_(value), options_(options), codingPath_(std::move(codingPath)) {}

  const Json& json() const { return value_; }
  const Options& options() const { return options_; }
  const CodingPath& codingPath() const { return codingPath_; }

  bool isNull() const { return value_.is_null(); }

  template <class T>
  T decode() const {
    return Coding<T>::decode(*this);
  }

  // A required member: a missing key is keyNotFound, null is valueNotFound.
  template <class T>
  T decode(std::string_view key) const {
    return member(key).template decode<T>();
  }

  // An optional member: missing and null both give no value.
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const {
    if (!contains(key)) return std::nullopt;
    return member(key).template decode<T>();
  }

  // A member that falls back to `fallback` when missing or null.
  template <class T>
  T decode(std::string_view key, T fallback) const {
    auto value = decodeIfPresent<T>(key);
    return value ? std::move(*value) : std::move(fallback);
  }

  // True when the object has the key with a non-null value.
  bool contains(std::string_view key) const;

  // The member under `key`; keyNotFound when the object lacks it.
  Decoder member(std::string_view key) const;

  // Every element of an array value.
  std::vector<Decoder> elements() const;

  // Every member of an object value, in the order of the text.
  std::vector<std::pair<std::string, Decoder>> members() const;

  // Checks the JSON type of this value; typeMismatch naming `expected` otherwise.
  void requireObject(std::string_view expected = "Dictionary<String, Any>") const;
  void requireArray(std::string_view expected = "Array<Any>") const;

  // An enumeration with a payload: an object with exactly one key.
  // typeMismatch "Invalid number of keys found, expected one." otherwise.
  std::pair<std::string, Decoder> singleKey(std::string_view typeName) const;
  // The same for an object that may also carry members naming no case: only
  // the members whose keys are in `caseNames` count, and exactly one must.
  std::pair<std::string, Decoder> singleKey(std::string_view typeName,
                                            std::initializer_list<std::string_view> caseNames) const;

  [[noreturn]] void typeMismatch(std::string_view expected) const;
  [[noreturn]] void typeMismatch(std::string_view expected, std::string debugDescription) const;
  [[noreturn]] void valueNotFound(std::string_view expected) const;
  [[noreturn]] void dataCorrupted(std::string debugDescription) const;
  [[noreturn]] void fail(DecodingError::Kind kind, std::string debugDescription) const;

  // What the value is, as decoding messages name it ("a string", "null", ...).
  std::string_view foundDescription() const;

 private:
  const Json& value_;
  Options options_;
  CodingPath codingPath_;
};

// ---------------------------------------------------------------------------
// Writing and reading text.

struct WriteStyle {
  bool pretty = false;         // two-space indent, "key" : value
  bool sortedKeys = false;     // object keys in byte order
  bool escapeSlashes = false;  // "/" written as "\/"

  static WriteStyle compact() { return {}; }
  // For documents whose digest is taken over their bytes.
  static WriteStyle contentAddressed() { return {false, true, true}; }
  static WriteStyle prettyPrinted() { return {true, false, false}; }
};

std::string write(const Json& value, const WriteStyle& style = {});

// Parses JSON text; dataCorrupted "The given data was not valid JSON." on bad text.
Json parse(std::string_view text);

template <class T>
Json toJson(const T& value, const Options& options = {}) {
  Json out;
  Encoder encoder(out, options);
  encoder.encode(value);
  return out;
}

template <class T>
std::string encode(const T& value, const WriteStyle& style = {}, const Options& options = {}) {
  return write(toJson(value, options), style);
}

template <class T>
T fromJson(const Json& value, const Options& options = {}) {
  return Decoder(value, options).decode<T>();
}

template <class T>
T decode(std::string_view text, const Options& options = {}) {
  return fromJson<T>(parse(text), options);
}

// ---------------------------------------------------------------------------
// Built-in codings.

template <>
struct Coding<bool> {
  static void encode(Encoder& e, bool value) { e.json() = value; }
  static bool decode(const Decoder& d);
};

template <>
struct Coding<std::string> {
  static void encode(Encoder& e, const std::string& value) { e.json() = value; }
  static std::string decode(const Decoder& d);
};

namespace detail {
std::int64_t decodeSigned(const Decoder& d, std::int64_t min, std::int64_t max, std::string_view name);
std::uint64_t decodeUnsigned(const Decoder& d, std::uint64_t max, std::string_view name);
double decodeDouble(const Decoder& d);

template <class T>
constexpr std::string_view integerName() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "Int8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "Int16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "Int32";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "UInt8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "UInt16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "UInt32";
  else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, unsigned long long>) return "UInt64";
  else if constexpr (std::is_signed_v<T>) return "Int";
  else return "UInt";
}
}  // namespace detail

template <class T>
struct Coding<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void encode(Encoder& e, T value) { e.json() = value; }
  static T decode(const Decoder& d) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(detail::decodeSigned(d, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                                 detail::integerName<T>()));
    } else {
      return static_cast<T>(detail::decodeUnsigned(d, std::numeric_limits<T>::max(), detail::integerName<T>()));
    }
  }
};

template <class T>
struct Coding<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void encode(Encoder& e, T value) { e.json() = static_cast<double>(value); }
  static T decode(const Decoder& d) { return static_cast<T>(detail::decodeDouble(d)); }
};

// A file location travels as its file URL text ("file:///..."), the JSON
// form of URLs in records; decoding refuses anything but a local file URL.
template <>
struct Coding<std::filesystem::path> {
  static void encode(Encoder& e, const std::filesystem::path& value);
  static std::filesystem::path decode(const Decoder& d);
};

template <>
struct Coding<Date> {
  static void encode(Encoder& e, const Date& value);
  static Date decode(const Decoder& d);
};

// An optional outside a keyed member (an array element, say) is null when absent.
template <class T>
struct Coding<std::optional<T>> {
  static void encode(Encoder& e, const std::optional<T>& value) {
    if (value)
      e.encode(*value);
    else
      e.json() = nullptr;
  }
  static std::optional<T> decode(const Decoder& d) {
    if (d.isNull()) return std::nullopt;
    return d.decode<T>();
  }
};

template <class T>
struct Coding<std::vector<T>> {
  static void encode(Encoder& e, const std::vector<T>& values) {
    e.json() = Json::array();
    for (const auto& value : values) {
      Json element;
      Encoder elementEncoder(element, e.options());
      elementEncoder.encode(value);
      e.json().push_back(std::move(element));
    }
  }
  static std::vector<T> decode(const Decoder& d) {
    std::vector<T> values;
    for (const auto& element : d.elements()) values.push_back(element.template decode<T>());
    return values;
  }
};

template <class T>
struct Coding<std::map<std::string, T>> {
  static void encode(Encoder& e, const std::map<std::string, T>& values) {
    e.makeObject();
    for (const auto& [key, value] : values) e.encode(key, value);
  }
  static std::map<std::string, T> decode(const Decoder& d) {
    std::map<std::string, T> values;
    for (const auto& [key, member] : d.members()) values.emplace(key, member.template decode<T>());
    return values;
  }
};

template <>
struct Coding<Json> {
  static void encode(Encoder& e, const Json& value) { e.json() = value; }
  static Json decode(const Decoder& d) { return d.json(); }
};

// ---------------------------------------------------------------------------
// Records as field lists.
//
//   template <> struct JSONCoding::Coding<Descriptor> : JSONCoding::RecordCoding<Descriptor> {
//     static constexpr auto fields() {
//       return std::tuple{field("mediaType", &Descriptor::mediaType),
//                         field("size", &Descriptor::size, Presence::defaulted)};
//     }
//   };
//   extern template struct JSONCoding::RecordCoding<Descriptor>;
//
// and, in one source file of the record's module,
//
//   template struct JSONCoding::RecordCoding<Descriptor>;
//
// so that the coding is compiled there once rather than in every file that
// reads or writes the record.
//
// A std::optional member is written only when present and read as absent when
// missing or null. Other members are required unless marked `defaulted`, which
// keeps the member's default value when the key is missing or null.

enum class Presence { required, defaulted };

template <class Owner, class Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
  Presence presence;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member,
                                     Presence presence = Presence::required) {
  return {key, member, presence};
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class Owner, class Member>
void encodeField(Encoder& e, const Owner& owner, const Field<Owner, Member>& f) {
  const Member& value = owner.*(f.member);
  if constexpr (detail::IsOptional<Member>::value)
    e.encodeIfPresent(f.key, value);
  else
    e.encode(f.key, value);
}

template <class Owner, class Member>
void decodeField(const Decoder& d, Owner& owner, const Field<Owner, Member>& f) {
  Member& value = owner.*(f.member);
  if constexpr (detail::IsOptional<Member>::value) {
    value = d.decodeIfPresent<typename Member::value_type>(f.key);
  } else if (f.presence == Presence::defaulted) {
    if (d.contains(f.key)) value = d.decode<Member>(f.key);
  } else {
    value = d.decode<Member>(f.key);
  }
}

template <class T>
struct RecordCoding {
  static void encode(Encoder& e, const T& value);
  static T decode(const Decoder& d);
};

template <class T>
void RecordCoding<T>::encode(Encoder& e, const T& value) {
  e.makeObject();
  std::apply([&](const auto&... fields) { (encodeField(e, value, fields), ...); }, Coding<T>::fields());
}

template <class T>
T RecordCoding<T>::decode(const Decoder& d) {
  d.requireObject();
  T value{};
  std::apply([&](const auto&... fields) { (decodeField(d, value, fields), ...); }, Coding<T>::fields());
  return value;
}

// ---------------------------------------------------------------------------
// Enumerations written as their text.
//
//   template <> struct JSONCoding::Coding<OS> : JSONCoding::EnumCoding<OS> {
//     static constexpr std::string_view typeName = "OS";
//     static constexpr std::array cases{std::pair{OS::linux, std::string_view("linux")}, ...};
//   };

template <class E>
struct EnumCoding {
  static std::string_view name(E value) {
    for (const auto& [candidate, text] : Coding<E>::cases)
      if (candidate == value) return text;
    return {};
  }
  static std::optional<E> fromName(std::string_view text) {
    for (const auto& [candidate, name] : Coding<E>::cases)
      if (name == text) return candidate;
    return std::nullopt;
  }
  static void encode(Encoder& e, E value) { e.json() = std::string(name(value)); }
  static E decode(const Decoder& d) {
    auto text = d.decode<std::string>();
    if (auto value = fromName(text)) return *value;
    d.dataCorrupted("Cannot initialize " + std::string(Coding<E>::typeName) + " from invalid String value " + text);
  }
};

}  // namespace JSONCoding
