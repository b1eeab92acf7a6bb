/*
 * Reads a network option value into a name plus optional properties, and checks domain names label
 * by label. The value is cut at commas, the first piece being the name and the rest key and value
 * pairs, and the first bad piece ends parsing with an exception. The domain checks answer through
 * their bool result instead and share one compiled pattern.
 */
#include <re2/re2.h>

#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "Services/ContainerAPIService/Client/Parsers/ParserSupport.h"
#include "VantrelError/VantrelError.h"

namespace ContainerAPIClient {

using detail::invalidArgument;

namespace {

constexpr std::uint64_t minimumMTU = 1280;
constexpr std::uint64_t maximumMTU = 65535;

const RE2& labelPattern() {
  // One end character, up to 61 middle ones and another end character add up to the limit of 63; a
  // hyphen cannot stand at either end.
  static const RE2 pattern("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$");
  return pattern;
}

}  // namespace

Parser::ParsedNetwork Parser::network(std::string_view text) {
  const std::string value(text);
  if (value.empty()) throw invalidArgument("network specification cannot be empty");
  // Empty pieces are kept, so front() exists even for ",", and the trailing comma in "net," is
  // refused below as a property without "=".
  const std::vector<std::string_view> pieces = detail::split(text, ',', std::nullopt, false);
  if (pieces.front().empty()) throw invalidArgument("network name cannot be empty");

  ParsedNetwork network{std::string(pieces.front()), std::nullopt, std::nullopt};
  for (std::size_t index = 1; index < pieces.size(); ++index) {
    const std::string property(pieces[index]);
    // Up to two splits are made, so "mac=a=b" gives three pieces and is refused, while "mtu="
    // gives two and fails on its empty value.
    const std::vector<std::string_view> keyAndValue = detail::split(property, '=', 2, false);
    if (keyAndValue.size() != 2)
      throw invalidArgument("invalid property format '" + property + "' in network specification '" + value +
                            "'");
    const std::string key(keyAndValue[0]);
    const std::string propertyValue(keyAndValue[1]);
    if (key == "mac") {
      if (propertyValue.empty()) throw invalidArgument("mac address value cannot be empty");
      network.macAddress = propertyValue;
    } else if (key == "mtu") {
      const std::optional<std::uint64_t> mtu = detail::unsignedNumber(propertyValue, UINT32_MAX);
      if (!mtu || *mtu < minimumMTU || *mtu > maximumMTU)
        throw invalidArgument("invalid mtu value '" + propertyValue + "': must be between 1280 and 65535");
      network.mtu = static_cast<std::uint32_t>(*mtu);
    } else {
      throw invalidArgument("unknown network property '" + key + "'. Available properties: mac, mtu");
    }
  }
  return network;
}

bool Parser::isValidDomainNameLabel(std::string_view text) {
  return !text.empty() && text.size() <= 63 &&
         RE2::FullMatch(re2::StringPiece(text.data(), text.size()), labelPattern());
}

bool Parser::isValidDomainName(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  // Empty pieces are kept here too, so "a..b" and "a." fail on their empty label.
  for (std::string_view label : detail::split(text, '.', std::nullopt, false))
    if (!isValidDomainNameLabel(label)) return false;
  return true;
}

}  // namespace ContainerAPIClient
