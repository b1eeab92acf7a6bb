/*
 * Pins variable substitution on single strings and on whole documents. substitute walks one text,
 * looks names up in the given environment and reports through two caller-owned collections: the
 * names already warned about and the warnings themselves. interpolate applies the same rules to
 * the string values of a parsed document. Because the caller owns the set of warned names, its
 * lifetime decides how often an unset variable is reported.
 */
#include <gtest/gtest.h>

#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeReader.h"

namespace {

using Compose::Environment;
using Compose::Error;

struct Substituted {
  std::string text;
  Compose::Warnings warnings;
};

// Starts with a fresh set of warned names, so one case cannot silence the warnings of another.
Substituted substituted(const std::string& text, const Environment& environment) {
  std::set<std::string> warned;
  Substituted result;
  result.text = Compose::substitute(text, environment, warned, result.warnings);
  return result;
}

// UNSET, VAR, OTHER and MISSING are left out on purpose: the cases use them as unset names.
const Environment forms = {{"SET", "v"}, {"EMPTY", ""}, {"A", "1"}};

TEST(ComposeInterpolation, EveryFormAgainstSetEmptyAndUnset) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A colon makes an operator treat an empty variable like an unset one: ${EMPTY:-w} gives w,
  // ${EMPTY-w} gives nothing. An unbraced name runs as far as it can, so $SET_x looks up SET_x and
  // not SET. Nested braces are matched to find the end, but a default is inserted without being
  // substituted itself: ${VAR:-${OTHER}} gives ${OTHER}.
  const std::vector<Case> cases = {
      {"$SET", "v"},
      {"${SET}", "v"},
      {"$EMPTY", ""},
      {"${EMPTY}", ""},
      {"${SET:-w}", "v"},
      {"${EMPTY:-w}", "w"},
      {"${UNSET:-w}", "w"},
      {"${SET-w}", "v"},
      {"${EMPTY-w}", ""},
      {"${UNSET-w}", "w"},
      {"${SET:?m}", "v"},
      {"${SET?m}", "v"},
      {"${EMPTY?m}", ""},
      {"${SET:+a}", "a"},
      {"${EMPTY:+a}", ""},
      {"${UNSET:+a}", ""},
      {"${SET+a}", "a"},
      {"${EMPTY+a}", "a"},
      {"${UNSET+a}", ""},
      {"$$", "$"},
      {"$$SET", "$SET"},
      {"a$", "a$"},
      {"$1 $- $.", "$1 $- $."},
      {"${1}", ""},
      {"$SET_x", ""},
      {"${SET}_x", "v_x"},
      {"$SET-x", "v-x"},
      {"x${EMPTY?err}y", "xy"},
      {"${VAR:-${OTHER}}", "${OTHER}"},
      {"${SET:-${OTHER}}", "v"},
      {"${UNSET:-a:b}", "a:b"},
      {"${UNSET:-}", ""},
      {"${}", "${}"},
      {"${:-x}", "${:-x}"},
      {"pre ${A", "pre ${A"},
      {"${", "${"},
      {"${A}${A", "1${A"},
      {"no dollars", "no dollars"},
      // A "$" joined by a combining mark is another character, as is a letter.
      {"$\u0301SET", "$\u0301SET"},
      {"$Ae\u0301", "1e\u0301"},
  };
  for (const auto& c : cases) EXPECT_EQ(substituted(c.text, forms).text, c.expected) << c.text;
}

TEST(ComposeInterpolation, RequiredFormsFailWithNameAndMessage) {
  struct Case {
    std::string text;
    std::string name;
    std::string message;
  };
  // In the last case the error must be raised although a valid ${SET} follows.
  const std::vector<Case> cases = {
      {"x:${MISSING:?tag required}", "MISSING", "tag required"},
      {"${EMPTY:?must not be empty}", "EMPTY", "must not be empty"},
      {"${UNSET?}", "UNSET", ""},
      {"${UNSET:?a}${SET}", "UNSET", "a"},
  };
  for (const auto& c : cases) {
    try {
      substituted(c.text, forms);
      // Reached when nothing was thrown; without it an accepted text would pass unnoticed.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error, Error::requiredVariable(c.name, c.message)) << c.text;
    }
  }
}

TEST(ComposeInterpolation, UnsetVariablesAreWarnedOncePerSet) {
  std::set<std::string> warned;
  Compose::Warnings warnings;
  // The plain forms of MISSING give nothing, OTHER gives x, GONE- gives y and GONE:+ gives
  // nothing, hence "xy". Forms with an operator say what to do when the name is unset and so do
  // not warn.
  EXPECT_EQ(Compose::substitute("${MISSING}$MISSING${OTHER:-x}${GONE-y}${GONE:+z}", forms, warned, warnings),
            "xy");
  // The same warned set is passed again, so this third use of MISSING adds no second warning.
  EXPECT_EQ(Compose::substitute("$MISSING", forms, warned, warnings), "");
  EXPECT_EQ(warnings,
            std::vector<std::string>{"variable \"MISSING\" is not set — substituting an empty string"});
}

TEST(ComposeInterpolation, UnsupportedFormsAreCopiedAndWarnedEachTime) {
  // The first form appears twice and is reported twice, so these warnings bypass the once-per-name
  // set. Being set does not help either: ${SET:x} is left alone as well.
  const auto result = substituted("${VAR/a/b} ${VAR:} ${VAR/a/b} ${SET:x}", forms);
  EXPECT_EQ(result.text, "${VAR/a/b} ${VAR:} ${VAR/a/b} ${SET:x}");
  EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                 "\"${VAR/a/b}\" is not a supported substitution — left as-is",
                                 "\"${VAR:}\" is not a supported substitution — left as-is",
                                 "\"${VAR/a/b}\" is not a supported substitution — left as-is",
                                 "\"${SET:x}\" is not a supported substitution — left as-is",
                             }));
  // Forms without a name or without a closing brace are also copied, but silently.
  EXPECT_TRUE(substituted("${} ${:-x} ${A", forms).warnings.empty());
}

TEST(ComposeInterpolation, DocumentValuesAreSubstitutedButKeysAndScalarsAreNot) {
  using Compose::YAML::Value;
  Value document = Value::mapping({
      {"${A}", Value::fromString("$A")},
      {"list", Value::list({Value::fromString("${A}x"), Value::fromInt(5), Value::null()})},
      {"flag", Value::fromBool(true)},
  });
  // Built by hand because its key is an integer. keys and items run in parallel, so the entry at
  // one index of keys belongs to the same index of items.
  Value numberKeys;
  numberKeys.kind = Value::Kind::mapping;
  numberKeys.keys = {Value::fromInt(1)};
  numberKeys.items = {Value::fromString("$A")};
  // Both pushes are needed to keep the two lists the same length; they put numberKeys at index 3.
  document.keys.push_back(Value::fromString("odd"));
  document.items.push_back(numberKeys);

  std::set<std::string> warned;
  Compose::Warnings warnings;
  const Value result = Compose::interpolate(document, forms, warned, warnings);
  // The key is spelt like a reference and A is 1, yet it must survive unchanged while its value
  // becomes 1.
  EXPECT_EQ(result.keys[0].string, "${A}");
  EXPECT_EQ(result.items[0].string, "1");
  EXPECT_EQ(result.items[1], Value::list({Value::fromString("1x"), Value::fromInt(5), Value::null()}));
  EXPECT_EQ(result.items[2], Value::fromBool(true));
  EXPECT_EQ(result.items[3], numberKeys) << "a mapping with other keys is left as it is";
}

}  // namespace
