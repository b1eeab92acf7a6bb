// How the self-check shows values and errors on its FAIL lines: texts as
// quoted texts, lists of texts in brackets, and every error in its own text
// form, or as a record of its fields when it has none.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace SelfTest {

// Between double quotes; quotes, apostrophes and backslashes escaped, line
// feeds, carriage returns, tabs and NUL written as \n, \r, \t and \0.
std::string quotedText(const std::string& text);
// ["a", "b"]; [] for none.
std::string listText(const std::vector<std::string>& texts);
std::string listText(const std::set<std::string>& texts);
// The quoted text, or nil.
std::string optionalText(const std::optional<std::string>& text);
// ["key": "value", ...]; [:] for none.
std::string mapText(const std::map<std::string, std::string>& map);

// The text a FAIL line shows for the error.
std::string errorText(const std::exception_ptr& error);

}  // namespace SelfTest
