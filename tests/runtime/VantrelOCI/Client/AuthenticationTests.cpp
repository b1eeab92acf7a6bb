#include <gtest/gtest.h>

#include "VantrelOCI/Client/Authentication.h"
#include "VantrelOCI/Client/SHA256Digest.h"

using VantrelOCI::BasicAuthentication;

namespace {

TEST(BasicAuthentication, Token) {
  const struct {
    std::string user, password, token;
  } cases[] = {
      {"user", "pass", "Basic dXNlcjpwYXNz"},
      {"user", "", "Basic dXNlcjo="},  // the colon stays
      {"", "", "Basic Og=="},
      {"user", "pa:ss", "Basic dXNlcjpwYTpzcw=="},  // a colon in the password is kept whole
      {"jürgen", "pässword", "Basic asO8cmdlbjpww6Rzc3dvcmQ="},
  };
  for (const auto& c : cases) EXPECT_EQ(BasicAuthentication(c.user, c.password).token(), c.token) << c.user;
}

TEST(BasicAuthentication, RefusesTextThatIsNotUTF8) {
  EXPECT_THROW(BasicAuthentication("user", std::string("\xff\xfe", 2)).token(), BasicAuthentication::Error);
  EXPECT_THROW(BasicAuthentication(std::string("\xc3", 1), "p").token(), BasicAuthentication::Error);
}

TEST(SHA256Digest, TextForms) {
  const VantrelOCI::SHA256Digest empty{VantrelOCI::SHA256::hash(std::string_view())};
  EXPECT_EQ(empty.encoded(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.digestString(), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
