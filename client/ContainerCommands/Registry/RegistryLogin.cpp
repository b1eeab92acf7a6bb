// `registry login`: checks a user name and password against the registry
// and keeps them in the keychain under the registry's login host.
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "ContainerCommands/Registry/RegistryCommands.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Services/ContainerAPIService/Client/Constants.h"
#include "Services/ContainerAPIService/Client/RequestScheme.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/KeychainHelper.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Client/URLComponents.h"
#include "VantrelOS/FileHandle.h"

namespace ContainerCommands {

using Code = VantrelError::Code;

namespace {

// A password is short; standard input that goes on past this is no password.
constexpr std::size_t passwordInputLimit = 1024 * 1024;

// ICU replaces ill-formed UTF-8 with U+FFFD, so the result is valid UTF-8 whatever was typed. The
// cast to 32 bits holds because the caller stops at 1 MiB.
std::string utf8Replacing(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(reinterpret_cast<const char*>(bytes.data()), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(text);
  return text;
}

// Standard input to its end, as typed but for one final line break: blanks
// at either end belong to the password.
std::string passwordFromStandardInput() {
  const VantrelOS::FileHandle input(STDIN_FILENO, false);
  std::vector<std::uint8_t> bytes;
  for (;;) {
    const auto chunk = input.read(4096);
    if (chunk.empty()) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    // Checked after each chunk, so endless input ends in an error soon after 1 MiB instead of
    // filling memory.
    if (bytes.size() > passwordInputLimit)
      throw VantrelError(Code::invalidArgument, "password from stdin is longer than 1 MiB");
  }
  if (bytes.empty()) throw VantrelError(Code::invalidArgument, "failed to read password from stdin");
  std::string password = utf8Replacing(bytes);
  // The line feed must go first to uncover a carriage return: "secret\r\n" becomes "secret", while
  // "secret\n\n" keeps one line feed.
  if (password.ends_with('\n')) password.pop_back();
  if (password.ends_with('\r')) password.pop_back();
  return password;
}

// Only server-side failures are tried again: a 503 is repeated, while a 401 for a wrong password
// is not.
VantrelOCI::RetryOptions loginRetries() {
  return {
      .maxRetries = 10,
      .retryInterval = 300'000'000,
      .shouldRetry = [](const VantrelOCI::HttpResponse& response) { return response.statusCode() >= 500; }};
}

}  // namespace

// Gathers the credentials, tries them against the registry and stores them last. Options left out
// are asked for at the terminal, user name before password.
void Application::RegistryLogin::run() {
  (void)loadContainerSystemConfig();
  std::string user = username;
  std::string password;
  if (passwordStdin) {
    // Checked before standard input is read, so a missing user name fails at once without
    // consuming the password.
    if (user.empty())
      throw VantrelError(Code::invalidArgument, "must provide --username with --password-stdin");
    password = passwordFromStandardInput();
  }

  const VantrelOCI::KeychainHelper keychain(std::string(ContainerAPIClient::Constants::keychainID),
                                            std::nullopt);
  if (user.empty()) user = VantrelOCI::KeychainHelper::userPrompt(server);
  if (password.empty()) {
    password = VantrelOCI::KeychainHelper::passwordPrompt();
    // Ends the prompt's line; the flush makes that show before the network work begins.
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }

  // The key of the login, the same for look-ups by the images service.
  const std::string host = VantrelOCI::registryLoginHost(server);
  const ContainerAPIClient::RequestScheme scheme(registry.scheme);
  if (host.empty()) throw VantrelError(Code::invalidArgument, "host cannot be empty");
  const std::string urlText = std::string(scheme.rawValue()) + "://" + host;
  // Splits the host text into the parts the client wants: "localhost:5000" gives host "localhost"
  // and port 5000. The checks below must come before url->host is dereferenced.
  const auto url = VantrelOCI::URLComponents::parse(urlText);
  if (!url) throw VantrelError(Code::invalidArgument, "cannot convert " + urlText + " to URL");
  if (!url->host || url->host->empty()) throw VantrelError(Code::invalidArgument, "invalid host " + host);

  const VantrelOCI::RegistryClient client(*url->host, std::string(scheme.rawValue()), url->port,
                                          std::make_shared<VantrelOCI::BasicAuthentication>(user, password),
                                          std::nullopt, loginRetries(), 4 * 1024 * 1024);
  // Must stay ahead of save(): when it throws, nothing is stored and an earlier login is left as
  // it was.
  client.ping();
  try {
    // Stored under `host`, with any port still in it, not under the parsed url->host the client
    // was given.
    keychain.save(host, user, password);
  } catch (const VantrelOS::KeychainQuery::Error& error) {
    // Only the absent service is reworded for the user; other keychain errors go on unchanged.
    if (error.value() != VantrelOS::KeychainQuery::Error::Case::serviceNotAvailable) throw;
    throw VantrelError(Code::invalidState, "cannot keep the login for " + host +
                                               ": the Secret Service is not available (" + error.detail() +
                                               ")");
  }
  log().info("Login succeeded");
}

}  // namespace ContainerCommands
