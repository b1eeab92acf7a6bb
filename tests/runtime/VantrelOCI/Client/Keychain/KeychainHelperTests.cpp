/*
 * Exercises saving, finding, listing and deleting registry logins against a real keyring. Each
 * test uses a host name of its own and deletes what it stored, so the tests do not see each
 * other's items. Where the helper's own view is not enough, the secret-tool program reads or
 * writes the same items from outside.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VantrelOCI/Client/KeychainHelper.h"

using VantrelOCI::BasicAuthentication;
using VantrelOCI::KeychainHelper;

namespace {

class KeychainHelperTest : public ::testing::Test {
 protected:
  // Runs ahead of every test body, so that none of them touches a keyring that is not private to
  // the tests.
  void SetUp() override { NARVO_REQUIRE_PRIVATE_KEYRING(); }

  // Returns why a lookup failed. If a login is found instead, the failure is already recorded, and
  // the returned queryError merely satisfies the signature.
  static KeychainHelper::Error::Case failureOf(const KeychainHelper& helper, const std::string& host) {
    try {
      helper.lookup(host);
    } catch (const KeychainHelper::Error& error) {
      return error.value();
    }
    ADD_FAILURE() << "a login was found for " << host;
    return KeychainHelper::Error::Case::queryError;
  }

  // Gives an empty pair when the login is not a user name with a password. The strings are copied
  // out, because basic points into an object that found releases on return.
  static std::pair<std::string, std::string> loginOf(const KeychainHelper& helper, const std::string& host) {
    const auto found = helper.lookup(host);
    const auto* basic = dynamic_cast<const BasicAuthentication*>(found.get());
    if (basic == nullptr) return {};
    return {basic->username, basic->password};
  }

  // The secret-tool commands below repeat this domain literally; they must match it to reach the
  // same items.
  const KeychainHelper helper{"com.veduv.container.registry", std::nullopt};
};

TEST_F(KeychainHelperTest, SaveLookupDelete) {
  const std::string host = "registry.save.test";
  EXPECT_EQ(failureOf(helper, host), KeychainHelper::Error::Case::keyNotFound);

  // The colon, the space and the non-ASCII letter must come back unchanged.
  helper.save(host, "alice", "pa:ss wörd");
  EXPECT_EQ(loginOf(helper, host), (std::pair<std::string, std::string>{"alice", "pa:ss wörd"}));

  helper.deleteLogin(host);
  EXPECT_EQ(failureOf(helper, host), KeychainHelper::Error::Case::keyNotFound);
  EXPECT_NO_THROW(helper.deleteLogin(host));  // deleting nothing succeeds
}

TEST_F(KeychainHelperTest, SavingAgainReplacesTheLogin) {
  const std::string host = "registry.replace.test";
  helper.save(host, "first", "one");
  helper.save(host, "second", "two");
  EXPECT_EQ(loginOf(helper, host), (std::pair<std::string, std::string>{"second", "two"}));
  // Counting entries shows that the second save replaced the item; a lookup alone could not tell
  // that from two items side by side.
  std::size_t listed = 0;
  for (const auto& info : helper.list())
    if (info.hostname == host) {
      ++listed;
      EXPECT_EQ(info.username, "second");
    }
  EXPECT_EQ(listed, 1u);
  helper.deleteLogin(host);
}

TEST_F(KeychainHelperTest, SecurityDomainsAreSeparate) {
  const KeychainHelper other("dev.orvend.narvo.other", std::nullopt);
  const std::string host = "registry.domains.test";
  helper.save(host, "mine", "secret");
  EXPECT_EQ(failureOf(other, host), KeychainHelper::Error::Case::keyNotFound);
  for (const auto& info : other.list()) EXPECT_NE(info.hostname, host);
  other.save(host, "theirs", "other secret");
  // Looked up after both saves, so the second domain's login must not have overwritten the first
  // one's for the same host.
  EXPECT_EQ(loginOf(helper, host).first, "mine");
  EXPECT_EQ(loginOf(other, host).first, "theirs");
  helper.deleteLogin(host);
  other.deleteLogin(host);
}

// The stored secret is the password's bytes and nothing else: no file of
// ours holds it, and an outside reader of the keyring sees exactly it.
TEST_F(KeychainHelperTest, PasswordIsTheItemsSecret) {
  if (!testsupport::haveProgram("secret-tool")) GTEST_SKIP() << "needs secret-tool";
  const std::string host = "registry.secret.test";
  helper.save(host, "carol", "s3cret!");
  const auto result = testsupport::runCommand(
      {"secret-tool", "lookup", "security-domain", "com.veduv.container.registry", "server", host});
  // An exact match: even an added line break would fail it.
  EXPECT_EQ(result.standardOutput, "s3cret!");
  helper.deleteLogin(host);
}

TEST_F(KeychainHelperTest, IncompleteItemCountsAsNoLogin) {
  if (!testsupport::haveProgram("secret-tool")) GTEST_SKIP() << "needs secret-tool";
  const std::string host = "registry.incomplete.test";
  // An item of our kind without an account, written from outside.
  const auto stored = testsupport::runCommand(
      {"secret-tool", "store", "--label", "incomplete", "xdg:schema", "dev.orvend.narvo.InternetPassword",
       "security-domain", "com.veduv.container.registry", "server", host},
      "pw");
  ASSERT_EQ(stored.exitStatus, 0) << stored.standardError;
  // Confirms the setup: the query itself fails on this item. Without this check, the keyNotFound
  // below could simply mean that the item was never stored.
  ASSERT_THROW(VantrelOS::KeychainQuery().get("com.veduv.container.registry", std::nullopt, host),
               VantrelOS::KeychainQuery::Error);  // the item is found and lacks its account
  EXPECT_EQ(failureOf(helper, host), KeychainHelper::Error::Case::keyNotFound);
  helper.deleteLogin(host);
}

}  // namespace
