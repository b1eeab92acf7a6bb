// Feeds arbitrary text to the readers of registry replies: every input must
// end in a value or one of the documented errors, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "JSONCoding/JSONCoding.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/RegistryClient.h"

// Splits one input into the two things a registry reply offers, header lines and a body, and
// drives each reader with its share.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> headers;
  // At most four headers of up to 256 bytes each come first and the rest is the body. An empty
  // input gives no headers and an empty body.
  const auto lines = input.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < lines; ++i) headers.push_back(input.ConsumeRandomLengthString(256));
  const std::string rest = input.ConsumeRemainingBytesAsString();

  VantrelOCI::RegistryClient::parseWWWAuthenticateHeaders(headers);
  // Static, so later inputs reuse the client built for the first one.
  static const VantrelOCI::RegistryClient client("registry.example.com", "https", std::nullopt, nullptr, std::nullopt,
                                                 std::nullopt, 4096);
  try {
    const auto request = client.createTokenRequest(headers);
    if (const auto realm = VantrelOCI::URLComponents::parse(request.realm)) {
      realm->url();
      client.validateRealm(*realm);
    }
  } catch (const VantrelError&) {
  } catch (const VantrelOCI::RegistryClientError&) {
  }

  try {
    auto token = JSONCoding::decode<VantrelOCI::TokenResponse>(rest);
    token.scope = "";
    token.isValid(std::string());
  } catch (const JSONCoding::DecodingError&) {
  }
  // From here on no try block surrounds the calls, so an exception of whatever type ends the run
  // as a finding.
  if (const auto body = VantrelOCI::RegistryErrorResponse::fromBytes({rest.begin(), rest.end()})) body->jsonString();
  VantrelOCI::RegistryClient::registrableDomain(rest);
  return 0;
}
