/*
 * Splits URL text into parts and joins parts into text again. parse lets libcurl do the splitting
 * and then decodes path and query, so the fields hold plain text, and url() escapes them anew. The
 * text may therefore come back in another spelling: "%7E" returns as "~". An IPv6 host is held
 * without its brackets, which url() restores.
 */
#include "VantrelOCI/Client/URLComponents.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <string_view>

namespace VantrelOCI {

namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The input must be plain text: "%" is itself
// escaped, and "%20" would turn into "%2520".
std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (isUnreserved(c) || alsoAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Characters that keep their meaning inside a path and a query component;
// "&", "=", "+" and "#" are escaped in query names and values.
constexpr std::string_view pathAllowed = "/:@!$&'()*+,;=";
// "+" has to stay out of this set because parse reads a bare "+" in a query as a space.
constexpr std::string_view queryAllowed = "/:@!$'()*,;?";

struct CurlURLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
// lacks gives none.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the "%". Malformed escapes such as "%4G" or a final "%4" are
    // kept as they stand.
    if (text[i] == '%' && i + 2 < text.size()) {
      unsigned value = 0;
      const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (error == std::errc() && end == text.data() + i + 3) {
        out += static_cast<char>(value);
        // With the loop's own step this passes all three characters. Skipping the line below keeps
        // an escaped "%2B" a plus sign even where "+" means a space.
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && text[i] == '+' ? ' ' : text[i];
  }
  return out;
}

}  // namespace

std::optional<URLComponents> URLComponents::parse(const std::string& text) {
  std::unique_ptr<CURLU, CurlURLDeleter> url(curl_url());
  // The flag admits schemes that libcurl cannot transfer itself; text without a scheme is still
  // refused.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  URLComponents components;
  components.scheme = part(url.get(), CURLUPART_SCHEME);
  if (auto host = part(url.get(), CURLUPART_HOST)) {
    if (host->size() > 1 && host->front() == '[' && host->back() == ']')
      *host = host->substr(1, host->size() - 2);
    if (!host->empty()) components.host = std::move(*host);
  }
  // The port is set only when the text names one; no default for the scheme is filled in.
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    int value = 0;
    if (std::from_chars(port->data(), port->data() + port->size(), value).ec == std::errc())
      components.port = value;
  }
  components.path = percentDecode(part(url.get(), CURLUPART_PATH).value_or(""), false);
  if (auto query = part(url.get(), CURLUPART_QUERY)) {
    std::vector<URLQueryItem> items;
    std::string_view rest(*query);
    // "a=1&b&c=" gives a with "1", b with no value and c with an empty value. A trailing "&" adds
    // no item.
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const auto piece = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const auto equals = piece.find('=');
      URLQueryItem item{percentDecode(piece.substr(0, equals), true), std::nullopt};
      // Only the first "=" separates, so "k=a=b" gives k the value "a=b".
      if (equals != std::string_view::npos) item.value = percentDecode(piece.substr(equals + 1), true);
      items.push_back(std::move(item));
    }
    components.queryItems = std::move(items);
  }
  return components;
}

std::string URLComponents::percentEncodedQuery() const {
  std::string query;
  if (!queryItems) return query;
  for (std::size_t i = 0; i < queryItems->size(); ++i) {
    if (i > 0) query += '&';
    query += percentEncode((*queryItems)[i].name, queryAllowed);
    // No value writes the name alone, an empty one writes "name=", which keeps the distinction
    // parse makes.
    if ((*queryItems)[i].value) {
      query += '=';
      query += percentEncode(*(*queryItems)[i].value, queryAllowed);
    }
  }
  return query;
}

std::optional<std::string> URLComponents::url() const {
  // Without a leading slash the path would run into the host: "example" and "v2" would read
  // "examplev2".
  if (host && !path.empty() && !path.starts_with("/")) return std::nullopt;
  // With no host, a path that starts with "//" would be read back as one.
  if (!host && path.starts_with("//")) return std::nullopt;
  std::string text;
  if (scheme) {
    text += *scheme;
    text += ':';
  }
  if (host) {
    const bool bracketed = host->find(':') != std::string::npos;
    text += "//";
    if (bracketed) text += '[';
    text += *host;
    if (bracketed) text += ']';
    if (port) {
      text += ':';
      text += std::to_string(*port);
    }
  }
  text += percentEncode(path, pathAllowed);
  // A list that is present but empty still writes the "?".
  if (queryItems) {
    text += '?';
    text += percentEncodedQuery();
  }
  return text;
}

}  // namespace VantrelOCI
