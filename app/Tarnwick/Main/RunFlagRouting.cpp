// Turning the words after "run" into an invocation. Flags must come before
// the image, as with docker; every word after the image is the command's.
#include <algorithm>

#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/RunCLI.h"

namespace {

using Bucket = RunCLI::Bucket;
using ParseError = RunCLI::ParseError;

const std::set<std::string> pullPolicies{"missing", "always", "never"};

// Matches a dash followed by at least two letters out of d, t, i and q: -dt and -itd match, while
// -d, --dt and -dp do not. None of the four letters takes a value, so a word can be split without
// asking where a value begins.
bool isGroupOfShortFlags(const std::string& word) {
  if (word.size() < 3 || word[0] != '-' || word[1] == '-') return false;
  return std::all_of(word.begin() + 1, word.end(),
                     [](char c) { return c == 'd' || c == 't' || c == 'i' || c == 'q'; });
}

// Returns a reference into the invocation, so what the caller pushes lands in the invocation
// itself.
std::vector<std::string>& bucketOf(RunCLI::Invocation& invocation, Bucket bucket) {
  switch (bucket) {
    case Bucket::process:
      return invocation.process;
    case Bucket::management:
      return invocation.management;
    case Bucket::resource:
      break;
  }
  return invocation.resource;
}

}  // namespace

// Short and long spellings have separate entries, since parseArgs looks up the flag as typed and
// passes that spelling on. takesValue must be right: true for a plain flag would swallow the next
// word, often the image, and false for a flag with a value would make the value the image.
// parseArgs tests its own flags and unsupported() first, so an entry here for one of those has no
// effect.
const std::map<std::string, RunCLI::Route>& RunCLI::routing() {
  static const std::map<std::string, Route> table{
      {"-e", {Bucket::process, true}},
      {"--env", {Bucket::process, true}},
      {"--env-file", {Bucket::process, true}},
      {"-t", {Bucket::process, false}},
      {"--tty", {Bucket::process, false}},
      {"-u", {Bucket::process, true}},
      {"--user", {Bucket::process, true}},
      {"--uid", {Bucket::process, true}},
      {"--gid", {Bucket::process, true}},
      {"-w", {Bucket::process, true}},
      {"--workdir", {Bucket::process, true}},
      {"--ulimit", {Bucket::process, true}},
      {"-c", {Bucket::resource, true}},
      {"--cpus", {Bucket::resource, true}},
      {"-m", {Bucket::resource, true}},
      {"--memory", {Bucket::resource, true}},
      {"-p", {Bucket::management, true}},
      {"--publish", {Bucket::management, true}},
      {"-v", {Bucket::management, true}},
      {"--volume", {Bucket::management, true}},
      {"--mount", {Bucket::management, true}},
      {"--tmpfs", {Bucket::management, true}},
      {"--network", {Bucket::management, true}},
      {"--entrypoint", {Bucket::management, true}},
      {"-l", {Bucket::management, true}},
      {"--label", {Bucket::management, true}},
      {"--platform", {Bucket::management, true}},
      {"--arch", {Bucket::management, true}},
      {"--os", {Bucket::management, true}},
      {"--cap-add", {Bucket::management, true}},
      {"--cap-drop", {Bucket::management, true}},
      {"--init", {Bucket::management, false}},
      {"--read-only", {Bucket::management, false}},
      {"--shm-size", {Bucket::management, true}},
      {"--dns", {Bucket::management, true}},
      {"--dns-search", {Bucket::management, true}},
      {"--dns-option", {Bucket::management, true}},
      {"--no-dns", {Bucket::management, false}},
      {"--rosetta", {Bucket::management, false}},
      {"--virtualization", {Bucket::management, false}},
      {"--ssh", {Bucket::management, false}},
  };
  return table;
}

