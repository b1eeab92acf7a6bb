/*
 * Keeps address redirections in pf-style text files and turns them into an nftables ruleset.
 * createRedirectRule and removeRedirectRule edit the anchor file, and hook it into or out of the
 * main configuration as the first rule arrives or the last content goes. Those edits touch only
 * files: reinitialize renders both files with renderRuleset, has nft check the result, and then
 * loads it. The text from redirectRule is the link between the steps, as it is matched whole for
 * removal and parsed again by parseRule.
 */
#include "Services/ContainerAPIService/Client/DNSDomains/PacketFilter.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "ContainerPlugin/Roots.h"
#include "Services/ContainerAPIService/Client/DNSDomains/HostFiles.h"
#include "Services/ContainerAPIService/Client/Parsers/ParserSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/TextPieces.h"
#include "VantrelOS/Path.h"
#include "VantrelOS/WholeFile.h"

namespace ContainerAPIClient {

namespace fs = std::filesystem;
using DNSServer::DNSName;
using VantrelExtras::IPAddress;

namespace {

// The hook keywords in the order their lines go into the configuration,
// then the load line's: a new line goes above the first line of its own
// keyword or of a later one.
constexpr std::array<std::string_view, 6> hookKeywords = {"scrub-anchor",    "nat-anchor", "rdr-anchor",
                                                          "dummynet-anchor", "anchor",     "load anchor"};
// Covers the hook lines only. The sixth entry, "load anchor", serves just as a landmark when a
// place for a hook line is sought.
constexpr std::size_t anchorKeywordCount = 5;

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::string anchorLine(std::string_view keyword) {
  return std::string(keyword) + " " + quoted(std::string(PacketFilter::anchor));
}

// Lines are the same when they are equal apart from blanks around them.
bool sameLine(std::string_view line, std::string_view wanted) {
  // Only the line from the file is trimmed, so the wanted text must itself have no blanks around
  // it.
  return VantrelExtras::trimmed(line, " \t") == wanted;
}

bool containsLine(const std::vector<std::string>& lines, std::string_view wanted) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return sameLine(line, wanted); });
}

std::vector<std::string> linesOf(const fs::path& file) {
  // A missing file reads as one empty line, so the result is never an empty vector and
  // insertBeforeLast has an element to insert before.
  return detail::splitLines(fs::exists(file) ? VantrelOS::readWholeFile(file) : std::string());
}

// The last element is normally the empty text after the final line feed, so the new line lands at
// the end of the file: {"a", ""} with "b" becomes {"a", "b", ""}, written as "a\nb\n". The vector
// must not be empty.
void insertBeforeLast(std::vector<std::string>& lines, std::string line) {
  lines.insert(lines.end() - 1, std::move(line));
}

void writeConfiguration(const fs::path& file, const std::vector<std::string>& lines) {
  try {
    detail::writeTextAtomically(file, detail::joinLines(lines));
  } catch (const std::exception&) {
    throw VantrelError(VantrelError::Code::invalidState, "failed to write " + quoted(file.string()),
                       std::current_exception());
  }
}

VantrelError invalidConfiguration(const fs::path& configPath) {
  return VantrelError(VantrelError::Code::internalError, "invalid pf config " + quoted(configPath.string()));
}

struct Redirect {
  IPAddress from;
  IPAddress to;
  std::optional<std::string> domain;
};

// One rule line of the anchor file; none for a line that is not a rule this
// code writes (or whose addresses do not go together).
std::optional<Redirect> parseRule(std::string_view line) {
  // Reads the form redirectRule writes, with the comment optional. A change to either format has
  // to be made in both places, or rendering will reject the rules.
  static const RE2 rule(R"(rdr (inet6?) from any to (\S+) -> (\S+)(?:\s+#\s*(.*))?)");
  static const RE2 domainText(R"([A-Za-z0-9._-]{1,253})");
  std::string family, from, to, comment;
  if (!RE2::FullMatch(line, rule, &family, &from, &to, &comment)) return std::nullopt;
  try {
    Redirect redirect{IPAddress(from), IPAddress(to), std::nullopt};
    const bool v6 = family == "inet6";
    // The family word must agree with both addresses, so a rule that mixes IPv4 and IPv6 is
    // refused.
    if (redirect.from.isV6() != v6 || redirect.to.isV6() != v6) return std::nullopt;
    // The domain ends up between quotes in the nft rule, so only plain name characters are let
    // through. Other comment text, or none, drops the domain but keeps the redirection.
    if (RE2::FullMatch(comment, domainText)) redirect.domain = comment;
    return redirect;
  } catch (...) {
    return std::nullopt;
  }
}

