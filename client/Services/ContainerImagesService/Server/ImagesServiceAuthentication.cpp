// The credentials of the images service's pulls and pushes.
#include <cstdlib>

#include "Services/ContainerAPIService/Client/Constants.h"
#include "Services/ContainerImagesService/Server/ImagesService.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/KeychainHelper.h"
#include "VantrelOCI/Client/RegistryClientError.h"
#include "VantrelOCI/Reference.h"

namespace ContainerImagesService {

namespace {

// Tells an unset variable (nullopt) from one set to nothing (an empty string), and copies the
// value, since the pointer from getenv may not survive later changes to the environment.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The status only counts when the error is an invalidStatus: 403 then gives true, 404 false.
bool refusesAnonymous(const VantrelOCI::RegistryClientError& error) {
  const int status = error.status().code;
  return error.value() == VantrelOCI::RegistryClientError::Case::invalidStatus &&
         (status == 401 || status == 403);
}

}  // namespace

std::shared_ptr<VantrelOCI::Authentication> ImagesService::authenticationFromEnv(const std::string& host) {
  const auto configuredHost = environment("CONTAINER_REGISTRY_HOST");
  // A plain string comparison, so a difference in letter case alone is enough for no match.
  if (!configuredHost || *configuredHost != host) return nullptr;
  const auto user = environment("CONTAINER_REGISTRY_USER");
  const auto token = environment("CONTAINER_REGISTRY_TOKEN");
  // Both are needed; with only one set, withAuthentication goes on to the keychain.
  if (!user || !token) return nullptr;
  return std::make_shared<VantrelOCI::BasicAuthentication>(*user, *token);
}

void ImagesService::withAuthentication(const std::string& reference, const AuthenticatedBody& body,
                                       ServiceLog* log) {
  const auto parsed = VantrelOCI::Reference::parse(reference);
  // A reference without a domain is refused before credentials are looked up or the body runs.
  if (!parsed->domain())
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "no host specified in image reference: " + parsed->name());
  const std::string host = *parsed->domain();

  if (auto fromEnvironment = authenticationFromEnv(host)) {
    // Outside the try block below, so a refusal of these credentials reaches the caller unchanged,
    // and the keychain isn't tried as a second choice.
    body(std::move(fromEnvironment));
    return;
  }

  // Stays null when the keychain has no entry or can't be reached; the body then runs without
  // credentials.
  std::shared_ptr<const VantrelOCI::Authentication> stored;
  try {
    const VantrelOCI::KeychainHelper keychain(std::string(ContainerAPIClient::Constants::keychainID),
                                              std::nullopt);
    stored = keychain.lookup(VantrelOCI::registryLoginHost(host));
  } catch (const VantrelOCI::KeychainHelper::Error& error) {
    using Case = VantrelOCI::KeychainHelper::Error::Case;
    // A machine without a keyring has no stored logins; public images and
    // environment credentials still work.
    if (error.value() == Case::serviceNotAvailable) {
      if (log)
        log->write(ContainerLog::LogLevel::debug, "no keychain to look a registry login up in",
                   ContainerLog::Metadata{{"host", host}, {"error", error.message()}});
    } else if (error.value() != Case::keyNotFound) {
      // Other keychain failures stop the operation before the body runs, with the original error
      // attached as cause.
      throw VantrelError(VantrelError::Code::internalError, "error querying keychain for " + host,
                         std::current_exception());
    }
  }

  try {
    // Passed as a copy, not moved, because the handler below still has to know whether credentials
    // were sent.
    body(stored);
  } catch (const VantrelOCI::RegistryClientError& error) {
    if (stored || !refusesAnonymous(error)) throw;
    // Only a 401 or 403 without credentials gets here; the added text points to the missing login
    // as the likely reason.
    throw VantrelError(VantrelError::Code::internalError,
                       error.description() + ", no credentials found for host " + host);
  }
}

}  // namespace ContainerImagesService
