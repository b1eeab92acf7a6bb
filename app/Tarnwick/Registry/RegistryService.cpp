#include "Tarnwick/Registry/RegistryService.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "Services/ContainerAPIService/Client/Constants.h"
#include "Tarnwick/Backend/CLIError.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/Authentication.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Client/URLComponents.h"
#include "VantrelOCI/Reference.h"
#include "VantrelOS/Keychain/KeychainQuery.h"

namespace RegistryService {

namespace {

using Keychain = VantrelOS::KeychainQuery;

const std::string securityDomain{ContainerAPIClient::Constants::keychainID};

// The registry's answers from 500 up are asked again, three times, 0.3 s apart.
VantrelOCI::RetryOptions loginRetries() {
  return {
      .maxRetries = 3,
      .retryInterval = 300'000'000,
      .shouldRetry = [](const VantrelOCI::HttpResponse& response) { return response.statusCode() >= 500; }};
}

constexpr std::int64_t responseBufferSize = 4 * 1024 * 1024;

// The blank code point that ends at `end` (exclusive), or none.
bool blankBefore(const std::string& text, std::int32_t end, std::int32_t& start) {
  start = end;
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, start, c);
  return c >= 0 && u_isblank(c);
}

// What a failed keychain add reports: the keychain's status when it gave one,
// else what kept the item from being stored.
std::string addFailure(const Keychain::Error& error) {
  if (error.value() == Keychain::Error::Case::unhandledError) return std::to_string(error.status());
  return error.description();
}

}  // namespace

std::string normalizedHost(const std::string& server) {
  const auto length = static_cast<std::int32_t>(server.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(server.data()), next, length, c);
    if (c < 0 || !u_isblank(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  for (std::int32_t start = 0; end > begin && blankBefore(server, end, start);) end = start;
  return VantrelOCI::Reference::resolveDomain(server.substr(begin, end - begin));
}

std::vector<Tarnwick::RegistryLoginRecord> listLogins() {
  std::vector<VantrelOS::RegistryInfo> items;
  try {
    items = Keychain().list(securityDomain, std::nullopt);
  } catch (...) {
    return {};
  }
  std::vector<Tarnwick::RegistryLoginRecord> records;
  records.reserve(items.size());
  for (const auto& item : items) records.push_back({item.hostname, item.username, item.modifiedDate()});
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.hostname < b.hostname; });
  return records;
}

void login(const std::string& server, const std::string& username, const std::string& password) {
  const std::string host = normalizedHost(server);
  const std::string command = "registry login " + host;
  try {
    // A registry named with its port ("127.0.0.1:5000") is asked at that port.
    std::string address = host;
    std::optional<int> port;
    if (const auto url = VantrelOCI::URLComponents::parse("https://" + host);
        url && url->host && !url->host->empty()) {
      address = *url->host;
      port = url->port;
    }
    const VantrelOCI::RegistryClient client(
        address, "https", port, std::make_shared<VantrelOCI::BasicAuthentication>(username, password),
        std::nullopt, loginRetries(), responseBufferSize);
    client.ping();
  } catch (...) {
    throw CLIError(command, "authentication failed: " + describeError(std::current_exception()));
  }
  try {
    saveTrustingPlatform(host, username, password);
  } catch (const CLIError& error) {
    throw CLIError(command, "credentials verified but keychain save failed: " + error.localizedDescription());
  }
}

void saveTrustingPlatform(const std::string& hostname, const std::string& username,
                          const std::string& password) {
  // The Secret Service replaces the item in one step: the new one is stored
  // before the old one goes, so a failed save never loses a working login.
  // Any program of the user's session may read the item, the platform's
  // tools included, so no access list is needed.
  try {
    Keychain().save(securityDomain, std::nullopt, hostname, username, password);
  } catch (const Keychain::Error& error) {
    throw CLIError("registry login " + hostname, "SecItemAdd failed: " + addFailure(error));
  }
}

void logout(const std::string& server) {
  const std::string host = normalizedHost(server);
  try {
    Keychain().deleteItem(securityDomain, std::nullopt, host);
  } catch (const Keychain::Error& error) {
    throw CLIError("registry logout " + host, error.description());
  } catch (const std::exception& error) {
    throw CLIError("registry logout " + host, error.what());
  }
}

}  // namespace RegistryService
