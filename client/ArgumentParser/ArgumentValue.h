// How one command-line word becomes a typed value. Specialise
// ArgumentValue<T> for a type of your own:
//
//   template <>
//   struct ArgumentParser::ArgumentValue<Colour> {
//     static std::optional<Colour> parse(std::string_view text);   // none: not a value
//     static std::string text(const Colour& value);                // shown as a default
//     static std::vector<std::string> allValues();                 // optional: listed in help
//   };
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ArgumentParser {

template <class T>
struct ArgumentValue;

template <>
struct ArgumentValue<std::string> {
  static std::optional<std::string> parse(std::string_view text) { return std::string(text); }
  static std::string text(const std::string& value) { return value; }
};

namespace detail {
// Decimal digits with an optional leading "+" (and "-" for the signed form);
// none when anything else is present or the number does not fit.
std::optional<std::int64_t> parseSignedInteger(std::string_view text);
std::optional<std::uint64_t> parseUnsignedInteger(std::string_view text);
}  // namespace detail

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct ArgumentValue<T> {
  static std::optional<T> parse(std::string_view text) {
    if constexpr (std::is_signed_v<T>) {
      auto value = detail::parseSignedInteger(text);
      if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max())
        return std::nullopt;
      return static_cast<T>(*value);
    } else {
      auto value = detail::parseUnsignedInteger(text);
      if (!value || *value > std::numeric_limits<T>::max()) return std::nullopt;
      return static_cast<T>(*value);
    }
  }
  static std::string text(T value) { return std::to_string(value); }
};

template <class T>
concept ExpressibleByArgument = requires(std::string_view text) {
  { ArgumentValue<T>::parse(text) } -> std::convertible_to<std::optional<T>>;
};

template <class T>
concept DescribableArgument = requires(const T& value) {
  { ArgumentValue<T>::text(value) } -> std::convertible_to<std::string>;
};

template <class T>
concept EnumerableArgument = requires {
  { ArgumentValue<T>::allValues() } -> std::convertible_to<std::vector<std::string>>;
};

}  // namespace ArgumentParser
