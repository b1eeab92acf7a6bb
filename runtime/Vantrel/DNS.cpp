/*
 * Renders resolver settings as text and checks name server addresses. The two are independent:
 * rendering never calls the check, so a caller who wants bad addresses refused must call validate
 * itself.
 */
#include "Vantrel/DNS.h"

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/IPv4Address.h"
#include "VantrelExtras/IPv6Address.h"

namespace Vantrel {

const std::vector<std::string> DNS::defaultNameservers = {"1.1.1.1"};

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    // The test looks at the text so far, not at the position, so an empty first word leaves no
    // leading space.
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

bool isIPAddress(const std::string& text) {
  try {
    // The parsed value is dropped, as only whether parse throws matters here.
    VantrelExtras::IPv4Address::parse(text);
    return true;
  } catch (const std::exception&) {
  }
  try {
    VantrelExtras::IPv6Address::parse(text);
    return true;
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

std::string DNS::resolvConf() const {
  std::string text;
  for (const auto& nameserver : nameservers) text += "nameserver " + nameserver + "\n";
  if (domain) text += "domain " + *domain + "\n";
  if (!searchDomains.empty()) text += "search " + joined(searchDomains) + "\n";
  if (!options.empty()) text += "options " + joined(options) + "\n";
  return text;
}

void DNS::validate() const {
  // An empty list passes.
  for (const auto& nameserver : nameservers) {
    if (!isIPAddress(nameserver))
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "nameserver '" + nameserver + "' is not a valid IPv4 or IPv6 address");
  }
}

}  // namespace Vantrel
