/*
 * Keeps one small resolver file per DNS domain in a directory and reads the same files back to
 * list or delete domains. The files are the only record: nothing is cached, so each call sees what
 * is on disk at that moment. fileFor maps a domain to its path for both createDomain and
 * deleteDomain, while listDomains trusts the "domain" line inside a file over its name. Changing
 * files does not by itself affect the running resolver; reinitialize has to be called afterwards.
 */
#include "Services/ContainerAPIService/Client/DNSDomains/HostDNSResolver.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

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

constexpr int defaultPort = 2053;
constexpr int localhostPort = 1053;

// A variable set to the empty string counts as unset. The value is copied, because the storage
// getenv points to may change with a later change to the environment.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Keeps the file directly inside the resolver directory: a slash would lead into another
// directory, and a NUL would cut the name short in system calls.
bool isSinglePathComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

VantrelError invalidFilename(const std::string& name) {
  return VantrelError(VantrelError::Code::invalidState, "invalid resolver filename " + name);
}

// The options line for the address: the pattern with its group replaced.
std::string localhostOptionsLine(const IPAddress& address) {
  std::string line(HostDNSResolver::localhostOptionsRegex);
  static const RE2 group(R"(\((.*?)\))");
  std::string rewrite;
  for (char c : address.description()) {
    // RE2 reads a backslash in a rewrite string as the start of a group reference, so a literal
    // one has to be doubled.
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  RE2::Replace(&line, group, rewrite);
  return line;
}

// The address of the first options line, of either family; none when there
// is no such line or it names no address.
std::optional<IPAddress> localhostAddress(const std::string& text) {
  // Accepts any run of non-blanks rather than the dotted digits of the written template, so an
  // IPv6 address is read back too; IPAddress then decides whether it is valid.
  static const RE2 optionsLine(R"(options localhost:(\S+))");
  std::string address;
  if (!RE2::PartialMatch(text, optionsLine, &address)) return std::nullopt;
  try {
    return IPAddress(address);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

fs::path HostDNSResolver::defaultConfigPath() {
  if (auto configured = setting("NARVO_RESOLVER_DIR")) return *configured;
  return ContainerPlugin::ApplicationRoot::path() / "resolver";
}

fs::path HostDNSResolver::fileFor(const DNSName& name, std::string& domain) const {
  // The domain is handed back through the reference so that callers use the same spelling in file
  // text and messages as in the file name: "example.test" gives "vantrel.example.test".
  domain = name.pqdn();
  const std::string fileName = std::string(vantrelPrefix) + domain;
  if (!isSinglePathComponent(fileName)) throw invalidFilename(fileName);
  return configPath_ / fileName;
}

void HostDNSResolver::createDomain(const DNSName& name, const std::optional<IPAddress>& localhost) {
  std::string domain;
  const auto file = fileFor(name, domain);

  std::error_code error;
  // The overload with an error code does not throw for a missing directory, which is the ordinary
  // first-use case. Links are followed, so a link to a directory is accepted.
  const auto status = fs::status(configPath_, error);
  if (!fs::exists(status)) {
    fs::create_directories(configPath_);
  } else if (!fs::is_directory(status)) {
    throw VantrelError(VantrelError::Code::invalidState,
                       "expected " + configPath_.string() + " to be a directory, but found a file");
  }
  // Links are not followed here, so even a dangling link counts as an existing domain and is not
  // replaced.
  if (fs::exists(fs::symlink_status(file)))
    throw VantrelError(VantrelError::Code::exists, "domain " + domain + " already exists");

  std::string text = "domain " + domain + "\n" + "search " + domain + "\n" + "nameserver 127.0.0.1\n" +
                     "port " + std::to_string(localhost ? localhostPort : defaultPort) + "\n";
  if (localhost) text += localhostOptionsLine(*localhost);
  detail::writeTextAtomically(file, text);
}

std::optional<IPAddress> HostDNSResolver::deleteDomain(const DNSName& name) {
  std::string domain;
  const auto file = fileFor(name, domain);
  if (!fs::exists(fs::symlink_status(file)))
    throw VantrelError(VantrelError::Code::notFound,
                       "domain " + domain + " at " + file.string() + " not found");
  // The address has to be read before the file goes, as nothing else records it. If reading
  // throws, the file is still in place.
  const auto address = localhostAddress(VantrelOS::readWholeFile(file));
  std::error_code error;
  // remove returns false without an error when the file has vanished since the check above, so
  // both results are tested.
  if (!fs::remove(file, error) || error)
    throw VantrelError(VantrelError::Code::invalidState, "cannot delete domain (try sudo?)");
  return address;
}

std::vector<DNSName> HostDNSResolver::listDomains() const {
  std::vector<std::string> names;
  std::error_code error;
  // Directory errors end the loop instead of throwing: a missing directory gives an empty list,
  // and a later failure keeps the names found so far.
  for (fs::directory_iterator it(configPath_, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(vantrelPrefix)) names.push_back(name);
  }

  std::vector<DNSName> domains;
  for (const auto& name : names) {
    if (!isSinglePathComponent(name)) continue;
    try {
      if (auto domain = getDomainFromResolver(configPath_ / name)) domains.push_back(std::move(*domain));
    } catch (...) {
      // An unreadable file declares nothing.
    }
  }
  // Directory order is unspecified, so sorting gives callers a stable result.
  std::stable_sort(domains.begin(), domains.end(),
                   [](const DNSName& a, const DNSName& b) { return a.pqdn() < b.pqdn(); });
  return domains;
}

std::optional<DNSName> HostDNSResolver::getDomainFromResolver(const fs::path& path) {
  for (const auto& line : detail::splitLines(VantrelOS::readWholeFile(path))) {
    const auto words = detail::splitWords(VantrelExtras::trimmed(line, " \t"));
    // Only a line of exactly two words counts, so "domain a b" is passed over. The first one that
    // fits decides: if its name is invalid, the search stops with none.
    if (words.size() != 2 || words[0] != "domain") continue;
    try {
      return DNSName(words[1]);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string> HostDNSResolver::reloadCommand() {
  // Splitting is by white space alone, with no quoting, so a single argument cannot contain a
  // blank.
  if (auto configured = setting("NARVO_RESOLVER_RELOAD_COMMAND")) return detail::splitWords(*configured);
  return {};
}

void HostDNSResolver::reinitialize() {
  const auto words = reloadCommand();
  if (words.empty()) return;
  // A program that is not found on the path is still passed on as written, so that the launch
  // itself reports the error. The empty check above is what makes front() and begin() + 1 valid.
  const auto program = VantrelOS::Path::lookPath(words.front()).value_or(words.front());
  const auto status = detail::runQuietly(program.string(), {words.begin() + 1, words.end()});
  if (status != 0)
    throw VantrelError(VantrelError::Code::internalError,
                       "resolver reload failed with status " + std::to_string(status));
}

}  // namespace ContainerAPIClient
