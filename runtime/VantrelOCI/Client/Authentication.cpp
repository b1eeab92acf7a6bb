/*
 * Builds the value of an HTTP Basic Authorization header by joining user name and password,
 * refusing text that is not UTF-8, and encoding the result with OpenSSL's Base64 block encoder.
 */
#include "VantrelOCI/Client/Authentication.h"

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "VantrelExtras/UTF8.h"

namespace VantrelOCI {

std::string base64Encode(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
}

std::string BasicAuthentication::token() const {
  const std::string credentials = username + ":" + password;
  if (!VantrelExtras::isValidUTF8(credentials)) throw Error::invalidCredentials();
  return "Basic " + base64Encode(credentials);
}

}  // namespace VantrelOCI
