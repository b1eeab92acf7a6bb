/*
 * Reads the platform's settings as JSON tables and writes the user's changes back as sparse TOML.
 * load() gives the effective and default tables; a caller edits the first and passes both to
 * save(). There the differences become text, the old file's plugin sections are added, and the
 * whole is tried out from a temporary file before it replaces the override file. Copying the
 * result to the platform's application root comes last, because it has to pick up the new file.
 */
#include "Tarnwick/Backend/SystemConfigStore.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ContainerPersistence/ConfigurationLoader.h"
#include "JSONCoding/JSONCoding.h"
#include "Tarnwick/Backend/ApplicationPaths.h"
#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/CLIError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOS/AtomicFile.h"

namespace fs = std::filesystem;
namespace Loader = ContainerPersistence::ConfigurationLoader;
using ContainerPersistence::PathUtils::BaseConfigPath;
using Table = SystemConfigStore::Table;

namespace {

// An override file is a few hundred bytes; a larger one is not read.
constexpr std::uintmax_t overrideFileLimit = 1 << 20;

// Begins the override text, but does not count as content: save() removes the file when nothing
// would follow this.
const char* const header =
    "# User overrides for Veduv's container platform.\n"
    "# Managed by Narvo \u2014 edits made here are preserved only for [plugin.*] sections.\n";

// Thrown by valueText and caught in save(), which turns it into the CLIError callers see.
struct InvalidValue {
  std::string reason;
};

// Goes through the JSON encoding so that sections and keys carry the names the configuration
// encodes with. A section that is not an object becomes an empty one, so each entry of the table
// can be walked as a section.
Table dictionary(const ContainerPersistence::ContainerSystemConfig& config) {
  const auto parsed = nlohmann::json::parse(JSONCoding::encode(config));
  Table table = Table::object();
  if (!parsed.is_object()) return table;
  for (const auto& [name, section] : parsed.items())
    table[name] = section.is_object() ? section : Table::object();
  return table;
}

// A TOML basic string. Control characters, which a basic string cannot
// hold as they are, are written as escapes of the same characters.
std::string quotedString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '"') {
      quoted += "\\\"";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// A name TOML reads as a bare key is written as it stands; any other is
// quoted, so that no name can end its line or start a table of its own.
std::string keyText(const std::string& name) {
  // The empty name is not a bare key in TOML, so it is quoted as "".
  const bool bare = !name.empty() && name.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789_-") == std::string::npos;
  return bare ? name : quotedString(name);
}

// Writes the shortest digits that read back as the same double. 0.25 stays "0.25"; 0.00005 falls
// below the threshold and becomes "5e-05" instead of a row of zeros.
std::string doubleText(double value) {
  char text[64];
  const auto format = std::fabs(value) < 0.0001 ? std::chars_format::scientific : std::chars_format::fixed;
  const auto result = std::to_chars(text, text + sizeof text, value, format);
  return std::string(text, result.ptr);
}

// The TOML text of a value; none for a value that is not written.
std::optional<std::string> valueText(const std::string& key, const nlohmann::json& value) {
  // The key serves only the error messages here.
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) {
    // TOML integers are signed 64-bit. Without this check 9223372036854775808 would turn negative
    // in the conversion below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
      throw InvalidValue{key + ": " + std::to_string(value.get<std::uint64_t>()) +
                         " is outside the range of a 64-bit integer"};
    return std::to_string(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw InvalidValue{key + ": a number must be finite"};
    // A number with a fraction is written as a float. A whole one goes on and is written as an
    // integer, so 4.0 becomes "4".
    if (std::trunc(number) != number) return doubleText(number);
    // -2^63 <= number < 2^63 holds exactly the whole doubles a 64-bit integer can.
    if (number < -9223372036854775808.0 || number >= 9223372036854775808.0)
      throw InvalidValue{key + ": " + doubleText(number) + " is outside the range of a 64-bit integer"};
    return std::to_string(static_cast<std::int64_t>(number));
  }
  if (value.is_string()) return quotedString(value.get<std::string>());
  return std::nullopt;
}

// Booleans count as 1 and 0, so sameValue treats true and 1 as equal.
std::optional<double> numericValue(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// Decides whether an edited value may be left out of the override file. Numbers are compared by
// value whatever their JSON type, so 4 and 4.0 are the same. A null default equals no number,
// boolean or string, so setting such a key gets it written.
bool sameValue(const nlohmann::json& a, const nlohmann::json& b) {
  const auto x = numericValue(a);
  const auto y = numericValue(b);
  if (x && y) {
    // Two integers compare exactly, beyond what a double holds.
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    return *x == *y;
  }
  if (a.is_string() && b.is_string()) return a.get<std::string>() == b.get<std::string>();
  return false;
}

// No file, one above the limit and one that cannot be opened all give none; the first is the
// normal case before anything has been saved.
std::optional<std::string> readText(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size > overrideFileLimit) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // The last search cannot fail, because the line is known to hold a character other than a blank
  // or tab.
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

}  // namespace

SystemConfigStore::Snapshot SystemConfigStore::load() {
  const auto effective = Backend::systemConfig();
  ContainerPersistence::ContainerSystemConfig defaults;
  try {
    // On failure the default-constructed object above stays as it was, and that supplies the
    // built-in defaults.
    defaults = Loader::load({Loader::configurationFile(BaseConfigPath::installRoot)});
  } catch (...) {
  }
  return {dictionary(effective), dictionary(defaults)};
}

// Walks the text line by line, and any line beginning with a bracket after blanks ends the block
// before it. "[build]\na = 1\n[plugin.x]\nb = 2" yields the single block "[plugin.x]\nb = 2".
// Comments inside a block are kept with it.
std::vector<std::string> SystemConfigStore::pluginSections(const std::string& text) {
  std::vector<std::string> blocks;
  std::vector<std::string> current;
  bool inPlugin = false;
  const auto close = [&] {
    // Lets the final call below run when no block is open.
    if (current.empty()) return;
    std::string block;
    for (std::size_t index = 0; index < current.size(); ++index)
      block += (index ? "\n" : "") + current[index];
    blocks.push_back(std::move(block));
    current.clear();
  };
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only the test uses the trimmed line; the block gets the line with its indentation.
    const auto look = trimmed(line);
    if (look.starts_with("[")) {
      if (inPlugin) close();
      current.clear();
      inPlugin = look.starts_with("[plugin.") || look.starts_with("[plugin]");
      if (inPlugin) current.push_back(line);
    } else if (inPlugin) {
      current.push_back(line);
    }
    // Tested after the line has been handled, so a last line without a newline still counts.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A block that runs to the end of the text has no following header to close it.
  close();
  return blocks;
}

// The text is built completely before any file is touched, so a bad value leaves everything as it
// was. With a default of 2 for cpus in build, an edited 4 adds "[build]" and "cpus = 4"; an edited
// 2 adds nothing.
void SystemConfigStore::save(const Table& edited, const Table& defaults) {
  std::string text = header;
  bool wroteSomething = false;
  try {
    for (const auto& [name, section] : edited.items()) {
      if (!section.is_object()) continue;
      const auto found = defaults.is_object() ? defaults.find(name) : defaults.end();
      // A section the defaults lack is compared with an empty one, so its values count as changed.
      const Table defaultSection = found != defaults.end() && found->is_object() ? *found : Table::object();
      std::vector<std::string> lines;
      for (const auto& [key, value] : section.items()) {
        // Null means the key is not set, which leaves the default in force.
        if (value.is_null()) continue;
        if (const auto old = defaultSection.find(key); old != defaultSection.end() && sameValue(*old, value))
          continue;
        if (const auto written = valueText(name + "." + key, value))
          lines.push_back(keyText(key) + " = " + *written);
      }
      // A section gets its header only when at least one of its values differs.
      if (lines.empty()) continue;
      text += "\n[" + keyText(name) + "]\n";
      for (const auto& line : lines) text += line + "\n";
      wroteSomething = true;
    }
  } catch (const InvalidValue& invalid) {
    throw CLIError("save settings", "invalid configuration: " + invalid.reason);
  }

  const fs::path overrideFile = Loader::configurationFile(BaseConfigPath::home);
  // The file is read again now, so plugin sections edited by hand since load() are carried over as
  // they are on disk.
  if (const auto old = readText(overrideFile)) {
    const auto blocks = pluginSections(*old);
    if (!blocks.empty()) {
      text += "\n";
      for (std::size_t index = 0; index < blocks.size(); ++index) text += (index ? "\n" : "") + blocks[index];
      text += "\n";
      wroteSomething = true;
    }
  }

  const fs::path appRootCopy = Loader::configurationFile(BaseConfigPath::appRoot);
  // Neither a changed value nor a plugin section is left, so the user is back to the defaults. A
  // file that is already absent is no error.
  if (!wroteSomething) {
    removeQuietly(overrideFile);
    removeQuietly(appRootCopy);
    Loader::copyConfigurationToReadOnly();
    return;
  }

  // The random name keeps two saves at the same time from sharing a file.
  const fs::path validation =
      ApplicationPaths::temporaryDirectory() / ("narvo-config-" + VantrelExtras::randomUUIDText() + ".toml");
  VantrelOS::replaceFileAtomically(validation, text, {.mode = 0600, .exactMode = true});
  try {
    // The loaded configuration is discarded; what matters is whether loading throws.
    Loader::load({validation});
  } catch (...) {
    removeQuietly(validation);
    throw CLIError("save settings", "invalid configuration: " + describeError(std::current_exception()));
  }
  try {
    // From here the text is known to load, so a failure is one of writing and is passed on
    // unchanged, not reported as an invalid configuration.
    fs::create_directories(overrideFile.parent_path());
    VantrelOS::replaceFileAtomically(overrideFile, text);
  } catch (...) {
    removeQuietly(validation);
    throw;
  }
  removeQuietly(validation);
  Loader::copyConfigurationToReadOnly();
}
