// The route and key tables of a service protocol. Each name is a constant
// whose text is its own name (XPCRoute::containerList is "containerList"),
// `all` lists them in declaration order, and fromRawValue() finds the name of
// exactly that text. XPCMessage takes the names wherever it takes a route or
// a key. A table is declared from an X-macro list of its names:
//
//   #define MY_SERVICE_ROUTES(X) X(list) X(get)
//   NARVO_XPC_NAME_TABLE(MyServiceRoute, MY_SERVICE_ROUTES)
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace ContainerXPC {

template <std::size_t count>
constexpr std::optional<std::string_view> nameIn(const std::array<std::string_view, count>& names,
                                                 std::string_view text) {
  for (std::string_view name : names)
    if (name == text) return name;
  return std::nullopt;
}

}  // namespace ContainerXPC

#define NARVO_XPC_NAME_CONSTANT(name) static constexpr std::string_view name = #name;
#define NARVO_XPC_NAME_ENTRY(name) std::string_view(#name),

#define NARVO_XPC_NAME_TABLE(TableName, NAMES)                                             \
  struct TableName {                                                                       \
    NAMES(NARVO_XPC_NAME_CONSTANT)                                                         \
    /* Every name, in declaration order. */                                                \
    static constexpr std::array all{NAMES(NARVO_XPC_NAME_ENTRY)};                          \
    /* The name of that exact text; none for any other text. */                            \
    static constexpr std::optional<std::string_view> fromRawValue(std::string_view text) { \
      return ::ContainerXPC::nameIn(all, text);                                            \
    }                                                                                      \
  };
