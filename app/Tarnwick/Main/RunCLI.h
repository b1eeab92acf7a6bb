// The `run` mode: the Docker command line's run flags sorted into the
// platform's option groups, and a container created, started and either
// left running (detached) or followed until it ends (attached).
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnwick/Main/CLIOutput.h"

struct RunCLI {
  RunCLI() = delete;

  struct Invocation {
    std::string image;
    std::vector<std::string> command;
    std::vector<std::string> process;
    std::vector<std::string> management;
    std::vector<std::string> resource;
    std::optional<std::string> name;
    std::optional<std::string> cidfile;
    bool detach = false;
    bool autoRemove = false;
    std::string pullPolicy = "missing";
    bool verbose = false;
    bool quiet = false;

    friend bool operator==(const Invocation&, const Invocation&) = default;
  };

  // The option group a routed flag's words go to.
  enum class Bucket { process, management, resource };

  struct Route {
    Bucket bucket;
    bool takesValue;
    friend bool operator==(const Route&, const Route&) = default;
  };

  // No message: the usage text alone; isHelp: the user asked for it.
  struct ParseError : std::exception {
    std::optional<std::string> message;
    bool isHelp = false;

    ParseError(std::optional<std::string> message, bool isHelp)
        : message(std::move(message)), isHelp(isHelp) {}
    const char* what() const noexcept override { return message ? message->c_str() : "usage"; }
    friend bool operator==(const ParseError& a, const ParseError& b) {
      return a.message == b.message && a.isHelp == b.isHelp;
    }
  };

  // Flag words, as typed, passed on unchanged to their option group.
  static const std::map<std::string, Route>& routing();
  // Docker flags the platform cannot honour.
  static const std::set<std::string>& unsupported();
  // The 15 lines of the usage, without a final line feed.
  static const std::string& usageText();

  // The words after "run"; throws ParseError. Touches nothing.
  static Invocation parseArgs(const std::vector<std::string>& words);
  // parseArgs, ending the process on an error: the usage on standard output
  // with status 0 for help, else the message and the usage on standard error
  // with status 2.
  static Invocation parse(const std::vector<std::string>& words);

  // Parses on the calling thread and starts the run task, which ends the
  // process; returns at once.
  static void run(const std::vector<std::string>& words);

  // Creates and starts the invocation's container; returns its id. Throws a
  // CLIError for its own checks and for the create-and-start step, and the
  // pull's or image lookup's error unchanged.
  static std::string execute(const Invocation& invocation, CLIOutput output, bool retainExitCode);
};
