// What a listed record offers for table output: the column titles of its
// type, its own cells, and the one text printed for it in quiet mode.
//
//   struct PrintableDomain {
//     static std::vector<std::string> tableHeader() { return {"DOMAIN"}; }
//     std::vector<std::string> tableRow() const { return {domain}; }
//     std::string quietValue() const { return domain; }
//   };
#pragma once

#include <concepts>
#include <string>
#include <vector>

namespace ContainerCommands {

template <class T>
concept ListDisplayable = requires(const T& value) {
  { T::tableHeader() } -> std::convertible_to<std::vector<std::string>>;
  { value.tableRow() } -> std::convertible_to<std::vector<std::string>>;
  { value.quietValue() } -> std::convertible_to<std::string>;
};

}  // namespace ContainerCommands
