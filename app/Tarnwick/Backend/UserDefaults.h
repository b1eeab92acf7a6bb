// The application's user defaults (domain "dev.orvend.narvo"), kept by
// QSettings in "dev.orvend.narvo.conf" under the user's configuration
// directory. The file's place is worked out at every call, so a changed
// XDG_CONFIG_HOME is followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace UserDefaults {

inline constexpr const char* domain = "dev.orvend.narvo";

std::filesystem::path file();

// The value as text; none when the key is absent.
std::optional<std::string> string(const std::string& key);
void setString(const std::string& key, const std::string& value);
void remove(const std::string& key);

}  // namespace UserDefaults
