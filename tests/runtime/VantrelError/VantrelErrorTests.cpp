/*
 * Checks the error type's codes, printed forms, cause handling and equality. The table of codes
 * drives the test of names and ordinals, while other tests build errors with and without a cause
 * and compare their text, hash or equality. The expected strings are spelled out in full, so a
 * change of punctuation or nesting in the printed form fails here.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#include "VantrelError/VantrelError.h"

namespace {

using Code = VantrelError::Code;

// The order matters: the position of an entry is the ordinal expected of its code, so unknown is 0
// and interrupted is 10.
const std::vector<std::pair<Code, std::string>> allCodes = {
    {Code::unknown, "unknown"},         {Code::invalidArgument, "invalidArgument"},
    {Code::internalError, "internalError"}, {Code::exists, "exists"},
    {Code::notFound, "notFound"},       {Code::cancelled, "cancelled"},
    {Code::invalidState, "invalidState"}, {Code::empty, "empty"},
    {Code::timeout, "timeout"},         {Code::unsupported, "unsupported"},
    {Code::interrupted, "interrupted"},
};

TEST(VantrelErrorCode, NamesAndRebuildingFromNames) {
  for (std::size_t i = 0; i < allCodes.size(); ++i) {
    const auto& [code, name] = allCodes[i];
    EXPECT_EQ(code.description(), name);
    EXPECT_EQ(code.ordinal(), static_cast<int>(i));
    EXPECT_EQ(VantrelError(name, "m", nullptr).code, code) << name;
  }
}

TEST(VantrelErrorCode, NameLookupIsExactAndUnknownNamesDoNotCrash) {
  EXPECT_EQ(VantrelError("notFound", "m", nullptr).code, Code::notFound);
  // A difference in case alone is enough to end up at unknown.
  EXPECT_EQ(VantrelError("NotFound", "m", nullptr).code, Code::unknown);
  EXPECT_EQ(VantrelError("somethingNew", "kept", nullptr).message, "kept");
}

// description starts with the code and quotes the message, errorDescription starts with the bare
// message, and both add the cause in its own full text. Quotes inside a message or a nested cause
// are not escaped.
TEST(VantrelError, TextForms) {
  struct Case {
    VantrelError error;
    std::string description;
    std::string errorDescription;
  };
  VantrelError inner(Code::internalError, "inner", std::runtime_error("disk full"));
  std::vector<Case> cases = {
      {VantrelError(Code::notFound, "m"), "notFound: \"m\"", "m"},
      {VantrelError(Code::empty, ""), "empty: \"\"", ""},
      {VantrelError(Code::notFound, "m", std::runtime_error("c")), "notFound: \"m\" (cause: \"c\")",
       "m (cause: \"c\")"},
      {VantrelError(Code::timeout, "outer", inner),
       "timeout: \"outer\" (cause: \"internalError: \"inner\" (cause: \"disk full\")\")",
       "outer (cause: \"internalError: \"inner\" (cause: \"disk full\")\")"},
      {VantrelError(Code::invalidArgument, "say \"hi\""), "invalidArgument: \"say \"hi\"\"", "say \"hi\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_EQ(c.error.errorDescription(), c.errorDescription);
    EXPECT_STREQ(c.error.what(), c.description.c_str());
  }
}

// A cause caught by its base class would be sliced to a bare std::exception
// whose text is only "std::exception"; such a cause does not compile.
TEST(VantrelError, ACauseKeepsItsOwnType) {
  EXPECT_FALSE((std::is_constructible_v<VantrelError, Code, std::string, const std::exception&>));
  EXPECT_TRUE((std::is_constructible_v<VantrelError, Code, std::string, const std::system_error&>));
  try {
    throw std::system_error(ENOENT, std::generic_category(), "/nowhere");
  } catch (const std::exception&) {
    // The exception_ptr refers to the object as thrown, so the system_error text survives although
    // the handler names only the base class.
    VantrelError error(Code::notFound, "m", std::current_exception());
    EXPECT_EQ(error.description(), "notFound: \"m\" (cause: \"/nowhere: No such file or directory\")");
  }
}

TEST(VantrelError, EqualityAndHashIgnoreTheCause) {
  VantrelError plain(Code::exists, "x");
  VantrelError withCause(Code::exists, "x", std::runtime_error("why"));
  VantrelError otherCode(Code::notFound, "x");
  EXPECT_EQ(plain, withCause);
  EXPECT_EQ(std::hash<VantrelError>{}(plain), std::hash<VantrelError>{}(withCause));
  EXPECT_FALSE(plain == otherCode);
  // plain and withCause collapse into one element, and otherCode, with the same message, stays
  // apart: 2 in total.
  std::unordered_set<VantrelError> set{plain, withCause, otherCode};
  EXPECT_EQ(set.size(), 2u);
}

TEST(VantrelError, MembersAreWritableAndWhatFollows) {
  // Text built once in the constructor would still say unknown and "a" here; what must reflect the
  // assigned members.
  VantrelError error(Code::unknown, "a");
  error.code = Code::cancelled;
  error.message = "b";
  EXPECT_TRUE(error.isCode(Code::cancelled));
  EXPECT_STREQ(error.what(), "cancelled: \"b\"");
}

}  // namespace
