/*
 * Checks the compose YAML reader from two sides: single plain scalars are compared with what
 * Python's yaml module makes of them, and whole documents are compared with values written out by
 * hand. The scalars go straight to resolvePlainScalar, while the other tests go through load,
 * which gives an empty optional when there is no document and throws LoadError on bad input. Only
 * the Python comparison needs an outside program.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "Tarnwick/Compose/YAMLValue.h"
#include "TestSupport.h"

namespace {

using Compose::YAML::LoadError;
using Compose::YAML::Value;

// Turns the empty optional into an exception, so a test never dereferences a missing document. A
// LoadError from load passes through unchanged, which the malformed "!!int" case relies on.
Value loaded(const std::string& text) {
  auto value = Compose::YAML::load(text);
  if (!value) throw std::runtime_error("no document");
  return *value;
}

// The plain scalars whose YAML 1.1 type matters to compose files: booleans
// that look like words, numbers in several bases, base-60 numbers that look
// like ports and times, and near misses of each.
const std::vector<std::string> plainScalars = {
    "true",
    "True",
    "TRUE",
    "false",
    "yes",
    "Yes",
    "YES",
    "no",
    "No",
    "on",
    "On",
    "ON",
    "off",
    "Off",
    "OFF",
    "y",
    "n",
    "Y",
    "tRue",
    "~",
    "null",
    "Null",
    "NULL",
    "nULL",
    "0",
    "5",
    "-5",
    "+5",
    "1_000",
    "017",
    "0o17",
    "09",
    "0x1F",
    "0x_1f",
    "0b101",
    "-0b11",
    "22:22",
    "8080:80",
    "1:30",
    "190:20:30",
    "1:60",
    "0:30",
    "0.5",
    "2.0",
    "1.",
    ".5",
    "-.5",
    "1e3",
    "1.5e3",
    "1.5e+3",
    "1.5E-3",
    "+.inf",
    "-.Inf",
    ".nan",
    ".NaN",
    "1_0.5",
    "3.19",
    "1.2.3",
    "1:30.5",
    "128m",
    "1m30s",
    "500ms",
    "nginx:1",
    "80/tcp",
    "127.0.0.1:80:80",
    "::1",
    "+",
    "0x",
    "0b",
    "9223372036854775807",
    "-9223372036854775808",
    "2001-12-14",
};

TEST(YAMLLoader, PlainScalarTypesAgreeWithAYAML11Reader) {
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  nlohmann::json input = plainScalars;
  // Each scalar through the outside reader, as [type, value] ("str" for
  // anything but null, bool, int and float).
  const std::string script = R"(
import json, sys, yaml, math
out = []
for s in json.load(sys.stdin):
    v = yaml.safe_load("k: " + s)["k"]
    if v is None: out.append(["null", None])
    elif isinstance(v, bool): out.append(["bool", v])
    elif isinstance(v, int): out.append(["int", str(v)])
    elif isinstance(v, float): out.append(["float", "nan" if math.isnan(v) else repr(v)])
    else: out.append(["str", str(v)])
print(json.dumps(out))
)";
  // The list goes in on standard input and comes back in the same order, so expected[i] belongs to
  // plainScalars[i]. Integers travel as decimal text and floats as Python's repr, which keeps
  // large integers and all float digits exact.
  const auto result = testsupport::runCommand({"python3", "-c", script}, input.dump());
  // Only a missing python3 skips the test. A python3 without the yaml module exits with an error
  // and fails here, before its empty output is parsed.
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  const auto expected = nlohmann::json::parse(result.standardOutput);
  for (std::size_t i = 0; i < plainScalars.size(); ++i) {
    const std::string& text = plainScalars[i];
    const Value ours = Compose::YAML::resolvePlainScalar(text);
    const std::string type = expected[i][0];
    if (text == "2001-12-14") {
      // The outside reader makes a date; compose has no dates, so it stays text.
      EXPECT_TRUE(ours.isString()) << text;
      continue;
    }
    if (type == "null") {
      EXPECT_TRUE(ours.isNull()) << text;
    } else if (type == "bool") {
      // The kind is asserted before the matching field is read, since a field of another kind
      // would say nothing. A failed assertion ends the whole test, so later scalars go unchecked.
      ASSERT_TRUE(ours.isBool()) << text;
      EXPECT_EQ(ours.boolean, expected[i][1].get<bool>()) << text;
    } else if (type == "int") {
      ASSERT_EQ(ours.kind, Value::Kind::integer) << text;
      // Compared as decimal text whatever the base of the source: "0x1F" is 31, and the base-60
      // "22:22" is 22 * 60 + 22 = 1342.
      EXPECT_EQ(std::to_string(ours.integer), expected[i][1].get<std::string>()) << text;
    } else if (type == "float") {
      ASSERT_EQ(ours.kind, Value::Kind::floating) << text;
      const std::string theirs = expected[i][1];
      // NaN is unequal even to itself, so it is sent as a word and tested with isnan.
      if (theirs == "nan") {
        EXPECT_TRUE(std::isnan(ours.floating)) << text;
      } else {
        // Exact equality holds because repr writes enough digits to restore the same double; stod
        // also reads the "inf" and "-inf" that repr gives for infinities.
        EXPECT_EQ(ours.floating, std::stod(theirs)) << text;
      }
    } else {
      ASSERT_TRUE(ours.isString()) << text;
      EXPECT_EQ(ours.string, expected[i][1].get<std::string>()) << text;
    }
  }
}

TEST(YAMLLoader, QuotedAndTaggedScalars) {
  // Each key tries one way of overriding plain resolution. Quotes and the bare "!" force a string,
  // "!!" tags pick the type even over quotes, and the unknown "!custom" changes nothing, so its 5
  // is still an integer.
  const Value document = loaded(
      "a: 'true'\nb: \"5\"\nc: !!str 5\nd: !!int \"7\"\ne: !!float 2\nf: ! yes\ng: |\n  block\nh: >-\n  "
      "folded\n"
      "i: !custom 5\nj:\nk: ''\n");
  EXPECT_EQ(*document.find("a"), Value::fromString("true"));
  EXPECT_EQ(*document.find("b"), Value::fromString("5"));
  EXPECT_EQ(*document.find("c"), Value::fromString("5"));
  EXPECT_EQ(*document.find("d"), Value::fromInt(7));
  EXPECT_EQ(*document.find("e"), Value::fromDouble(2));
  EXPECT_EQ(*document.find("f"), Value::fromString("yes"));
  // A literal block keeps its final newline, while the "-" in ">-" strips it from the folded one.
  EXPECT_EQ(*document.find("g"), Value::fromString("block\n"));
  EXPECT_EQ(*document.find("h"), Value::fromString("folded"));
  EXPECT_EQ(*document.find("i"), Value::fromInt(5));
  // Nothing after the colon is null, but a quoted nothing is an empty string.
  EXPECT_EQ(*document.find("j"), Value::null());
  EXPECT_EQ(*document.find("k"), Value::fromString(""));
  // A tag its text cannot satisfy is an error; the value does not fall back to a string.
  EXPECT_THROW(loaded("a: !!int five"), LoadError);
}

TEST(YAMLLoader, AnchorsAliasesAndMergeKeys) {
  const Value document = loaded(R"(
x-base: &base
  image: alpine
  environment: &env {A: "1", B: "2"}
x-more: &more {user: root, image: ignored}
services:
  one:
    <<: *base
    image: busybox
  two:
    <<: [*more, *base]
    environment: *env
  three: *base
)");
  const Value& services = *document.find("services");
  const Value& one = *services.find("one");
  EXPECT_EQ(*one.find("image"), Value::fromString("busybox")) << "own keys win over merged ones";
  EXPECT_EQ(one.find("environment")->find("B")->string, "2");
  // The merge key is used up by the merge and leaves no entry of its own.
  EXPECT_EQ(one.find("<<"), nullptr);
  const Value& two = *services.find("two");
  // Both sources have an image: "ignored" from x-more and "alpine" from x-base. The list names
  // x-more first, so its value stays.
  EXPECT_EQ(*two.find("image"), Value::fromString("ignored")) << "earlier merge sources win";
  EXPECT_EQ(*two.find("user"), Value::fromString("root"));
  EXPECT_EQ(*services.find("three"), *document.find("x-base"));
  EXPECT_EQ(*loaded("a: {\"<<\": {b: 1}}").find("a")->find("<<"), Value::mapping({{"b", Value::fromInt(1)}}))
      << "a quoted << is an ordinary key";
}

TEST(YAMLLoader, KeysOfOtherTypesMakeNoStringMapping) {
  // The three keys resolve to the integer 1, the boolean true and the string "1"; only the last
  // makes a string mapping.
  const Value document = loaded("a: {1: x}\nb: {yes: x}\nc: {'1': x}\n");
  EXPECT_FALSE(document.find("a")->isStringMapping());
  EXPECT_FALSE(document.find("b")->isStringMapping());
  EXPECT_TRUE(document.find("c")->isStringMapping());
  // Lookup by text does not match the integer key 1, although both are written alike.
  EXPECT_EQ(document.find("a")->find("1"), nullptr);
}

TEST(YAMLLoader, Failures) {
  // Empty text and a lone comment hold no document, whereas "---" opens one whose content is null.
  // Callers must tell these two results apart.
  EXPECT_EQ(Compose::YAML::load(""), std::nullopt);
  EXPECT_EQ(Compose::YAML::load("# only a comment\n"), std::nullopt);
  EXPECT_EQ(Compose::YAML::load("---\n"), Value::null());
  // In order: an unclosed list, a mapping nested on one line, a second document, a duplicate key,
  // an unknown alias, an alias inside its own anchor, two merges of something other than a
  // mapping, a tab as indentation, and bytes that are not UTF-8.
  const std::vector<std::string> bad = {
      "a: [1, 2",     "a: b: c",      "a: 1\n---\nb: 2\n", "a: 1\na: 2\n", "a: *nothing\n",
      "a: &x [*x]\n", "a: {<<: 5}\n", "a: {<<: [5]}\n",    "\t- tab\n",    std::string("a: \xff\xfe\n"),
  };
  for (const auto& text : bad) {
    // Caught by hand instead of with EXPECT_THROW so that the message can be read too: it has to
    // mention a line. Any other exception type escapes and fails the test.
    try {
      Compose::YAML::load(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const LoadError& error) {
      EXPECT_NE(std::string(error.what()).find("line"), std::string::npos) << error.what();
    }
  }
}

TEST(YAMLLoader, LimitsBoundAliasExpansionAndDepth) {
  // Each level doubles the one before: 2^30 nodes once expanded.
  std::string laughs = "a0: &a0 [x, x]\n";
  // The first pass appends "a1: &a1 [*a0, *a0]". The text grows by one short line per level, so a
  // limit on input size alone would not stop this document.
  for (int i = 1; i <= 30; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
              std::to_string(i - 1) + "]\n";
  }
  EXPECT_THROW(Compose::YAML::load(laughs), LoadError);
  // The brackets balance, so depth is the only thing wrong here. With the next check this places
  // the limit somewhere from 100 levels, which must load, to below 10000, which must not.
  EXPECT_THROW(Compose::YAML::load(std::string(10000, '[') + std::string(10000, ']')), LoadError);
  EXPECT_NO_THROW(Compose::YAML::load(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
