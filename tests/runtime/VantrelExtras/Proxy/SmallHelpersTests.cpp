/*
 * Covers a set of small helpers, mostly with tables of inputs and expected results. Certificate
 * variables, UTF-8 checking and repair, trimming, progress events, byte units, temporary
 * directories, sysctl values and errno conversion each have their own test. Tests that depend on
 * process-wide state, such as environment variables, set it up themselves; the certificate and
 * TMPDIR values are put back afterwards, because later tests in the same process would see the
 * changes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "TestSupport.h"
#include "VantrelExtras/ByteUnits.h"
#include "VantrelExtras/ProgressEvent.h"
#include "VantrelExtras/TLSUtils.h"
#include "VantrelExtras/TextPieces.h"
#include "VantrelExtras/UTF8.h"
#include "VantrelExtras/UniqueTemporaryDirectory.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Sysctl.h"

namespace {

namespace fs = std::filesystem;
using namespace VantrelExtras;

// Sets the three certificate variables for one test and restores them after.
class CertificateEnvironment {
 public:
  static constexpr const char* names[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"};
  // Starts each case with all three variables unset, whatever the machine running the tests has
  // configured.
  CertificateEnvironment() {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv, since the pointer from getenv may not outlive a
      // change to the environment. Unset variables are not recorded.
      if (value) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  ~CertificateEnvironment() {
    // Clears everything first, so a variable that was unset before the test and set by it ends up
    // unset again.
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(TLSUtils, TrustRootsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, std::nullopt},
      {"SSL_CERT_FILE before REQUESTS_CA_BUNDLE",
       {{"SSL_CERT_FILE", "/a.pem"}, {"REQUESTS_CA_BUNDLE", "/c.pem"}},
       fs::path("/a.pem")},
      {"CURL_CA_BUNDLE alone", {{"CURL_CA_BUNDLE", "/b.pem"}}, fs::path("/b.pem")},
      {"CURL_CA_BUNDLE before REQUESTS_CA_BUNDLE",
       {{"CURL_CA_BUNDLE", "/b.pem"}, {"REQUESTS_CA_BUNDLE", "/c.pem"}},
       fs::path("/b.pem")},
      {"empty SSL_CERT_FILE counts as unset",
       {{"SSL_CERT_FILE", ""}, {"REQUESTS_CA_BUNDLE", "/c.pem"}},
       fs::path("/c.pem")},
      {"all empty keeps the defaults",
       {{"SSL_CERT_FILE", ""}, {"CURL_CA_BUNDLE", ""}, {"REQUESTS_CA_BUNDLE", ""}},
       std::nullopt},
      {"a missing file is not checked here",
       {{"SSL_CERT_FILE", "/does/not/exist"}},
       fs::path("/does/not/exist")},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the variables of one row are gone before the next one starts.
    CertificateEnvironment environment;
    for (const auto& [name, value] : c.set) setenv(name, value, 1);
    EXPECT_EQ(TLSUtils::makeEnvironmentAwareTLSConfiguration().trustRootsFile, c.expected) << c.name;
  }
}

TEST(UTF8, OnlyWellFormedSequencesAreValid) {
  // The bytes EF BF BD encode U+FFFD, the replacement character. In these rows each offending byte
  // gets one of its own: the three-byte overlong form becomes three replacements, and the cut
  // "\xe2\x82" becomes two. Valid text comes back unchanged, including an embedded nul, for which
  // the length 10 is given explicitly.
  const struct {
    std::string bytes;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true,
       "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF, the last code point
      {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
      {"\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xe0\x80\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong in three bytes
      {"\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xf4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"cut \xe2\x82", false, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80 lone continuation", false, "\xEF\xBF\xBD lone continuation"},
      {"\xff\xfe", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(replacingInvalidUTF8(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
  }
  // Starts behind the "a". The euro sign takes three bytes, so a successful decode moves the index
  // from 1 to 4.
  std::size_t index = 1;
  EXPECT_EQ(decodeUTF8("a\xe2\x82\xac", index), U'\u20AC');
  EXPECT_EQ(index, 4u);
  index = 0;
  EXPECT_EQ(decodeUTF8("\xe2\x82", index), std::nullopt);
  EXPECT_EQ(index, 0u) << "a refused sequence leaves the index where it was";
}

TEST(TextPieces, TrimmedDropsTheGivenCharactersAtBothEnds) {
  EXPECT_EQ(trimmed(" \t value with  inner blanks\r\n"), "value with  inner blanks");
  EXPECT_EQ(trimmed(" \t\r\n"), "");
  EXPECT_EQ(trimmed(""), "");
  // With just blank and tab to trim, the leading line end stops trimming at once; at the other end
  // the space goes and the line end stays.
  EXPECT_EQ(trimmed("\nkeep line ends\n ", " \t"), "\nkeep line ends\n");
  EXPECT_EQ(nonEmptyPieces("/a//b/", '/'), (std::vector<std::string_view>{"a", "b"}));
}

TEST(ProgressEvent, EventNamesAndValues) {
  const std::vector<std::pair<ProgressEvent, std::string>> cases = {
      {ProgressEvent::addItems(3), "add-items"},
      {ProgressEvent::addTotalItems(4), "add-total-items"},
      {ProgressEvent::addSize(5), "add-size"},
      {ProgressEvent::addTotalSize(6), "add-total-size"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.event(), cases[i].second);
    // The rows were built with 3, 4, 5 and 6, so row i holds i + 3.
    EXPECT_EQ(cases[i].first.value(), static_cast<std::int64_t>(i + 3));
  }
}

TEST(ByteUnits, MultipliesByBinaryUnits) {
  EXPECT_EQ(kib(3), 3072u);
  EXPECT_EQ(mib(2), 2097152u);
  EXPECT_EQ(gib(std::uint8_t{1}), 1073741824u);
  EXPECT_EQ(tib(1L), 1099511627776u);
  EXPECT_EQ(pib(1u), 1125899906842624u);
  // The largest whole number of pebibytes that fits in 64 bits: 16384 is 2^14, and 2^14 times 2^50
  // is 2^64, one more than the maximum.
  EXPECT_EQ(pib(16383), 16383ULL << 50);
  EXPECT_EQ(mib(0), 0u);
}

TEST(ByteUnits, RefusesNegativeValuesAndOverflow) {
  try {
    (void)mib(-1);
    FAIL() << "negative value accepted";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "encountered negative number during conversion to memory amount");
  }
  try {
    (void)pib(16384);
    FAIL() << "overflow accepted";
  } catch (const std::overflow_error& error) {
    EXPECT_STREQ(error.what(), "UInt64 overflow when converting to memory amount");
  }
}

TEST(UniqueTemporaryDirectory, FreshUppercaseUUIDDirectlyBelowTheTemporaryDirectory) {
  testsupport::TemporaryDirectory tmp;
  const char* saved = std::getenv("TMPDIR");
  // Copied before TMPDIR changes, because setenv may invalidate the text behind the pointer. From
  // here on the pointer just tells whether the variable was set.
  std::string savedValue = saved ? saved : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);

  std::set<fs::path> seen;
  for (int i = 0; i < 3; ++i) {
    auto created = uniqueTemporaryDirectory(true);
    EXPECT_EQ(created.parent_path(), tmp.path());
    EXPECT_TRUE(fs::is_directory(created));
    const std::string name = created.filename().string();
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(name.size(), 36u);
    EXPECT_EQ(name.find_first_of("abcdef"), std::string::npos) << name;
    seen.insert(created);
  }
  auto notCreated = uniqueTemporaryDirectory(false);
  EXPECT_FALSE(fs::exists(notCreated));
  seen.insert(notCreated);
  // Three created paths and one that was merely named, all different.
  EXPECT_EQ(seen.size(), 4u);

  // A temporary directory that cannot hold directories makes creation throw.
  testsupport::writeFile(tmp / "file", "x");
  // TMPDIR now names a regular file, so no directory can be made below it.
  setenv("TMPDIR", (tmp / "file").c_str(), 1);
  EXPECT_THROW(uniqueTemporaryDirectory(true), fs::filesystem_error);

  // An unset TMPDIR must be unset again, not left as an empty string.
  if (saved)
    setenv("TMPDIR", savedValue.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(Sysctl, ReadsIntegerValuesAndReportsPOSIXErrors) {
  // The expected value comes from the running kernel, as it differs between machines.
  const auto pidMax = std::stoll(testsupport::readFile("/proc/sys/kernel/pid_max"));
  EXPECT_EQ(VantrelOS::Sysctl::byName("kernel.pid_max"), pidMax);

  struct Case {
    std::string name;
    int code;
  };
  // A well-formed name without an entry gives ENOENT. Empty names, empty components, slashes and
  // values that are not integers give EINVAL, so "kernel/../../etc/passwd" is refused for its form
  // and not looked up.
  const std::vector<Case> cases = {
      {"sysctl.proc_translated", ENOENT},  {"kernel.no_such_value", ENOENT},
      {"kernel..pid_max", EINVAL},         {"", EINVAL},
      {"kernel/../../etc/passwd", EINVAL}, {"kernel.ostype", EINVAL},  // "Linux" is no integer
  };
  for (const auto& c : cases) {
    try {
      (void)VantrelOS::Sysctl::byName(c.name);
      ADD_FAILURE() << c.name << " gave a value";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::error_code(c.code, std::generic_category())) << c.name;
    }
  }
}

TEST(POSIXErrorFromErrno, CarriesErrnoAndRefusesNoError) {
  // Set directly before the conversion, since library calls in between could change errno.
  errno = EACCES;
  auto error = VantrelOS::posixErrorFromErrno();
  EXPECT_EQ(error.code(), std::error_code(EACCES, std::generic_category()));
  errno = 0;
  try {
    (void)VantrelOS::posixErrorFromErrno();
    FAIL() << "errno 0 gave an error value";
  } catch (const std::logic_error& refusal) {
    EXPECT_STREQ(refusal.what(), "failed to convert errno to POSIXErrorCode");
  }
}

}  // namespace
