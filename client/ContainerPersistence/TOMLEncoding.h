// Writes records as TOML through their JSON description: objects become
// tables (nested ones as [a.b] sections), members keep their declared order,
// absent values are left out.
#pragma once

#include <string>

#include "JSONCoding/JSONCoding.h"

namespace ContainerPersistence {

// The TOML document of a JSON object. Throws std::invalid_argument when the
// value is not an object (TOML documents are tables).
std::string tomlText(const JSONCoding::Json& document);

template <class T>
std::string encodeTOML(const T& value) {
  return tomlText(JSONCoding::toJson(value));
}

}  // namespace ContainerPersistence
