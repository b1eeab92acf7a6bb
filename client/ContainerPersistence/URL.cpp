/*
 * Accepts a text as a URL only if libcurl's parser takes it, then keeps the text itself and
 * discards the parsed form.
 */
#include "ContainerPersistence/URL.h"

#include <curl/curl.h>

#include <memory>

namespace ContainerPersistence {

namespace {

using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

CurlURL parsed(const std::string& text) {
  CurlURL url(curl_url(), curl_url_cleanup);
  // The flag admits schemes that libcurl does not support for transfers, which it would otherwise
  // refuse. A failed handle allocation gives the same null result as a bad text.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return CurlURL(nullptr, curl_url_cleanup);
  return url;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  std::string copy(text);
  if (!parsed(copy)) return std::nullopt;
  return URL(std::move(copy));
}

}  // namespace ContainerPersistence
