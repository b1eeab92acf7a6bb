/*
 * Chooses the proxy for a request from environment variables passed in as a map, which
 * processEnvironment can supply from the running process. The bypass list is consulted first, then
 * the variable for the scheme, and the value found must parse as a URL.
 */
#include "VantrelExtras/ProxyUtils.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "VantrelExtras/TextPieces.h"

extern char** environ;

namespace VantrelExtras {

namespace {

// The value of the first key present; a present key counts even when empty.
std::optional<std::string> firstPresent(const std::map<std::string, std::string>& env, const char* upper,
                                        const char* lower) {
  // An empty upper-case variable hides the lower-case one, so an empty HTTPS_PROXY means no proxy
  // even when https_proxy is set.
  if (auto it = env.find(upper); it != env.end()) return it->second;
  if (auto it = env.find(lower); it != env.end()) return it->second;
  return std::nullopt;
}

bool bypassListMatches(std::string_view list, std::string_view host) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view piece = trimmed(list.substr(0, comma), " \t");
    // Moves on before the piece is tested, so the continue below cannot loop forever; without a
    // comma the list becomes empty.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (piece.empty()) continue;
    if (piece == "*" || piece == host) return true;
    // Dropping the "*" leaves the dot in the suffix: "*.local" matches "db.local" but not "local"
    // itself.
    if (piece.starts_with("*.") && host.ends_with(piece.substr(1))) return true;
    if (piece.starts_with(".") && host.ends_with(piece)) return true;
  }
  return false;
}

// A URL needs a scheme and must be well formed; the proxy's own scheme may be
// any (http, https, socks5, ...).
bool isValidURL(const std::string& text) {
  if (text.empty()) return false;
  // The owner frees the libcurl handle on each return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return false;
  return curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

}  // namespace

std::optional<std::string> ProxyUtils::proxyFromEnvironment(const std::optional<std::string>& scheme,
                                                            const std::string& host,
                                                            const std::map<std::string, std::string>& env) {
  if (!scheme) return std::nullopt;
  auto bypass = firstPresent(env, "NO_PROXY", "no_proxy");
  if (bypass && bypassListMatches(*bypass, host)) return std::nullopt;
  // Only the exact text "https" selects the HTTPS pair; any other scheme uses the HTTP pair.
  auto proxy = *scheme == "https" ? firstPresent(env, "HTTPS_PROXY", "https_proxy")
                                  : firstPresent(env, "HTTP_PROXY", "http_proxy");
  // A malformed proxy value is treated as no proxy and raises no error.
  if (!proxy || !isValidURL(*proxy)) return std::nullopt;
  return proxy;
}

std::map<std::string, std::string> ProxyUtils::processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // Splits at the first "=", so a value may itself contain "="; for a repeated name, emplace
    // keeps the first entry.
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

}  // namespace VantrelExtras