// An IPv4 redirection from A to B for example.test becomes: ip daddr A dnat ip to B comment
// "example.test".
std::string nftRule(const Redirect& redirect) {
  const std::string family = redirect.from.isV6() ? "ip6" : "ip";
  std::string rule = family + " daddr " + redirect.from.description() + " dnat " + family + " to " +
                     redirect.to.description();
  if (redirect.domain) rule += " comment " + quoted(*redirect.domain);
  return rule;
}

}  // namespace

fs::path PacketFilter::defaultConfigPath() {
  if (auto configured = setting("NARVO_PF_CONF")) return *configured;
  return ContainerPlugin::ApplicationRoot::path() / "pf" / "pf.conf";
}

fs::path PacketFilter::defaultAnchorsPath() {
  if (auto configured = setting("NARVO_PF_ANCHORS")) return *configured;
  return ContainerPlugin::ApplicationRoot::path() / "pf" / "pf.anchors";
}

std::string PacketFilter::nftProgram() {
  if (auto configured = setting("NARVO_NFT")) return *configured;
  // The setting wins, then a search of the path, then the fixed location, which is returned
  // without checking that it exists.
  return VantrelOS::Path::lookPath("nft").value_or("/usr/sbin/nft").string();
}

fs::path PacketFilter::renderedRulesetFile() const {
  // Placed beside the configuration with a suffix added, so "pf.conf" gives "pf.conf.nft".
  return configPath_.parent_path() / (configPath_.filename().string() + ".nft");
}

// removeAnchorFromConfig finds this line by its text, so the anchor file's path must be the same
// then as when the line was added.
std::string PacketFilter::loadLine() const {
  return "load anchor " + quoted(std::string(anchor)) + " from " + quoted(anchorFile().string());
}

std::string PacketFilter::redirectRule(const IPAddress& from, const IPAddress& to, const DNSName& domain) {
  return "rdr " + std::string(from.isV6() ? "inet6" : "inet") + " from any to " + from.description() +
         " -> " + to.description() + " # " + domain.pqdn();
}

void PacketFilter::createRedirectRule(const IPAddress& from, const IPAddress& to, const DNSName& domain) {
  const auto rule = redirectRule(from, to, domain);
  const auto file = anchorFile();
  std::vector<std::string> lines;
  if (fs::exists(file)) {
    lines = detail::splitLines(VantrelOS::readWholeFile(file));
  } else {
    // An existing anchor file is taken to mean that the configuration already has its lines. The
    // configuration is changed first, so if that throws, no anchor file appears and the next call
    // tries again.
    addAnchorToConfig();
    lines = {""};
  }
  // Repeating a call adds no second copy of the rule.
  if (!containsLine(lines, rule)) insertBeforeLast(lines, rule);
  detail::writeTextAtomically(file, detail::joinLines(lines));
}

void PacketFilter::removeRedirectRule(const IPAddress& from, const IPAddress& to, const DNSName& domain) {
  const auto rule = redirectRule(from, to, domain);
  const auto file = anchorFile();
  if (!fs::exists(file)) return;
  auto lines = detail::splitLines(VantrelOS::readWholeFile(file));
  std::erase_if(lines, [&](const auto& line) { return sameLine(line, rule); });
  // True only when the file would be completely empty. A remaining rule, comment or extra blank
  // line keeps the file and its hooks.
  if (lines == std::vector<std::string>{""}) {
    fs::remove(file);
    removeAnchorFromConfig();
    return;
  }
  detail::writeTextAtomically(file, detail::joinLines(lines));
}

void PacketFilter::addAnchorToConfig() const {
  const auto asRead = linesOf(configPath_);
  auto lines = asRead;
  for (std::size_t k = 0; k < anchorKeywordCount; ++k) {
    const auto line = anchorLine(hookKeywords[k]);
    // Presence is judged on the lines as read, while insertions go into the working copy, so
    // existing lines are not doubled.
    if (containsLine(asRead, line)) continue;
    // Searches for the first line that starts with this keyword or a later one. With only a
    // nat-anchor line present, the scrub-anchor line goes above it and the rdr-anchor line is
    // added at the end. In an empty file nothing matches, and the five lines simply follow in
    // array order.
    const auto place = std::find_if(lines.begin(), lines.end(), [&](const std::string& existing) {
      return std::any_of(hookKeywords.begin() + static_cast<std::ptrdiff_t>(k), hookKeywords.end(),
                         [&](std::string_view keyword) { return existing.starts_with(keyword); });
    });
    if (place != lines.end()) {
      lines.insert(place, line);
    } else {
      insertBeforeLast(lines, line);
    }
  }
  // Comes after the loop so that in a fresh file the load line stands below the hooks.
  if (!containsLine(asRead, loadLine())) insertBeforeLast(lines, loadLine());
  writeConfiguration(configPath_, lines);
}

