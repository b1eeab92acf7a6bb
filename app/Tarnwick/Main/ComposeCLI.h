// The `compose` mode: one compose project driven from a terminal, with ten
// subcommands.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ComposeCLI {
  ComposeCLI() = delete;

  struct Invocation {
    std::string subcommand;
    std::optional<std::string> file;     // "~" expanded
    std::optional<std::string> envFile;  // "~" expanded
    std::vector<std::string> profiles;
    std::set<std::string> flags;  // canonical names, plus "verbose" and "quiet"
    std::map<std::string, std::int64_t> counts;
    std::vector<std::string> services;
    std::vector<std::string> command;  // exec: the words after the service

    friend bool operator==(const Invocation&, const Invocation&) = default;
  };

  // A usage error: the message (none for the usage text alone), status 2.
  struct UsageError : std::exception {
    std::optional<std::string> message;
    explicit UsageError(std::optional<std::string> message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message ? message->c_str() : "usage"; }
  };
  // A path-like first word that names nothing: status 1, no usage text.
  struct FileNotFound : std::exception {
    std::string word;
    explicit FileNotFound(std::string word) : word(std::move(word)) {}
    const char* what() const noexcept override { return word.c_str(); }
  };

  static const std::set<std::string>& subcommands();
  static const std::map<std::string, std::map<std::string, std::string>>& boolFlags();
  static const std::map<std::string, std::map<std::string, std::string>>& intFlags();
  // The four lines of the usage, without a final line feed.
  static const std::string& usageText();

  // The words after "compose" and the value of COMPOSE_PROFILES; throws
  // UsageError or FileNotFound. Looks only at whether a path-like file word
  // names something.
  static Invocation parseArgs(const std::vector<std::string>& args,
                              const std::optional<std::string>& profilesVariable);
  // parseArgs with the process's COMPOSE_PROFILES, ending the process on an
  // error.
  static Invocation parse(const std::vector<std::string>& args);

  // Parses, finds the compose file and runs the subcommand on a task of its
  // own; never returns.
  [[noreturn]] static void run(const std::vector<std::string>& args);
};
