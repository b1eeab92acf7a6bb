// The display names that decoding messages give types: Bool, String, Int8,
// Array<String>, a record's own unqualified name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace ContainerPersistence {

namespace detail {

// The unqualified name of a type from its demangled name.
std::string unqualifiedTypeName(const std::type_info& type);

// Only the exact type matches, so a const or reference-qualified vector takes the false case. The
// second parameter lets vectors with a custom allocator match too.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Just std::map and std::unordered_map specialise this to true; a std::multimap, for example,
// stays false.
template <class T>
struct IsDictionary : std::false_type {};
template <class K, class V, class C, class A>
struct IsDictionary<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsDictionary<std::unordered_map<K, V, H, E, A>> : std::true_type {};

}  // namespace detail

// Every dictionary type, whatever its key and value types, and nothing else.
template <class T>
concept UnsupportedDictionaryDecoding = detail::IsDictionary<std::remove_cvref_t<T>>::value;

// The tests compare exact types, so a const std::string does not satisfy this. Any integral type
// does, including the character types.
template <class T>
concept ConfigScalar = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
    std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_integral_v<T>;

// Branch order matters: bool is itself integral, so it has to be tested before the integer branch.
// Containers recurse into their element types, so std::vector<std::optional<bool>> gives
// "Array<Optional<Bool>>".
template <class T>
std::string configTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "Bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "String";
  } else if constexpr (std::is_same_v<T, double>) {
    return "Double";
  } else if constexpr (std::is_same_v<T, float>) {
    return "Float";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(JSONCoding::detail::integerName<T>());
  } else if constexpr (detail::IsVector<T>::value) {
    return "Array<" + configTypeName<typename T::value_type>() + ">";
  } else if constexpr (detail::IsOptional<T>::value) {
    return "Optional<" + configTypeName<typename T::value_type>() + ">";
  } else if constexpr (detail::IsDictionary<T>::value) {
    return "Dictionary<" + configTypeName<typename T::key_type>() + ", " +
           configTypeName<typename T::mapped_type>() + ">";
  } else {
    // Types with no branch of their own, such as the settings records, are named through run-time
    // type information: ContainerPersistence::BuildConfig becomes "BuildConfig".
    return detail::unqualifiedTypeName(typeid(T));
  }
}

}  // namespace ContainerPersistence
