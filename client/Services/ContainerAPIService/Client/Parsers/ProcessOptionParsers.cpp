/*
 * Turns process and resource options into the records a container is configured with. The process
 * operation joins most of the parts: it merges the environment, picks the working directory and
 * command line, then resolves the user and the resource limits before it builds one configuration.
 * In each choice an option comes before the image's value, and a built-in value comes last where
 * there is one. Memory, labels, capabilities and path lists are parsed on their own and do not
 * pass through it. No state is kept between calls apart from the constant limit table.
 */
#include <cmath>
#include <set>

#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "Services/ContainerAPIService/Client/Parsers/ParserSupport.h"
#include "Vantrel/LinuxContainer.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/TextPieces.h"
#include "VantrelOS/Linux/Capabilities.h"

namespace ContainerAPIClient {

using ContainerPersistence::InformationUnit;
using ContainerPersistence::Measurement;
using ContainerResource::ProcessConfiguration;

using detail::invalidArgument;

namespace {

// 2^63 and 2^64 as doubles: the first values that no longer fit.
constexpr double signed64Limit = 9223372036854775808.0;
constexpr double unsigned64Limit = 18446744073709551616.0;
constexpr std::uint64_t bytesPerMiB = 1048576;

VantrelError memoryOverflow(std::string_view text) {
  return invalidArgument("overflow encountered when parsing memory string: " + std::string(text));
}

// "unlimited" and "-1" become UINT64_MAX, the largest value, so the plain comparison of soft and
// hard limits also holds for them. Blanks around the value and letter case do not matter, but the
// error quotes the value as it was given.
std::uint64_t parseRlimitValue(std::string_view value, const std::string& typeName) {
  const std::string lowered = detail::asciiLowercased(VantrelExtras::trimmed(value, " \t"));
  if (lowered == "unlimited" || lowered == "-1") return UINT64_MAX;
  if (std::optional<std::uint64_t> number = detail::unsignedNumber(lowered, UINT64_MAX)) return *number;
  throw invalidArgument("invalid ulimit value '" + std::string(value) + "' for '" + typeName +
                        "': must be a non-negative integer or 'unlimited'");
}

// Entries are applied in order, and the set mirrors the list so that duplicates are found without
// a scan. With the entries "/a", "NONE", "/b/" and "/b" the result is just "/b": the defaults and
// "/a" are cleared, and the last entry repeats the one before.
std::optional<std::vector<std::string>> pathOverrides(const std::vector<std::string>& entries,
                                                      const std::vector<std::string>& defaults,
                                                      const std::string& flagName) {
  if (entries.empty()) return std::nullopt;
  std::vector<std::string> result = defaults;
  std::set<std::string> present(defaults.begin(), defaults.end());
  for (const std::string& entry : entries) {
    std::string path(VantrelExtras::trimmed(entry, " \t"));
    // Both containers must be cleared together; a path left in the set would be skipped as a
    // duplicate if it were named again after NONE.
    if (detail::asciiUppercased(path) == "NONE") {
      result.clear();
      present.clear();
      continue;
    }
    if (path.empty() || path.front() != '/')
      throw invalidArgument("invalid path '" + entry + "' for --" + flagName +
                            ": path must be absolute, or the NONE sentinel");
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are gone by now, so "/a/" and "/a" count as one path, while "/" itself is
    // kept. The defaults were put in the set as they stand, without this trimming.
    if (present.insert(path).second) result.push_back(path);
  }
  return result;
}

}  // namespace

VantrelOCI::Platform Parser::platform(std::string_view text) {
  return VantrelOCI::Platform::from(text);
}

VantrelOCI::Platform Parser::platform(const std::string& os, const std::string& arch) {
  // The constructor takes the architecture first, the reverse of this method's parameters.
  return VantrelOCI::Platform(arch, os);
}

std::int64_t Parser::memoryStringAsMiB(std::string_view text) {
  const double mebibytes = std::trunc(Measurement::parse(text).valueIn(InformationUnit::mebibytes));
  // The range is tested before the cast because converting a double that does not fit is undefined
  // behaviour. The negated form also catches NaN, which compares false with everything.
  if (!(mebibytes < signed64Limit)) throw memoryOverflow(text);
  return static_cast<std::int64_t>(mebibytes);
}

std::uint64_t Parser::memoryStringAsBytes(std::string_view text) {
  const double bytes = std::trunc(Measurement::parse(text).valueIn(InformationUnit::bytes));
  if (!(bytes < unsigned64Limit)) throw memoryOverflow(text);
  return static_cast<std::uint64_t>(bytes);
}

ContainerResource::ContainerConfiguration::Resources Parser::resources(
    std::optional<std::int64_t> cpus, const std::optional<std::string>& memory, std::int64_t defaultCPUs,
    const ContainerPersistence::MemorySize& defaultMemory) {
  // The amount is held in whole mebibytes first, so "1536k" ends up as 1 MiB, or 1048576 bytes,
  // and not as 1572864.
  std::uint64_t mebibytes = 0;
  if (memory) {
    mebibytes = static_cast<std::uint64_t>(memoryStringAsMiB(*memory));
  } else {
    // The default is cut to whole mebibytes and range-checked in the same way as a given value.
    const double value = std::trunc(defaultMemory.measurement().valueIn(InformationUnit::mebibytes));
    if (!(value < signed64Limit)) throw memoryOverflow(defaultMemory.description());
    mebibytes = static_cast<std::uint64_t>(value);
  }
  // Guards the multiplication below: the largest count that passes is 17592186044415, and one more
  // would wrap to 0 bytes.
  if (mebibytes > UINT64_MAX / bytesPerMiB)
    throw memoryOverflow(memory ? *memory : defaultMemory.description());
  ContainerResource::ContainerConfiguration::Resources resources;
  resources.cpus = cpus.value_or(defaultCPUs);
  resources.memoryInBytes = mebibytes * bytesPerMiB;
  resources.storage = std::nullopt;
  resources.cpuOverhead = 1;
  return resources;
}

// A non-empty user text wins and makes uid and gid irrelevant. Without a uid the default user
// stays, and a gid alone is added as a supplementary group. A uid with a gid gives a numeric pair,
// while a uid alone is passed on as text, such as "1000", with no group chosen here.
Parser::UserAndGroups Parser::user(const std::optional<std::string>& user, std::optional<std::uint32_t> uid,
                                   std::optional<std::uint32_t> gid, const User& defaultUser) {
  if (user && !user->empty()) return {User::raw(*user), {}};
  if (!uid) return {defaultUser, gid ? std::vector<std::uint32_t>{*gid} : std::vector<std::uint32_t>{}};
  if (gid) return {User::id(*uid, *gid), {}};
  return {User::raw(std::to_string(*uid)), {}};
}

std::map<std::string, std::string> Parser::labels(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> result;
  for (const std::string& entry : entries) {
    if (entry.empty()) throw invalidArgument("label cannot be an empty string");
    // Empty pieces are dropped, so "a" and "a=" both give one piece and an empty value. "a=b=c"
    // gives three pieces and is refused. A later entry with the same key replaces the earlier one.
    const std::vector<std::string_view> pieces = detail::split(entry, '=', 2);
    if (pieces.size() == 1) {
      result[std::string(pieces[0])] = "";
    } else if (pieces.size() == 2) {
      result[std::string(pieces[0])] = std::string(pieces[1]);
    } else {
      throw invalidArgument("invalid label format " + entry);
    }
  }
  return result;
}

const std::map<std::string, std::string>& Parser::ulimitNameToRlimit() {
  // The map is ordered by name, which is why the list of valid types in the error of rlimit comes
  // out alphabetical.
  static const std::map<std::string, std::string> table = {
      {"core", "RLIMIT_CORE"},         {"cpu", "RLIMIT_CPU"},
      {"data", "RLIMIT_DATA"},         {"fsize", "RLIMIT_FSIZE"},
      {"locks", "RLIMIT_LOCKS"},       {"memlock", "RLIMIT_MEMLOCK"},
      {"msgqueue", "RLIMIT_MSGQUEUE"}, {"nice", "RLIMIT_NICE"},
      {"nofile", "RLIMIT_NOFILE"},     {"nproc", "RLIMIT_NPROC"},
      {"rss", "RLIMIT_RSS"},           {"rtprio", "RLIMIT_RTPRIO"},
      {"rttime", "RLIMIT_RTTIME"},     {"sigpending", "RLIMIT_SIGPENDING"},
      {"stack", "RLIMIT_STACK"},
  };
  return table;
}

// "nofile=1024:2048" gives RLIMIT_NOFILE with soft 1024 and hard 2048; "nofile=1024" uses 1024 for
// both. Only the first ":" splits, so in "nofile=1:2:3" the hard value is "2:3", which
// parseRlimitValue refuses.
Parser::Rlimit Parser::rlimit(std::string_view text) {
  const std::string formatMessage =
      "invalid ulimit format '" + std::string(text) + "': expected <type>=<soft>[:<hard>]";
  const std::vector<std::string_view> parts = detail::split(text, '=', 1);
  if (parts.size() != 2) throw invalidArgument(formatMessage);
  const std::string type = detail::asciiLowercased(parts[0]);
  const auto& table = ulimitNameToRlimit();
  const auto limit = table.find(type);
  if (limit == table.end()) {
    std::string names;
    for (const auto& [name, unused] : table) names += (names.empty() ? "" : ", ") + name;
    throw invalidArgument("unsupported ulimit type '" + type + "': valid types are " + names);
  }
  const std::vector<std::string_view> values = detail::split(parts[1], ':', 1);
  // A value of colons only, as in "nofile=:", leaves no pieces, and values[0] below needs one.
  if (values.empty()) throw invalidArgument(formatMessage);
  const std::uint64_t soft = parseRlimitValue(values[0], type);
  const std::uint64_t hard = values.size() == 2 ? parseRlimitValue(values[1], type) : soft;
  if (hard < soft)
    throw invalidArgument("ulimit '" + type + "' soft limit (" + std::to_string(soft) +
                          ") cannot exceed hard limit (" + std::to_string(hard) + ")");
  return Rlimit(limit->second, soft, hard);
}

std::vector<Parser::Rlimit> Parser::rlimits(const std::vector<std::string>& entries) {
  std::vector<Rlimit> result;
  std::set<std::string> seen;
  for (const std::string& entry : entries) {
    Rlimit limit = rlimit(entry);
    // Compares the parsed limit and not the entry text, so "NOFILE=1" and "nofile=2" collide
    // although they are spelled differently.
    if (!seen.insert(limit.limit()).second)
      throw invalidArgument("duplicate ulimit type: " + entry.substr(0, entry.find('=')));
    result.push_back(std::move(limit));
  }
  return result;
}

Parser::Capabilities Parser::capabilities(const std::vector<std::string>& capAdd,
                                          const std::vector<std::string>& capDrop) {
  // Gives every name one spelling: "net_admin" and "cap_net_admin" both become "CAP_NET_ADMIN",
  // and "all" becomes "ALL" without a prefix or a name check. Order and duplicates are kept.
  auto normalised = [](const std::vector<std::string>& entries) {
    std::vector<std::string> result;
    for (const std::string& entry : entries) {
      std::string name = detail::asciiUppercased(entry);
      if (name != "ALL") {
        static_cast<void>(VantrelOS::CapabilityName(name));  // refuses an unknown name with its own error
        if (name.rfind("CAP_", 0) != 0) name = "CAP_" + name;
      }
      result.push_back(std::move(name));
    }
    return result;
  };
  return {normalised(capAdd), normalised(capDrop)};
}

std::optional<std::vector<std::string>> Parser::maskedPaths(const std::vector<std::string>& entries) {
  return pathOverrides(entries, Vantrel::LinuxContainer::defaultMaskedPaths(), "masked-path");
}

std::optional<std::vector<std::string>> Parser::readonlyPaths(const std::vector<std::string>& entries) {
  return pathOverrides(entries, Vantrel::LinuxContainer::defaultReadonlyPaths(), "read-only-path");
}

std::optional<bool> Parser::parseBool(std::string_view text) {
  return ContainerPersistence::Parsers::parseBool(text);
}

// Throws on the first part that cannot be resolved, so the caller gets either a complete
// configuration or none.
ProcessConfiguration Parser::process(const std::vector<std::string>& arguments,
                                     const Flags::Process& processFlags,
                                     const Flags::Management& managementFlags,
                                     const std::optional<VantrelOCI::ImageConfig>& config) {
  const std::vector<std::string> imageEnv = config && config->env ? *config->env : std::vector<std::string>{};
  std::vector<std::string> environment = allEnv(imageEnv, processFlags.envFile, processFlags.env);

  std::string workingDirectory = "/";
  if (processFlags.cwd) {
    workingDirectory = *processFlags.cwd;
  } else if (config && config->workingDir) {
    workingDirectory = *config->workingDir;
  }

  std::vector<std::string> commandLine;
  // An empty entrypoint option counts as not given, so the image's entrypoint is still used.
  const bool entrypointFromOption = managementFlags.entrypoint && !managementFlags.entrypoint->empty();
  if (entrypointFromOption) {
    commandLine.push_back(*managementFlags.entrypoint);
  } else if (config && config->entrypoint && !config->entrypoint->empty()) {
    commandLine = *config->entrypoint;
  }
  // Arguments replace the image's cmd and follow whichever entrypoint was chosen. With the image
  // entrypoint "/init" and cmd "serve", no arguments run "/init serve" and the argument "sh" runs
  // "/init sh". The entrypoint option "/bin/ls" runs alone, because the image's cmd is not
  // appended to a different entrypoint.
  if (!arguments.empty()) {
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
  } else if (config && config->cmd && !config->cmd->empty() && !entrypointFromOption) {
    commandLine.insert(commandLine.end(), config->cmd->begin(), config->cmd->end());
  }
  // The front() and erase() calls below need at least one element.
  if (commandLine.empty()) throw invalidArgument("command/entrypoint not specified for container process");

  // Without a user in the image config the process falls back to uid 0 and gid 0.
  const User defaultUser = config && config->user ? User::raw(*config->user) : User::id(0, 0);
  UserAndGroups userAndGroups = user(processFlags.user, processFlags.uid, processFlags.gid, defaultUser);
  std::vector<Rlimit> limits = rlimits(processFlags.ulimits);

  // Copied before the erase, which shifts the remaining words forward so that they become the
  // arguments alone.
  const std::string executable = commandLine.front();
  commandLine.erase(commandLine.begin());
  return ProcessConfiguration(executable, std::move(commandLine), std::move(environment), workingDirectory,
                              processFlags.tty, std::move(userAndGroups.user),
                              std::move(userAndGroups.groups), std::move(limits));
}

}  // namespace ContainerAPIClient
