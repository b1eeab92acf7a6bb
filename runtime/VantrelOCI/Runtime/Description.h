// One-line text forms of the runtime records for logs, walked from the same
// field lists as their JSON: "TypeName(key: value, ...)". Texts are bare at
// the top of a member and quoted inside lists and maps; an absent optional is
// nil. A record that has its own description() (Process, Hook) is printed by
// it wherever it is nested, so environment values never reach a log line.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Runtime/RawValue.h"

namespace VantrelOCI {

// Each NAME=value entry becomes NAME=<redacted>; an entry without "=" stays.
std::vector<std::string> redactedEnvironment(const std::vector<std::string>& env);

namespace detail {

template <class T>
concept DescribedRecord = requires {
  JSONCoding::Coding<T>::fields();
  JSONCoding::Coding<T>::typeName;
};

template <class T>
concept SelfDescribing = requires(const T& value) {
  { value.description() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <DescribedRecord T>
void describeFields(std::string& out, const T& record);

template <class T>
void describeValue(std::string& out, const T& value, bool quoteText) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (quoteText) out += '"';
    out += value;
    if (quoteText) out += '"';
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (RawValueEnum<T>) {
    out += rawValue(value);
  } else if constexpr (JSONCoding::detail::IsOptional<T>::value) {
    if (value)
      describeValue(out, *value, quoteText);
    else
      out += "nil";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      describeValue(out, element, true);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    if (value.empty()) {
      out += "[:]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ", ";
      first = false;
      describeValue(out, key, true);
      out += ": ";
      describeValue(out, element, true);
    }
    out += ']';
  } else if constexpr (SelfDescribing<T>) {
    out += value.description();
  } else {
    describeFields(out, value);
  }
}

template <DescribedRecord T>
void describeFields(std::string& out, const T& record) {
  out += JSONCoding::Coding<T>::typeName;
  out += '(';
  bool first = true;
  std::apply(
      [&](const auto&... fields) {
        auto one = [&](const auto& field) {
          if (!first) out += ", ";
          first = false;
          out += field.key;
          out += ": ";
          describeValue(out, record.*(field.member), false);
        };
        (one(fields), ...);
      },
      JSONCoding::Coding<T>::fields());
  out += ')';
}

}  // namespace detail

// The record's fields in declaration order, without any redaction of its own
// (nested records with a description() of their own use it).
template <detail::DescribedRecord T>
std::string describeFields(const T& record) {
  std::string out;
  detail::describeFields(out, record);
  return out;
}

}  // namespace VantrelOCI
