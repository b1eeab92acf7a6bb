// TOML text written with toml++ from a value's JSON form. toml++ keeps the
// keys of a table sorted, which is the order the output promises.
#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ContainerCommands/Output/Output.h"

namespace ContainerCommands::Output {

namespace {

using JSONCoding::Json;

// Declared ahead because convert() calls both and both call convert() for their members, so
// nesting is followed by recursion to whatever depth the value has.
toml::table tableOf(const Json& object);
toml::array arrayOf(const Json& array);

// Hands the TOML form of one value to `add`.
template <class Add>
void convert(const Json& value, Add&& add) {
  // Each kind reaches `add` as its own C++ type, which picks the TOML type at compile time. `add`
  // runs once, or not at all when this throws.
  switch (value.type()) {
    case Json::value_t::object:
      add(tableOf(value));
      return;
    case Json::value_t::array:
      add(arrayOf(value));
      return;
    case Json::value_t::string:
      add(value.get<std::string>());
      return;
    case Json::value_t::boolean:
      add(value.get<bool>());
      return;
    case Json::value_t::number_integer:
      add(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // The limit is inclusive: 9223372036854775807 is written, while 9223372036854775808 throws,
      // since the cast below would turn it negative.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("the number " + std::to_string(number) + " is too large for TOML");
      add(static_cast<std::int64_t>(number));
      return;
    }
    case Json::value_t::number_float:
      add(value.get<double>());
      return;
    // One null at any depth makes the whole rendering fail; its key is not quietly dropped.
    case Json::value_t::null:
      throw std::invalid_argument("a null value has no TOML form");
    default:
      throw std::invalid_argument("a value of this kind has no TOML form");
  }
}

toml::table tableOf(const Json& object) {
  toml::table table;
  for (auto it = object.begin(); it != object.end(); ++it)
    convert(it.value(),
            [&](auto&& member) { table.insert(it.key(), std::forward<decltype(member)>(member)); });
  return table;
}

toml::array arrayOf(const Json& array) {
  toml::array result;
  for (const Json& element : array)
    convert(element, [&](auto&& member) { result.push_back(std::forward<decltype(member)>(member)); });
  return result;
}

}  // namespace

std::string renderTOMLDocument(const Json& document) {
  toml::table root;
  if (document.is_array()) {
    // The root of a TOML document is always a table, so a list needs a key: [1, 2] becomes items =
    // [ 1, 2 ].
    root.insert("items", arrayOf(document));
  } else if (document.is_object()) {
    root = tableOf(document);
  } else {
    throw std::invalid_argument("a TOML document must be a table or a list");
  }
  // Text is produced only after the whole tree is converted, so a failed conversion leaves no
  // partial output.
  std::ostringstream text;
  text << toml::toml_formatter(root);
  return text.str();
}

}  // namespace ContainerCommands::Output