// Looked up before routing(), so a flag in both is refused. A flag in neither is refused too, but
// only as an unknown flag, without the reason.
const std::set<std::string>& RunCLI::unsupported() {
  static const std::set<std::string> flags{
      "--restart",
      "--add-host",
      "--privileged",
      "--hostname",
      "-h",
      "--domainname",
      "--mac-address",
      "--gpus",
      "--device",
      "--device-cgroup-rule",
      "--link",
      "--pid",
      "--ipc",
      "--uts",
      "--userns",
      "--security-opt",
      "--sysctl",
      "--group-add",
      "--isolation",
      "--cgroup-parent",
      "--volumes-from",
      "--stop-signal",
      "--stop-timeout",
      "--expose",
      "-P",
      "--publish-all",
      "--log-driver",
      "--log-opt",
      "-a",
      "--attach",
      "--health-cmd",
      "--health-interval",
      "--health-retries",
      "--health-timeout",
      "--health-start-period",
      "--no-healthcheck",
      "--memory-swap",
      "--memory-reservation",
      "--memory-swappiness",
      "--kernel-memory",
      "--cpu-shares",
      "--cpuset-cpus",
      "--cpuset-mems",
      "--cpu-quota",
      "--cpu-period",
      "--cpu-rt-runtime",
      "--cpu-rt-period",
      "--oom-kill-disable",
      "--oom-score-adj",
      "--pids-limit",
      "--blkio-weight",
      "--blkio-weight-device",
      "--device-read-bps",
      "--device-write-bps",
      "--device-read-iops",
      "--device-write-iops",
  };
  return flags;
}

// Written by hand: nothing derives it from routing(), unsupported() or the branches of parseArgs,
// so a change to those needs a matching change here.
const std::string& RunCLI::usageText() {
  static const std::string text =
      "usage: run [flags] IMAGE [COMMAND...]\n"
      "  -d, --detach                  run detached; prints the container name (docker prints the ID; "
      "name==id here)\n"
      "  --rm                          remove the container once it stops\n"
      "  --pull missing|always|never   image pull policy (default: missing)\n"
      "  --verbose | -q, --quiet       per-run diagnostics (mutually exclusive)\n"
      "  --help                        show this usage and exit\n"
      "  flags must precede IMAGE (docker-style); `--` also ends flag parsing\n"
      "  docker-style flags: -e/--env, --env-file, -t/--tty, -u/--user, --uid, --gid,\n"
      "    -w/--workdir, --ulimit, -c/--cpus, -m/--memory, --name, -p/--publish,\n"
      "    -v/--volume, --mount, --tmpfs, --network, --entrypoint, -l/--label,\n"
      "    --platform, --arch, --os, --cap-add, --cap-drop, --init, --read-only,\n"
      "    --shm-size, --dns, --dns-search, --dns-option, --no-dns, --rosetta,\n"
      "    --virtualization, --ssh, --cidfile\n"
      "  -i/--interactive and docker flags with no platform mapping (--restart,\n"
      "  --privileged, --add-host, --hostname, --gpus, ...) are rejected — see README";
  return text;
}

