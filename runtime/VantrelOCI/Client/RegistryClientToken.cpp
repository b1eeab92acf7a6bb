// The Bearer token exchange of the registry client: challenges, the token
// request, the check of the authorization server and the token fetch.
#include <libpsl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/IPv4Address.h"
#include "VantrelExtras/TextPieces.h"
#include "VantrelOCI/Client/RegistryClient.h"

namespace VantrelOCI {

using VantrelExtras::trimmed;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be where char is signed.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Keeps a parameter that was not sent apart from one with a value, which createTokenRequest relies
// on for realm, service and scope.
std::optional<std::string> parameter(const std::map<std::string, std::string>& parameters, const char* name) {
  const auto it = parameters.find(name);
  if (it == parameters.end()) return std::nullopt;
  return it->second;
}

// The public suffix list: the newest of the system's copy and libpsl's own.
const psl_ctx_t* publicSuffixList() {
  // Loaded once, on first use, and kept until the process ends, so no caller frees it.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

// Reads each header as one challenge: the first word is the scheme, the rest its parameters.
// Bearer realm="r",service="s" gives type Bearer with realm r, service s and no scope. The result
// is ordered by scheme name, not by arrival.
std::vector<AuthenticateChallenge> RegistryClient::parseWWWAuthenticateHeaders(
    const std::vector<std::string>& headers) {
  // Bytes as they came (Latin-1 to RE2), in time linear in the header.
  static const re2::RE2 parameterPattern(R"re((\w+)="([^"]+))re", re2::RE2::Latin1);
  std::map<std::string, std::map<std::string, std::string>> byScheme;
  for (const auto& header : headers) {
    const auto value = trimmed(header);
    const auto space = value.find(' ');
    // A scheme without parameters, such as a bare "Negotiate", is left out of the result.
    if (space == std::string_view::npos) continue;
    const std::string scheme(value.substr(0, space));
    const std::string parameterText(value.substr(space + 1));
    std::map<std::string, std::string> parameters;
    // A view into parameterText that FindAndConsume moves past each match, so that string must
    // outlive the loop. Only quoted, non-empty values match, and a repeated name keeps its last
    // value.
    re2::StringPiece rest(parameterText);
    std::string name;
    std::string parameterValue;
    while (re2::RE2::FindAndConsume(&rest, parameterPattern, &name, &parameterValue))
      parameters[name] = parameterValue;
    // A later header with the same scheme replaces the earlier one's parameters as a whole; the
    // two sets are not merged.
    byScheme[scheme] = std::move(parameters);
  }
  std::vector<AuthenticateChallenge> challenges;
  for (const auto& [scheme, parameters] : byScheme) {
    challenges.push_back(
        AuthenticateChallenge{scheme, parameter(parameters, "realm"), parameter(parameters, "service"),
                              parameter(parameters, "scope"), parameter(parameters, "error")});
  }
  return challenges;
}

TokenRequest RegistryClient::createTokenRequest(const std::vector<std::string>& headers) const {
  // Checked before the headers are parsed, so a challenge received over plain http is not acted
  // on. A base without a scheme is refused as well.
  if (base_.scheme != "https")
    throw RegistryClientError::insecureCredentialExchange(
        "registry " + base_.host.value_or("") + " requested authentication over an insecure connection");
  const auto challenges = parseWWWAuthenticateHeaders(headers);
  const auto bearer =
      std::find_if(challenges.begin(), challenges.end(), [](const auto& c) { return c.type == "Bearer"; });
  if (bearer == challenges.end())
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "missing Bearer challenge in WWW-Authenticate header");
  if (!bearer->realm)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "cannot parse realm from WWW-Authenticate header");
  if (!bearer->service)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "cannot parse service from WWW-Authenticate header");
  // Realm and service are required above, while a missing scope is passed on as none and later
  // left out of the query.
  return TokenRequest{*bearer->realm, *bearer->service, false, clientID_, bearer->scope};
}

// Reduces a host to the domain its owner registered: "Registry.Example.com." becomes
// "registry.example.com" and then "example.com". None means the host has no such domain, and
// validateRealm then compares whole hosts instead.
std::optional<std::string> RegistryClient::registrableDomain(const std::string& host) {
  // A colon marks an IPv6 address, which has no domain.
  if (host.find(':') != std::string::npos) return std::nullopt;
  try {
    // Only whether parse throws matters: success means an IPv4 address, a failure means the host
    // is treated as a name.
    VantrelExtras::IPv4Address::parse(host);
    return std::nullopt;
  } catch (...) {
  }
  std::vector<std::string> labels;
  std::string label;
  // The added dot closes the last label. Empty labels are dropped, so a trailing or doubled dot
  // does not change the outcome.
  for (const char c : lowercased(host) + ".") {
    if (c != '.') {
      label += c;
    } else if (!label.empty()) {
      labels.push_back(std::move(label));
      // A moved-from string has an unspecified value, so it is cleared before the next label is
      // gathered.
      label.clear();
    }
  }
  // A single label such as "localhost" has no registrable domain.
  if (labels.size() < 2) return std::nullopt;
  std::string name = labels.front();
  for (std::size_t i = 1; i < labels.size(); ++i) name += "." + labels[i];
  // A host that is itself a public suffix (co.uk, github.io) has no
  // registrable domain: hosts under it belong to unrelated owners.
  const char* domain = psl_registrable_domain(publicSuffixList(), name.c_str());
  if (domain == nullptr) return std::nullopt;
  // libpsl returns a pointer into name, so the text is copied before name goes away.
  return std::string(domain);
}

// Decides whether the client's credentials may go to the realm's host. For registry.example.com,
// auth.example.com passes, since both reduce to example.com; ports are not compared in that case.
void RegistryClient::validateRealm(const URLComponents& realm) const {
  if (!base_.host || !realm.host)
    throw RegistryClientError::insecureCredentialExchange(
        "cannot determine registry or authorization server host");
  const std::string& registryHost = *base_.host;
  const std::string& realmHost = *realm.host;
  if (base_.scheme != "https" || realm.scheme != "https")
    throw RegistryClientError::insecureCredentialExchange("token exchange between " + registryHost + " and " +
                                                          realmHost + " requires https on both endpoints");
  const auto registryDomain = registrableDomain(registryHost);
  const auto realmDomain = registrableDomain(realmHost);
  if (registryDomain || realmDomain) {
    // Comparing the optionals also refuses a pair where only one side has a domain, such as a
    // named registry with an IP address as realm.
    if (registryDomain != realmDomain)
      throw RegistryClientError::insecureCredentialExchange(
          "authorization server " + realmHost + " is not in the same registrable domain as registry " +
          registryHost);
    return;
  }
  // Neither host has a domain, so host and port must both match, with a missing port counting as
  // 443: "localhost" matches "LOCALHOST" on port 443 but not on 5000.
  if (lowercased(registryHost) != lowercased(realmHost) ||
      base_.port.value_or(443) != realm.port.value_or(443))
    throw RegistryClientError::insecureCredentialExchange("authorization server " + realmHost +
                                                          " does not match registry " + registryHost);
}

TokenResponse RegistryClient::fetchToken(const TokenRequest& request) const {
  auto realm = URLComponents::parse(request.realm);
  if (!realm)
    throw VantrelError(VantrelError::Code::invalidArgument, "cannot create URL from " + request.realm);
  // Must stay ahead of the Authorization header below, since the realm is text chosen by whoever
  // answered the request.
  validateRealm(*realm);

  std::vector<URLQueryItem> query{{"client_id", request.clientId}, {"service", request.service}};
  if (request.scope) query.push_back({"scope", *request.scope});
  if (request.offlineToken) query.push_back({"offline_token", "true"});
  // Replaces any query that the realm itself carried.
  realm->queryItems = std::move(query);
  const auto url = realm->url();
  if (!url) throw VantrelError(VantrelError::Code::invalidArgument, "invalid url " + realm->path);

  HttpRequest tokenRequest;
  tokenRequest.url = *url;
  tokenRequest.method = "GET";
  // Without an authentication the request goes out anonymously.
  if (authentication_) tokenRequest.headers.add("Authorization", authentication_->token());
  tokenRequest.stop = stop_;
  HttpResponse response = tokenClient_->execute(std::move(tokenRequest));

  const int status = response.statusCode();
  // The redirect's target has not been through validateRealm, so the redirect ends the exchange.
  if (status >= 300 && status <= 399)
    throw RegistryClientError::insecureCredentialExchange("authorization server " + request.realm +
                                                          " redirected the token request");
  // Tested before the status, so a 401 that carries a challenge is reported as this error and not
  // as an invalid status.
  if (response.headers().contains("WWW-Authenticate"))
    throw RegistryClientError::insecureCredentialExchange("authorization server " + request.realm +
                                                          " issued its own authentication challenge");
  if (status != 200) throwInvalidStatus(*realm, response);

  auto token = collectJSONDocument<TokenResponse>(response, static_cast<std::uint64_t>(bufferSize_));
  // Records the scope that was asked for, in place of any the answer held; empty when none was
  // requested.
  token.scope = request.scope.value_or("");
  return token;
}

}  // namespace VantrelOCI
