/*
 * Exercises KeychainQuery against a real Secret Service keyring. What it saves is also read back
 * through separate test helpers, and items it would not write itself are planted with secret-tool,
 * so a mistake shared by its own save and get cannot hide. Each fixture test works in a domain
 * named after itself, which keeps its items apart from those of other tests. The error texts are
 * checked without the fixture and need no keyring.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VantrelOS/Keychain/KeychainQuery.h"

using VantrelOS::KeychainQuery;

namespace {

using Clock = std::chrono::system_clock;
using testsupport::KeyringItem;

// Stores an item with exactly these attributes, bypassing KeychainQuery.
void storeFromOutside(const std::vector<std::string>& attributes, const std::string& secret) {
  std::vector<std::string> argv = {"secret-tool", "store", "--label=outside"};
  // After the label, secret-tool expects attribute names and values in turn; it reads the secret
  // from standard input.
  argv.insert(argv.end(), attributes.begin(), attributes.end());
  const auto result = testsupport::runCommand(argv, secret);
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
}

class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PRIVATE_KEYRING();
    // For example, the test AbsenceIsNoFailure works in "narvo.test.AbsenceIsNoFailure".
    domain = std::string("narvo.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Looks items up by domain and server only, so a second login for the same host shows up as an
  // extra item whatever its account or access group.
  std::vector<KeyringItem> outside(const std::string& server) const {
    return testsupport::keyringItems(
        {KeychainQuery::kSecAttrSecurityDomain, domain, KeychainQuery::kSecAttrServer, server});
  }

  KeychainQuery keychain;
  std::string domain;
};

// Passes only if the body throws a KeychainQuery::Error equal to the expected one. An exception of
// another type is not caught here and fails the test.
void expectError(const std::function<void()>& body, const KeychainQuery::Error& expected) {
  try {
    body();
    ADD_FAILURE() << "expected " << expected.description();
  } catch (const KeychainQuery::Error& error) {
    EXPECT_EQ(error, expected) << error.description();
  }
}

TEST_F(Keychain, SavedLoginIsAnInternetPasswordItemOthersCanRead) {
  // The Secret Service keeps dates in whole seconds, so an item saved at 10.7 may be dated 10,
  // before the save began. The two seconds on either side absorb that.
  const auto before = Clock::now() - std::chrono::seconds(2);
  keychain.save(domain, std::nullopt, "registry.example:5000", "alice", "s3cret pässword");
  const auto after = Clock::now() + std::chrono::seconds(2);

  const auto items = outside("registry.example:5000");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("secret"), "s3cret pässword");
  EXPECT_EQ(items[0].at("attribute.account"), "alice");
  EXPECT_EQ(items[0].at("attribute.security-domain"), domain);
  EXPECT_EQ(items[0].at("schema"), KeychainQuery::kSecClassInternetPassword);
  // Leaving the group out must leave the attribute out, not store it empty.
  EXPECT_EQ(items[0].count("attribute.access-group"), 0u) << "no access group was given";

  EXPECT_TRUE(keychain.exists(domain, std::nullopt, "registry.example:5000"));
  const auto login = keychain.get(domain, std::nullopt, "registry.example:5000");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->username, "alice");
  EXPECT_EQ(login->password, "s3cret pässword");
  EXPECT_GE(login->createdDate, before);
  EXPECT_LE(login->createdDate, after);
  EXPECT_GE(login->modifiedDate, login->createdDate);
  EXPECT_LE(login->modifiedDate, after);
}

// A host has one login per domain: saving bob removes alice although the account differs, while
// the login of another host stays.
TEST_F(Keychain, SavingAgainReplacesTheHostsLoginWhateverItsUser) {
  keychain.save(domain, std::nullopt, "host", "alice", "one");
  keychain.save(domain, std::nullopt, "host", "bob", "two");
  keychain.save(domain, std::nullopt, "other", "carol", "three");

  const auto items = outside("host");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("attribute.account"), "bob");
  EXPECT_EQ(items[0].at("secret"), "two");
  EXPECT_EQ(keychain.get(domain, std::nullopt, "host")->password, "two");
  EXPECT_EQ(keychain.get(domain, std::nullopt, "other")->username, "carol");
}

TEST_F(Keychain, AFailedSaveKeepsTheOldLogin) {
  keychain.save(domain, std::nullopt, "host", "alice", "one");
  // The bytes ff and fe never occur in UTF-8, so this password cannot be converted. The user
  // differs too, so a save that dropped the old item first would be noticed below.
  expectError([&] { keychain.save(domain, std::nullopt, "host", "bob", "bad \xff\xfe bytes"); },
              KeychainQuery::Error::invalidPasswordConversion());
  const auto items = outside("host");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("attribute.account"), "alice");
  EXPECT_EQ(items[0].at("secret"), "one");
}

// A missing login is an ordinary answer: false, an empty optional, an empty list, and a delete
// that does nothing.
TEST_F(Keychain, AbsenceIsNoFailure) {
  EXPECT_FALSE(keychain.exists(domain, std::nullopt, "nowhere"));
  EXPECT_EQ(keychain.get(domain, std::nullopt, "nowhere"), std::nullopt);
  EXPECT_NO_THROW(keychain.deleteItem(domain, std::nullopt, "nowhere"));
  EXPECT_TRUE(keychain.list(domain, std::nullopt).empty());
}

// Who owns the Secret Service's name on the session bus; empty when nobody.
std::string secretServiceOwner() {
  return testsupport::runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                                  "string:org.freedesktop.secrets"})
      .standardOutput;
}

// A long-running user of the keychain (the images service) outlives a
// restart of the keyring daemon and finds the logins the new daemon holds.
TEST_F(Keychain, ARestartedKeyringDaemonIsReachedAgain) {
  keychain.save(domain, std::nullopt, "host", "alice", "one");
  // Makes this KeychainQuery talk to the first daemon before it is replaced; the lookup after the
  // restart uses the same object.
  ASSERT_EQ(keychain.get(domain, std::nullopt, "host")->username, "alice");

  const std::string before = secretServiceOwner();
  ASSERT_FALSE(before.empty());
  // The same keyring files, unlocked with the same password as the first daemon's.
  const auto replaced = testsupport::runCommand(
      {"sh", "-c",
       "printf %s narvo-test-keyring | gnome-keyring-daemon --replace --unlock --components=secrets "
       ">/dev/null 2>&1"});
  // A shell pipeline returns the status of its last command, so this is the daemon's result and
  // not printf's.
  ASSERT_EQ(replaced.exitStatus, 0) << replaced.standardError;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string after = secretServiceOwner();
  while ((after.empty() || after == before) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = secretServiceOwner();
  }
  ASSERT_FALSE(after.empty() || after == before) << "the keyring daemon was not replaced";

  const auto found = keychain.get(domain, std::nullopt, "host");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->username, "alice");
  EXPECT_EQ(found->password, "one");
  keychain.deleteItem(domain, std::nullopt, "host");
}

// The three logins differ from the deleted one in host or in domain, so a delete that matched on
// only one of the two would take too much.
TEST_F(Keychain, DeleteRemovesOnlyThatHostOfThatDomain) {
  const std::string otherDomain = domain + ".other";
  keychain.save(domain, std::nullopt, "host", "alice", "one");
  keychain.save(domain, std::nullopt, "kept", "alice", "two");
  keychain.save(otherDomain, std::nullopt, "host", "dave", "three");
  keychain.deleteItem(domain, std::nullopt, "host");

  EXPECT_TRUE(outside("host").empty());
  EXPECT_FALSE(keychain.exists(domain, std::nullopt, "host"));
  EXPECT_TRUE(keychain.exists(domain, std::nullopt, "kept"));
  EXPECT_EQ(keychain.get(otherDomain, std::nullopt, "host")->username, "dave");
  keychain.deleteItem(otherDomain, std::nullopt, "host");
}

// The access group narrows a search only when it is given: "group.two" does not find the login
// saved under "group.one", while std::nullopt finds logins of both groups.
TEST_F(Keychain, AccessGroupIsWrittenAndMatchedWhenGiven) {
  keychain.save(domain, "group.one", "host", "alice", "one");
  keychain.save(domain, "group.two", "other", "bob", "two");

  const auto items = outside("host");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("attribute.access-group"), "group.one");

  EXPECT_TRUE(keychain.exists(domain, "group.one", "host"));
  EXPECT_FALSE(keychain.exists(domain, "group.two", "host"));
  EXPECT_EQ(keychain.get(domain, "group.two", "host"), std::nullopt);
  EXPECT_EQ(keychain.get(domain, std::nullopt, "host")->username, "alice") << "no group matches every group";
  ASSERT_EQ(keychain.list(domain, "group.two").size(), 1u);
  EXPECT_EQ(keychain.list(domain, "group.two")[0].hostname, "other");
  EXPECT_EQ(keychain.list(domain, std::nullopt).size(), 2u);
  // Matches nothing, since "host" was saved under the other group, and so must neither throw nor
  // delete.
  keychain.deleteItem(domain, "group.two", "host");
  EXPECT_TRUE(keychain.exists(domain, "group.one", "host")) << "delete in another group leaves it";
}

TEST_F(Keychain, ListGivesEveryLoginOfTheDomainWithDates) {
  const std::vector<std::pair<std::string, std::string>> logins = {
      {"a.example", "ann"}, {"b.example", "ben"}, {"c.example:443", "cat"}};
  for (const auto& [host, user] : logins) keychain.save(domain, std::nullopt, host, user, "pw-" + user);
  // Lies in a domain whose name merely begins with the listed one, so matching by prefix would
  // give four logins instead of three.
  keychain.save(domain + ".other", std::nullopt, "d.example", "dan", "pw");

  auto listed = keychain.list(domain, std::nullopt);
  ASSERT_EQ(listed.size(), logins.size());
  // The order of the list is not relied on; sorting by host name brings it into the order of the
  // table above, so that entries can be compared by index.
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.hostname < b.hostname; });
  for (std::size_t i = 0; i < logins.size(); ++i) {
    EXPECT_EQ(listed[i].hostname, logins[i].first);
    EXPECT_EQ(listed[i].username, logins[i].second);
    // A date that was never filled in would sit at the epoch and count as 0.
    EXPECT_GT(listed[i].createdDate().time_since_epoch().count(), 0);
    EXPECT_GE(listed[i].modifiedDate(), listed[i].createdDate());
  }
}

TEST_F(Keychain, IncompleteItemsFailNamingWhatIsMissing) {
  const std::string schema = KeychainQuery::kSecClassInternetPassword;
  storeFromOutside({"xdg:schema", schema, "security-domain", domain, "server", "no-account"}, "pw");
  expectError([&] { keychain.get(domain, std::nullopt, "no-account"); },
              KeychainQuery::Error::keyNotPresent(KeychainQuery::kSecAttrAccount));
  // One incomplete item makes the whole list fail; it is not skipped.
  expectError([&] { keychain.list(domain, std::nullopt); },
              KeychainQuery::Error::keyNotPresent(KeychainQuery::kSecAttrAccount));

  // Needs a domain of its own, because in the first one the item without an account would already
  // make the list fail. Only list is tried, as get looks up by the very server that is missing
  // here.
  const std::string other = domain + ".server";
  storeFromOutside({"xdg:schema", schema, "security-domain", other, "account", "x"}, "pw");
  expectError([&] { keychain.list(other, std::nullopt); },
              KeychainQuery::Error::keyNotPresent(KeychainQuery::kSecAttrServer));

  // The item has all its attributes but a secret that is not valid UTF-8, so the failure concerns
  // the data and not a missing key.
  const std::string binary = domain + ".binary";
  storeFromOutside({"xdg:schema", schema, "security-domain", binary, "server", "h", "account", "x"},
                   "\xff\xfe\x80");
  expectError([&] { keychain.get(binary, std::nullopt, "h"); },
              KeychainQuery::Error::unexpectedDataFetched());
}

TEST(KeychainError, TextForms) {
  struct Case {
    KeychainQuery::Error error;
    const char* text;
  };
  const Case cases[] = {
      {KeychainQuery::Error::unhandledError(-1), "unhandledError(status: -1)"},
      {KeychainQuery::Error::unhandledError(2, "No such interface"),
       "unhandledError(status: 2, message: \"No such interface\")"},
      {KeychainQuery::Error::serviceNotAvailable("Could not connect: No such file or directory"),
       "serviceNotAvailable(message: \"Could not connect: No such file or directory\")"},
      {KeychainQuery::Error::keyNotPresent("account"), "keyNotPresent(key: \"account\")"},
      {KeychainQuery::Error::unexpectedDataFetched(), "unexpectedDataFetched"},
      {KeychainQuery::Error::invalidPasswordConversion(), "invalidPasswordConversion"},
  };
  for (const Case& c : cases) {
    // Both ways of getting the text must agree, because code that catches a plain std::exception
    // sees only what().
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

}  // namespace
