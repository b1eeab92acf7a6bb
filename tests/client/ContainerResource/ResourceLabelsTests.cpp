/*
 * Pins down which label keys and labels are accepted, what the errors carry, how label sets are
 * built, compared and decoded, and the form of default ids. The rules are tested directly through
 * the two validate functions first, then through construction and decoding of a whole set, which
 * apply them too. The tables pair an input with its outcome, so a new rule is covered by adding a
 * row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerResource/ManagedResource.h"
#include "ContainerResource/ResourceLabels.h"
#include "RecordTestSupport.h"

namespace {

using ContainerResource::AppErrorCode;
using ContainerResource::ErrorMetadata;
using ContainerResource::ResourceLabels;

// The code of the LabelError the key rule throws, or "" when the key passes.
std::string keyFailure(const std::string& key) {
  // Only a LabelError is turned into text; another exception type leaves the helper and fails the
  // test that called it.
  try {
    ResourceLabels::validateLabelKey(key);
    return "";
  } catch (const ResourceLabels::LabelError& error) {
    return error.code().rawValue;
  }
}

TEST(ResourceLabelKeys, KeyRuleChecksLengthBeforeContent) {
  struct Case {
    std::string key;
    std::string failure;
  };
  // The keys of 128 and 129 bytes sit on both sides of the length limit. An empty key counts as a
  // content failure, not a length failure. The key with a zero byte is built with an explicit
  // length of 3, because from a plain literal the string would end at that byte and become the
  // valid key a.
  const std::vector<Case> cases = {
      {"com.veduv.container.resource.role", ""},
      {"a", ""},
      {"a-b.c", ""},
      {"team.app/tier", ""},
      {"a/b/c", ""},
      {"0", ""},
      {std::string(128, 'k'), ""},
      {std::string(129, 'k'), "invalid_label_key_length"},
      {std::string(129, 'A'), "invalid_label_key_length"},  // would also break the content rule
      {"", "invalid_label_key_content"},
      {"A", "invalid_label_key_content"},
      {"a_b", "invalid_label_key_content"},
      {"-a", "invalid_label_key_content"},
      {"a-", "invalid_label_key_content"},
      {"a.", "invalid_label_key_content"},
      {".a", "invalid_label_key_content"},
      {"a..b", "invalid_label_key_content"},
      {"a/", "invalid_label_key_content"},
      {"/a", "invalid_label_key_content"},
      {"a//b", "invalid_label_key_content"},
      {"a b", "invalid_label_key_content"},
      {"a/../b", "invalid_label_key_content"},
      {"../etc", "invalid_label_key_content"},
      {"a\n", "invalid_label_key_content"},  // a trailing line end is not taken as the end of the key
      {"a\tb", "invalid_label_key_content"},
      {std::string("a\0b", 3), "invalid_label_key_content"},
      {"caf\xc3\xa9", "invalid_label_key_content"},
      {"\xff\xfe", "invalid_label_key_content"},
  };
  // The size is printed as well as the key, since control bytes and very long keys are hard to
  // read in a failure message.
  for (const auto& c : cases)
    EXPECT_EQ(keyFailure(c.key), c.failure) << "key of " << c.key.size() << " bytes: " << c.key;
}

TEST(ResourceLabelKeys, FailuresCarryTheOffendingValueInOrderedMetadata) {
  try {
    ResourceLabels::validateLabelKey(std::string(129, 'k'));
    // Reached only when nothing was thrown, so a key that is wrongly accepted cannot pass the test
    // unnoticed.
    FAIL();
  } catch (const ResourceLabels::LabelError& error) {
    EXPECT_EQ(error.code(), AppErrorCode::invalidLabelKeyLength);
    // The metadata compares as a sequence, so the key has to come before maxLength, and the limit
    // is carried as text.
    EXPECT_EQ(error.metadata(), (ErrorMetadata{{"key", std::string(129, 'k')}, {"maxLength", "128"}}));
    EXPECT_EQ(error.underlyingError(), nullptr);
  }
  try {
    // validateLabel applies the key rule too. The value v is fine here, so the error is about the
    // key, and for a content failure the metadata holds the key alone without a maxLength.
    ResourceLabels::validateLabel("Bad", "v");
    FAIL();
  } catch (const ResourceLabels::LabelError& error) {
    EXPECT_EQ(error.metadata(), (ErrorMetadata{{"key", "Bad"}}));
    EXPECT_STREQ(error.what(), "invalid_label_key_content (key: \"Bad\")");
  }
  // One byte too long: 1 for the key, 1 for the equals sign and 4095 for the value make 4097,
  // against a limit of 4096.
  std::string value(4095, 'v');
  try {
    ResourceLabels::validateLabel("k", value);
    FAIL();
  } catch (const ResourceLabels::LabelError& error) {
    EXPECT_EQ(error.code(), AppErrorCode::invalidLabelLength);
    // The metadata carries the joined key=value text, which is what the limit is measured on, not
    // the value alone.
    EXPECT_EQ(error.metadata(), (ErrorMetadata{{"label", "k=" + value}, {"maxLength", "4096"}}));
  }
}

TEST(ResourceLabelKeys, LabelLengthCountsUserPerceivedCharacters) {
  const std::string e_acute = "\xc3\xa9";       // one character, two bytes
  const std::string e_combining = "e\xcc\x81";  // one character, three bytes
  struct Case {
    std::string key;
    std::string value;
    bool valid;
  };
  // The length is that of key=value, so the equals sign takes one place. A key of 1 leaves 4094
  // for the value, and a key of 128 leaves 4096 - 129 = 3967; one character more fails in both
  // cases.
  std::vector<Case> cases = {
      {"k", std::string(4094, 'v'), true},
      {"k", std::string(4095, 'v'), false},
      {"k", "", true},
      {std::string(128, 'k'), std::string(4096 - 129, 'v'), true},
      {std::string(128, 'k'), std::string(4096 - 128, 'v'), false},
  };
  // Both strings hold 4094 characters but 8188 and 12282 bytes. They pass only if the length
  // counts characters; a count of bytes would refuse both, and a count of code points would refuse
  // the second, which has 8188 of them.
  std::string accented, combined;
  for (int i = 0; i < 4094; ++i) {
    accented += e_acute;
    combined += e_combining;
  }
  cases.push_back({"k", accented, true});
  // One more character brings the label to 4097, which shows that the limit still holds for text
  // outside ASCII.
  cases.push_back({"k", accented + e_acute, false});
  cases.push_back({"k", combined, true});
  cases.push_back({"k", combined + e_combining, false});
  for (const auto& c : cases) {
    bool valid = true;
    try {
      ResourceLabels::validateLabel(c.key, c.value);
    } catch (const ResourceLabels::LabelError& error) {
      valid = false;
      // The keys in this table are valid, so a failure has to come from the label length and not
      // from the key rule.
      EXPECT_EQ(error.code(), AppErrorCode::invalidLabelLength);
    }
    EXPECT_EQ(valid, c.valid) << c.key.size() << "-byte key, " << c.value.size() << "-byte value";
  }
}

TEST(ResourceLabelSets, ConstructionValidatesAndKeepsTheMapUnchanged) {
  // Values are not held to the key rule: capitals, a space and an empty value are all accepted.
  ResourceLabels labels({{"tier", "Web Front"}, {"team.app/owner", ""}});
  EXPECT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels["tier"], "Web Front");
  EXPECT_EQ(labels["absent"], std::nullopt);
  // Equality ignores the order in which the entries were given.
  EXPECT_EQ(ResourceLabels({{"b", "2"}, {"a", "1"}}), ResourceLabels({{"a", "1"}, {"b", "2"}}));
  // One bad key rejects the whole set, even though the other entry is valid.
  EXPECT_THROW(ResourceLabels({{"ok", "1"}, {"Not OK", "2"}}), ResourceLabels::LabelError);

  ResourceLabels empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_FALSE(empty.isBuiltin());
  // An empty set is written as an empty object, not as null.
  EXPECT_EQ(recordtests::encode(empty), "{}");
}

TEST(ResourceLabelSets, BuiltinNeedsTheRoleKeyWithExactlyBuiltin) {
  struct Case {
    ResourceLabels::Map labels;
    bool builtin;
  };
  // The match is exact on both key and value: a capital letter, a trailing space or the short key
  // role is enough to make it false, while further labels do no harm.
  const std::vector<Case> cases = {
      {{{"com.veduv.container.resource.role", "builtin"}}, true},
      {{{"com.veduv.container.resource.role", "builtin"}, {"other", "x"}}, true},
      {{{"com.veduv.container.resource.role", "Builtin"}}, false},
      {{{"com.veduv.container.resource.role", "builtin "}}, false},
      {{{"com.veduv.container.resource.role", "builder"}}, false},
      {{{"role", "builtin"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ResourceLabels(c.labels).isBuiltin(), c.builtin);
}

TEST(ResourceLabelSets, DecodingAppliesTheRulesWithTheirOwnError) {
  struct Case {
    const char* text;
    std::string failure;
  };
  // A well-formed object that breaks a label rule fails with the label error itself, not wrapped
  // in a decoding error. Only JSON of the wrong shape, such as a number as value or an array as
  // the whole, is a decoding failure.
  const std::vector<Case> cases = {
      {R"({"a":"1","b.c/d":""})", "no error"},
      {R"({"Bad":"x"})", "label: invalid_label_key_content (key: \"Bad\")"},
      {R"({"a":1})", "decoding: typeMismatch at a: Expected to decode String but found a number instead."},
      {R"(["a"])",
       "decoding: typeMismatch: Expected to decode Dictionary<String, Any> but found an array instead."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::decodeFailure<ResourceLabels>(c.text), c.failure) << c.text;
}

TEST(AppErrorCodes, NamedCodesAndEquality) {
  EXPECT_EQ(AppErrorCode::invalidArgument.rawValue, "invalid_argument");
  EXPECT_EQ(AppErrorCode::invalidLabelKeyLength.rawValue, "invalid_label_key_length");
  EXPECT_EQ(AppErrorCode::invalidLabelKeyContent.rawValue, "invalid_label_key_content");
  EXPECT_EQ(AppErrorCode::invalidLabelLength.rawValue, "invalid_label_length");
  EXPECT_EQ(AppErrorCode("invalid_argument"), AppErrorCode::invalidArgument);
  EXPECT_NE(AppErrorCode("anything"), AppErrorCode::invalidArgument);
  // Equal codes have to hash alike, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<AppErrorCode>{}(AppErrorCode("x")), std::hash<AppErrorCode>{}(AppErrorCode("x")));

  ResourceLabels::LabelError error(AppErrorCode("custom"), {});
  error.setCode(AppErrorCode::invalidArgument);
  // The keys are set as z then a on purpose: a container that sorts its keys would swap them, and
  // both checks on the order below would fail.
  error.setMetadata({{"z", "1"}, {"a", "2"}});
  EXPECT_EQ(error.code(), AppErrorCode::invalidArgument);
  EXPECT_EQ(error.metadata(), (ErrorMetadata{{"z", "1"}, {"a", "2"}}));
  // The text of what() has to follow the setters; one fixed at construction would still say
  // custom.
  EXPECT_STREQ(error.what(), "invalid_argument (z: \"1\", a: \"2\")");
}

TEST(DefaultIds, SixtyFourHexCharactersThatDiffer) {
  std::string first = ContainerResource::generateDefaultId();
  std::string second = ContainerResource::generateDefaultId();
  EXPECT_EQ(first.size(), 64u);
  // No position holds a character outside the lower-case hex digits, so capitals would fail as
  // well.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, second);
}

TEST(DefaultIds, EachHalfIsPaddedWithZerosOnTheRight) {
  struct Case {
    unsigned long long high, low;
    std::string hex;
  };
  // The two halves form one 128-bit number, written in hex without leading zeros and then filled
  // with zeros on the right up to 32 digits. High 1 with low 0 is a 1 and 16 zeros, 17 digits, so
  // 15 zeros follow. A high half starting with a zero digit gives 31 digits and one zero at the
  // end.
  const std::vector<Case> cases = {
      {0, 0, std::string(32, '0')},
      {0, 0x1f, "1f" + std::string(30, '0')},
      {1, 0, "1" + std::string(16, '0') + std::string(15, '0')},
      {0x0fffffffffffffffULL, ~0ULL, std::string(31, 'f') + "0"},
      {~0ULL, ~0ULL, std::string(32, 'f')},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerResource::rightPaddedHex128(c.high, c.low), c.hex);
}

}  // namespace
