// The application's access to the platform's own TOML configuration: the
// effective settings and the install's defaults as plain tables, and the
// user's override file, which holds only what differs from the defaults
// plus the plugin sections the user wrote by hand.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct SystemConfigStore {
  SystemConfigStore() = delete;

  // Section name -> key -> value (null, boolean, number, string, list or
  // table), as the configuration encodes to JSON.
  using Table = nlohmann::json;

  struct Snapshot {
    Table effective;
    Table defaults;
  };

  // The configuration the platform uses now, and the one the install's own
  // file gives (the built-in defaults when that file does not load).
  static Snapshot load();

  // Writes the values of `edited` that differ from `defaults`, and the old
  // file's plugin sections, to the user's override file, once the text has
  // loaded from a temporary copy; then copies it into the platform's
  // application root. With nothing to write, the override file and its copy
  // are removed. A text the platform cannot load, or a value TOML cannot
  // hold as given (a whole number outside the 64-bit range), is a CLIError
  // "save settings" "invalid configuration: ..." and changes nothing.
  static void save(const Table& edited, const Table& defaults);

  // The "[plugin.…]" and "[plugin]" blocks of an override file's text, each
  // with its lines as written.
  static std::vector<std::string> pluginSections(const std::string& text);
};
