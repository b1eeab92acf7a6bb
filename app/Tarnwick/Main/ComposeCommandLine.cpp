// The words after "compose": a subcommand first, then its own switches, the
// flags every subcommand takes, and service names (for exec a service and
// its command).
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "Tarnwick/Main/BuildWords.h"
#include "Tarnwick/Main/ComposeCLI.h"
#include "Tarnwick/Main/MachineSettingsWords.h"
#include "Tarnwick/Main/ModeOutput.h"

namespace {

using UsageError = ComposeCLI::UsageError;

// An empty table with static lifetime, so that a subcommand without switches or counts of its own
// goes through the same lookups as the others and the references in parseArgs stay valid.
const std::map<std::string, std::string> noFlags;

// Judges by spelling alone and does not touch the disk: "./web" and "web.yml" count as files,
// while plain "web" does not and is taken as a service name.
bool isFileWord(const std::string& word) {
  return word.find('/') != std::string::npos || word.ends_with(".yml") || word.ends_with(".yaml");
}

}  // namespace

const std::set<std::string>& ComposeCLI::subcommands() {
  static const std::set<std::string> names{"plan", "up",    "down",    "ps",   "logs",
                                           "stop", "start", "restart", "pull", "exec"};
  return names;
}

// Keyed by subcommand, then by the word as typed. Both spellings of a switch lead to one canonical
// name, so `-d` and `--detach` each put "detach" into Invocation::flags, and later code need test
// only that name.
const std::map<std::string, std::map<std::string, std::string>>& ComposeCLI::boolFlags() {
  static const std::map<std::string, std::map<std::string, std::string>> table{
      {"up", {{"-d", "detach"}, {"--detach", "detach"}, {"--down-on-failure", "down-on-failure"}}},
      {"down", {{"-v", "volumes"}, {"--volumes", "volumes"}}},
      {"logs", {{"-f", "follow"}, {"--follow", "follow"}}},
  };
  return table;
}

// Laid out like boolFlags, but these flags take a value, and the canonical name is the key in
// Invocation::counts.
const std::map<std::string, std::map<std::string, std::string>>& ComposeCLI::intFlags() {
  static const std::map<std::string, std::map<std::string, std::string>> table{
      {"logs", {{"--tail", "tail"}}}};
  return table;
}

const std::string& ComposeCLI::usageText() {
  static const std::string text =
      "usage: compose <subcommand> [-f <file>] [--env-file <path>] [--profile <name>]... "
      "[--verbose|-q|--quiet] "
      "[service...]\n"
      "  subcommands: plan | up [-d|--detach] [--down-on-failure] | down [-v|--volumes] | ps\n"
      "               logs [-f|--follow] [--tail <n>] | stop | start | restart | pull\n"
      "               exec <service> <command...>";
  return text;
}