void PacketFilter::removeAnchorFromConfig() const {
  if (!fs::exists(configPath_)) return;
  std::vector<std::string> ours;
  for (std::size_t k = 0; k < anchorKeywordCount; ++k) ours.push_back(anchorLine(hookKeywords[k]));
  ours.push_back(loadLine());
  auto lines = detail::splitLines(VantrelOS::readWholeFile(configPath_));
  std::erase_if(lines, [&](const std::string& line) {
    // Only whole lines equal to ours are dropped; hooks and load lines of other anchors stay, and
    // the configuration file is kept even if nothing else remains.
    return std::find(ours.begin(), ours.end(), VantrelExtras::trimmed(line, " \t")) != ours.end();
  });
  writeConfiguration(configPath_, lines);
}

std::string PacketFilter::renderRuleset() const {
  const std::string table = std::string(tableFamily) + " " + std::string(tableName);
  // Declaring the table first makes the deletion valid when there is none;
  // the file loads as one transaction, so no moment is without the rules.
  std::string ruleset = "table " + table + "\ndelete table " + table + "\n";

  // The anchor's rules count once the configuration loads the anchor file
  // and hooks its redirections in.
  const auto configuration = linesOf(configPath_);
  static const RE2 load(R"re(load anchor "com\.veduv\.container" from "([^"]+)")re");
  std::optional<std::string> anchorPath;
  for (const auto& line : configuration) {
    std::string path;
    // When several lines load the anchor, the last one decides.
    if (RE2::FullMatch(VantrelExtras::trimmed(line, " \t"), load, &path)) anchorPath = path;
  }
  // What is returned here only clears the table, so loading it takes earlier redirections out of
  // force.
  if (!anchorPath || !containsLine(configuration, anchorLine("rdr-anchor"))) return ruleset;

  std::vector<Redirect> redirects;
  try {
    for (const auto& line : detail::splitLines(VantrelOS::readWholeFile(*anchorPath))) {
      const auto text = VantrelExtras::trimmed(line, " \t");
      if (text.empty() || text.starts_with("#")) continue;
      auto redirect = parseRule(text);
      // One line that cannot be understood rejects the whole configuration, so a redirection is
      // never left out silently.
      if (!redirect) throw invalidConfiguration(configPath_);
      redirects.push_back(std::move(*redirect));
    }
  } catch (const std::system_error&) {
    throw invalidConfiguration(configPath_);
  }
  if (redirects.empty()) return ruleset;

  ruleset += "table " + table + " {\n";
  ruleset += "\tchain output {\n";
  // The output hook sees packets this host sends itself, not forwarded ones. Packets that match no
  // rule pass unchanged under the accept policy.
  ruleset += "\t\ttype nat hook output priority -100; policy accept;\n";
  for (const auto& redirect : redirects) ruleset += "\t\t" + nftRule(redirect) + "\n";
  ruleset += "\t}\n}\n";
  return ruleset;
}

void PacketFilter::reinitialize() const {
  const auto ruleset = renderRuleset();
  const auto file = renderedRulesetFile();
  // Written before the check because nft reads the ruleset from this file, and both runs must see
  // the same text.
  detail::writeTextAtomically(file, ruleset);
  const auto nft = nftProgram();

  std::int32_t status = 0;
  try {
    // With -c nft only checks the file and changes nothing, so a bad ruleset is reported while the
    // rules in force stay as they are.
    status = detail::runQuietly(nft, {"-c", "-f", file.string()});
  } catch (const std::exception& error) {
    throw VantrelError(VantrelError::Code::internalError,
                       "nft rule check exec failed: " + quoted(error.what()));
  }
  if (status != 0) throw invalidConfiguration(configPath_);

  try {
    status = detail::runQuietly(nft, {"-f", file.string()});
  } catch (const std::exception& error) {
    throw VantrelError(VantrelError::Code::internalError, "nft reload exec failed: " + quoted(error.what()));
  }
  // The check has passed by now, so a failure here concerns applying the rules; it is reported as
  // invalidState, apart from the internalError used for a rejected configuration.
  if (status != 0)
    throw VantrelError(VantrelError::Code::invalidState,
                       "nft -f " + quoted(file.string()) + " failed with status " + std::to_string(status));
}

}  // namespace ContainerAPIClient