// Walks the words from left to right. Flags fill the invocation or one of its option groups until
// the first word that is no flag, which becomes the image; the rest is the command. For example,
// "-e A=1 -p 80:80 web ls" gives process {-e, A=1}, management {-p, 80:80}, image web and command
// {ls}.
RunCLI::Invocation RunCLI::parseArgs(const std::vector<std::string>& input) {
  // A copy, because a group of short flags is replaced in place by its parts.
  std::vector<std::string> words = input;
  Invocation invocation;
  std::size_t position = 0;

  while (position < words.size()) {
    const std::string word = words[position];
    if (word == "--") {
      // Leaves the image to the step after the loop, which takes the next word even if it starts
      // with a dash.
      ++position;
      break;
    }
    std::string flag = word;
    std::optional<std::string> inlineValue;
    if (word.starts_with("--")) {
      // Splits at the first equals sign only: --env=A=1 gives the flag --env and the value A=1.
      // Words with a single dash are never split here, so -eA=1 stays whole and ends as an unknown
      // flag.
      if (const auto equals = word.find('='); equals != std::string::npos) {
        flag = word.substr(0, equals);
        inlineValue = word.substr(equals + 1);
      }
    }
    const auto noValue = [&] {
      // Refuses words such as --rm=true instead of dropping the value unnoticed.
      if (inlineValue) throw ParseError("flag " + flag + " takes no value", false);
    };
    // The flag's value: the inline one, else the next word whatever it is.
    const auto takeValue = [&]() -> std::string {
      // An empty inline value still counts as given: --name= yields an empty string, not the next
      // word.
      if (inlineValue) return *inlineValue;
      if (position + 1 >= words.size()) throw ParseError("flag " + flag + " needs a value", false);
      // Moves onto the value; the increment at the end of the loop then steps past it.
      ++position;
      return words[position];
    };

    if (flag == "-d" || flag == "--detach") {
      noValue();
      invocation.detach = true;
    } else if (flag == "--rm") {
      noValue();
      invocation.autoRemove = true;
    } else if (flag == "--pull") {
      auto value = takeValue();
      if (!pullPolicies.contains(value))
        throw ParseError("invalid --pull value: " + value + " (want missing|always|never)", false);
      invocation.pullPolicy = std::move(value);
    } else if (flag == "-i" || flag == "--interactive") {
      throw ParseError("interactive runs aren't supported; start detached, then `Narvo exec <name>`", false);
    } else if (flag == "--name") {
      auto value = takeValue();
      // The name is kept twice: as words in the management group, and in name, from which execute
      // takes the container's id. If --name is repeated, name holds the last one while the group
      // holds every pair.
      invocation.management.push_back("--name");
      invocation.management.push_back(value);
      invocation.name = std::move(value);
    } else if (flag == "--cidfile") {
      invocation.cidfile = takeValue();
    } else if (flag == "--verbose") {
      noValue();
      invocation.verbose = true;
    } else if (flag == "-q" || flag == "--quiet") {
      noValue();
      invocation.quiet = true;
    } else if (flag == "--help") {
      noValue();
      // Ends the parse at once: an error in an earlier word wins over the help, and later words
      // are not looked at.
      throw ParseError(std::nullopt, true);
    } else if (unsupported().contains(flag)) {
      std::string message = "docker flag " + flag +
                            " has no equivalent on this platform (veduv/container doesn't support it) — "
                            "remove it or adjust the parity script";
      if (flag == "-h") message += "; for help, use --help";
      throw ParseError(message, false);
    } else if (const auto route = routing().find(flag); route != routing().end()) {
      auto& bucket = bucketOf(invocation, route->second.bucket);
      if (route->second.takesValue) {
        auto value = takeValue();
        bucket.push_back(flag);
        bucket.push_back(std::move(value));
      } else {
        noValue();
        bucket.push_back(flag);
      }
    } else if (isGroupOfShortFlags(word)) {
      // Puts the parts in place of the group, so -dt becomes -d and -t. The continue skips the
      // increment, so the first part is read next. Each part has only two characters and cannot
      // match as a group again, which keeps the loop finite. A group with an i ends in the error
      // for interactive runs when that part is reached.
      std::vector<std::string> expanded;
      for (std::size_t i = 1; i < word.size(); ++i) expanded.push_back(std::string("-") + word[i]);
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(position));
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(position), expanded.begin(), expanded.end());
      continue;
    } else if (word.starts_with("-") && word != "-") {
      throw ParseError("unknown flag: " + word, false);
    } else {
      // A lone "-" also arrives here and is taken as the image.
      invocation.image = word;
      ++position;
      break;
    }
    ++position;
  }

  // Reached without an image after "--" or when the words ran out. With nothing left, as in "run
  // -d", the error has no message and only the usage is shown.
  if (invocation.image.empty()) {
    if (position >= words.size()) throw ParseError(std::nullopt, false);
    invocation.image = words[position];
    ++position;
  }
  // Taken over unread: in "run web --rm" the --rm belongs to the command and autoRemove stays
  // false.
  invocation.command.assign(words.begin() + static_cast<std::ptrdiff_t>(position), words.end());
  // Checked after the loop, so the order of the two flags makes no difference.
  if (invocation.verbose && invocation.quiet)
    throw ParseError("--verbose and -q/--quiet are mutually exclusive", false);
  return invocation;
}

RunCLI::Invocation RunCLI::parse(const std::vector<std::string>& words) {
  // Both handlers set this and the try otherwise returns, so it holds a value wherever it is read
  // below.
  std::optional<ParseError> error;
  try {
    return parseArgs(words);
  } catch (const ParseError& parseError) {
    error = parseError;
  } catch (...) {
    error = ParseError(std::nullopt, false);
  }
  if (error->isHelp) {
    Modes::printLine(usageText());
    Modes::exitProcess(0);
  }
  std::string text;
  if (error->message) text += *error->message + "\n";
  text += usageText() + "\n";
  Modes::writeStandardError(text);
  Modes::exitProcess(2);
}