ComposeCLI::Invocation ComposeCLI::parseArgs(const std::vector<std::string>& args,
                                             const std::optional<std::string>& profilesVariable) {
  if (args.empty()) throw UsageError(std::nullopt);
  if (!subcommands().contains(args[0])) throw UsageError("unknown subcommand: " + args[0]);
  Invocation invocation;
  invocation.subcommand = args[0];

  const auto switches = boolFlags().find(args[0]);
  const auto& switchTable = switches == boolFlags().end() ? noFlags : switches->second;
  const auto integers = intFlags().find(args[0]);
  const auto& integerTable = integers == intFlags().end() ? noFlags : integers->second;
  // A spelling the subcommand claims for itself is not a file flag. For logs, "-f" means follow,
  // so only "--file" names the compose file there; for up, both spellings do.
  std::set<std::string> fileFlags;
  for (const char* flag : {"-f", "--file"})
    if (!switchTable.contains(flag) && !integerTable.contains(flag)) fileFlags.insert(flag);

  // All words are scanned before the main loop, because a file flag may come after a path-like
  // word. In `up compose.yml --file other.yml` the flag names the file, and compose.yml is then
  // kept as a service name.
  bool fileFlagPresent = false;
  for (const auto& word : args)
    for (const auto& flag : fileFlags)
      if (word == flag || word.starts_with(flag + "=")) fileFlagPresent = true;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string name = word;
    std::optional<std::string> inlineValue;
    // Only long flags carry an inline value, split at the first "=": "--tail=5" gives the name
    // "--tail" and the value "5", and "--env-file=a=b" gives "a=b". Short flags take their value
    // from the next word.
    if (word.starts_with("--")) {
      if (const auto equals = word.find('='); equals != std::string::npos) {
        name = word.substr(0, equals);
        inlineValue = word.substr(equals + 1);
      }
    }
    // Without an inline value this consumes the following word by advancing the loop's own index,
    // so the loop does not see that word again. The word is taken as it is, even when it starts
    // with "-". Call it at most once per flag.
    const auto takeValue = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw UsageError("flag " + name + " needs a value");
      return args[++i];
    };
    const auto noValue = [&] {
      if (inlineValue) throw UsageError("flag " + name + " takes no value");
    };

    if (const auto found = switchTable.find(name); found != switchTable.end()) {
      noValue();
      invocation.flags.insert(found->second);
    } else if (const auto integer = integerTable.find(name); integer != integerTable.end()) {
      const auto value = takeValue();
      // "all" is stored as the absence of a count, so it also cancels an earlier number: `--tail 5
      // --tail all` leaves no "tail" entry. Otherwise the last number given wins.
      if (value == "all") {
        invocation.counts.erase(integer->second);
      } else if (const auto number = Modes::parseDecimalInteger(value)) {
        invocation.counts[integer->second] = *number;
      } else {
        throw UsageError("invalid " + name + " value: " + value);
      }
    } else if (fileFlags.contains(name)) {
      invocation.file = Modes::expandTilde(takeValue());
    } else if (name == "--env-file") {
      invocation.envFile = Modes::expandTilde(takeValue());
    } else if (name == "--profile") {
      invocation.profiles.push_back(takeValue());
    } else if (name == "--verbose") {
      noValue();
      invocation.flags.insert("verbose");
    } else if (name == "-q" || name == "--quiet") {
      noValue();
      invocation.flags.insert("quiet");
    } else if (word.starts_with("-")) {
      throw UsageError("unknown flag: " + word);
    } else if (invocation.subcommand == "exec") {
      // The first word that is no flag ends the parsing for exec, so the command keeps its own
      // flags: `exec web ls -l` gives the service "web" and the command "ls", "-l". Flags meant
      // for compose must come before the service.
      invocation.services.push_back(word);
      invocation.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (!invocation.file && invocation.services.empty() && !fileFlagPresent && isFileWord(word)) {
      const auto path = Modes::expandTilde(word);
      // The error_code overload keeps exists from throwing; a path that cannot be examined counts
      // as not found. The exception carries the word as typed, not the expanded path.
      std::error_code error;
      if (!std::filesystem::exists(path, error)) throw ComposeCLI::FileNotFound(word);
      invocation.file = path;
    } else {
      invocation.services.push_back(word);
    }
  }

  // These checks wait until the loop has ended, since they depend on the whole command line: `exec
  // web` has a service but no command, and verbose and quiet may come in either order.
  if (invocation.subcommand == "exec" && (invocation.services.size() != 1 || invocation.command.empty()))
    throw UsageError("exec needs a service and a command");
  if (invocation.flags.contains("verbose") && invocation.flags.contains("quiet"))
    throw UsageError("--verbose and -q/--quiet are mutually exclusive");
  // The variable counts only when no --profile was given; the two are not merged. Its value is
  // split at commas and empty pieces are dropped, so "a,,b" gives "a" and "b", and an empty value
  // gives no profiles.
  if (invocation.profiles.empty() && profilesVariable) {
    std::string_view rest(*profilesVariable);
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = rest.substr(0, comma);
      if (!piece.empty()) invocation.profiles.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return invocation;
}

ComposeCLI::Invocation ComposeCLI::parse(const std::vector<std::string>& args) {
  std::optional<std::string> profiles;
  // An unset variable stays nullopt; getenv's null must not reach the string assignment.
  if (const char* variable = std::getenv("COMPOSE_PROFILES")) profiles = variable;
  try {
    return parseArgs(args, profiles);
  } catch (const FileNotFound& notFound) {
    Modes::writeStandardError("compose file not found: " + notFound.word + "\n");
    Modes::exitProcess(1);
  } catch (const UsageError& usage) {
    // The message, if there is one, and the usage are joined first so that they go out in a single
    // write.
    std::string text;
    if (usage.message) text += *usage.message + "\n";
    text += usageText() + "\n";
    Modes::writeStandardError(text);
    Modes::exitProcess(2);
  }
}
