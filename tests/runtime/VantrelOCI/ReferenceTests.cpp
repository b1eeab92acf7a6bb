/*
 * Pins the grammar of image references and the regular expression helper they are matched with.
 * Reference::parse splits text into domain, path, tag and digest; normalize, resolvedDomain,
 * withTag and withDigest then work on the parsed object, and withName builds one from a bare name.
 * Refusals go through the shared refusal helper, which returns the message, so the tables also fix
 * which rule reports first when an input breaks more than one. The hostile input tests bound the
 * running time of the patterns on long texts that nearly match.
 */
#include <gtest/gtest.h>

#include <functional>

#include "OCITesting.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/NamedGroupRegex.h"
#include "VantrelOCI/Reference.h"

using VantrelOCI::Reference;

namespace {

using ocitesting::digest;
using ocitesting::hex64;
using ocitesting::none;

using ocitesting::refusal;

// The first component is a domain when it holds a dot or a colon or is "localhost"; otherwise it
// belongs to the path, as in "team/app". Slashes before a domain are dropped. When a text has both
// tag and digest, parsing keeps just the digest, so "app:1.0@sha256:..." has no tag and its
// description omits "1.0".
TEST(Reference, ParsesIntoDomainPathTagAndDigest) {
  struct Case {
    std::string text;
    std::optional<std::string> domain;
    std::string path;
    std::optional<std::string> tag;
    std::optional<std::string> digest;
    std::string description;
  };
  // 128 characters is the longest tag accepted; the refusal table below tries 129.
  const std::string longTag(128, 't');
  const Case cases[] = {
      {"app", none, "app", none, none, "app"},
      {"app:1.0", none, "app", "1.0", none, "app:1.0"},
      {"team/app", none, "team/app", none, none, "team/app"},
      {"registry.example.com/team/app:v2", "registry.example.com", "team/app", "v2", none,
       "registry.example.com/team/app:v2"},
      {"host:5000/app", "host:5000", "app", none, none, "host:5000/app"},
      {"localhost/app", "localhost", "app", none, none, "localhost/app"},
      {"localhost:5000/app", "localhost:5000", "app", none, none, "localhost:5000/app"},
      {"/registry.example.com/app", "registry.example.com", "app", none, none, "registry.example.com/app"},
      {"//localhost/app", "localhost", "app", none, none, "localhost/app"},
      {"[::1]:5000/app", "[::1]:5000", "app", none, none, "[::1]:5000/app"},
      {"a.b/c.d__e-f/g_h", "a.b", "c.d__e-f/g_h", none, none, "a.b/c.d__e-f/g_h"},
      {"app:" + longTag, none, "app", longTag, none, "app:" + longTag},
      {"app@" + digest, none, "app", none, digest, "app@" + digest},
      {"app:1.0@" + digest, none, "app", none, digest, "app@" + digest},
      {"app:\xc3\xa9t\xc3\xa9", none, "app", "\xc3\xa9t\xc3\xa9", none, "app:\xc3\xa9t\xc3\xa9"},
      {"app@sha256:" + std::string(64, 'A'), none, "app", none, "sha256:" + std::string(64, 'A'),
       "app@sha256:" + std::string(64, 'A')},
  };
  for (const auto& c : cases) {
    auto reference = Reference::parse(c.text);
    EXPECT_EQ(reference->domain(), c.domain) << c.text;
    EXPECT_EQ(reference->path(), c.path) << c.text;
    EXPECT_EQ(reference->tag(), c.tag) << c.text;
    EXPECT_EQ(reference->digest(), c.digest) << c.text;
    EXPECT_EQ(reference->description(), c.description) << c.text;
  }
}

// The order of the rules shows in the messages. 385 characters fail the limit on the whole
// reference, while 300 pass it and fail the 255 limit on the name. "host:port/app" is reported as
// a bad domain because its colon marks the first component as one, whereas "/team/app" gets the
// general format message.
TEST(Reference, Refusals) {
  const std::string invalidFormat = "invalid format for image reference";
  // One capital letter is enough to miss the rule for 64 hex characters; the text is then refused
  // as an ordinary path, since paths take no capitals.
  std::string upperHex = hex64;
  upperHex[0] = 'A';
  // The domain and its slash count towards the name: 21 characters plus 234 make 255, the largest
  // size allowed. The table adds one letter to reach 256.
  const std::string longName = "registry.example.com/" + std::string(234, 'a');  // 255 characters
  const std::pair<std::string, std::string> cases[] = {
      {std::string(385, 'a'), "reference length 385 greater than 384"},
      {hex64, "cannot specify 64 byte hex string as reference"},
      {upperHex, invalidFormat},
      {"", invalidFormat},
      {"/", invalidFormat},
      {"localhost", invalidFormat},
      {"localhost/", "invalid domain localhost/ for reference localhost/"},
      {"-bad.example.com/app", "invalid domain -bad.example.com for reference -bad.example.com/app"},
      {"host:port/app", "invalid domain host:port for reference host:port/app"},
      {"/team/app", invalidFormat},
      {"App", invalidFormat},
      {"a--b", invalidFormat},
      {"-app", invalidFormat},
      {"app-", invalidFormat},
      {"team//app", invalidFormat},
      {"app:", invalidFormat},
      {"app:" + std::string(129, 't'), invalidFormat},
      {"app@sha256:abc", invalidFormat},
      {"app:-x", invalidFormat},
      {longName + "a", "repo length 256 greater than 255"},
      {std::string(300, 'a'), "repo length 300 greater than 255"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(refusal([&] { Reference::parse(text); }), message) << text.substr(0, 80);
  // The other side of the limit: exactly 255 characters still parse.
  EXPECT_EQ(Reference::parse(longName)->name().size(), 255u);
}

// The sum is 255 for the name, 1 for the colon and 128 for the tag, which gives exactly 384.
// Counting bytes instead would refuse this reference. The extra character in the second step also
// makes the tag 129 long, so the message tells which of the two rules ran first.
TEST(Reference, LengthsCountUserPerceivedCharacters) {
  const std::string name = "registry.example.com/" + std::string(234, 'a');  // 255 characters
  std::string tag;
  for (int i = 0; i < 128; ++i) tag += "\xc3\xa9";  // "é", two bytes each
  // 384 characters in 512 bytes: within the limit.
  auto reference = Reference::parse(name + ":" + tag);
  EXPECT_EQ(reference->tag(), tag);
  // One more character is refused by the length rule, before the tag pattern.
  EXPECT_EQ(refusal([&] { Reference::parse(name + ":" + tag + "\xc3\xa9"); }),
            "reference length 385 greater than 384");
  // "e" and a combining accent are one character; CR LF is one too.
  EXPECT_EQ(VantrelOCI::graphemeClusterCount("e\xcc\x81x"), 2u);
  // The three clusters are "a", the CR LF pair and "b".
  EXPECT_EQ(VantrelOCI::graphemeClusterCount("a\r\nb"), 3u);
}

// normalize adds the tag "latest" only when there is neither tag nor digest. It puts "library/"
// before a single-component path on docker.io or registry-1.docker.io, so "docker.io/team/app"
// keeps its path. The domain is compared with its case, which leaves "Docker.io/alpine" without
// the prefix.
TEST(Reference, Normalize) {
  struct Case {
    std::string text;
    std::string normalized;
  };
  const Case cases[] = {
      {"app", "app:latest"},
      {"docker.io/alpine", "docker.io/library/alpine:latest"},
      {"registry-1.docker.io/alpine:3", "registry-1.docker.io/library/alpine:3"},
      {"docker.io/team/app", "docker.io/team/app:latest"},
      {"Docker.io/alpine", "Docker.io/alpine:latest"},
      {"example.com/alpine@" + digest, "example.com/alpine@" + digest},
  };
  for (const auto& c : cases) {
    auto reference = Reference::parse(c.text);
    // The call changes the reference in place, so the description must be read after it.
    reference->normalize();
    EXPECT_EQ(reference->description(), c.normalized) << c.text;
  }
  // A reference without a domain does not gain a default one.
  auto plain = Reference::parse("app");
  plain->normalize();
  EXPECT_EQ(plain->domain(), none);
}

// Only the answer is mapped: docker.io becomes registry-1.docker.io, another domain comes back as
// it is, and a missing domain stays missing. The static resolveDomain applies the same mapping to
// a plain string.
TEST(Reference, ResolvedDomain) {
  EXPECT_EQ(Reference::parse("docker.io/library/alpine")->resolvedDomain(), "registry-1.docker.io");
  EXPECT_EQ(Reference::parse("example.com/app")->resolvedDomain(), "example.com");
  EXPECT_EQ(Reference::parse("app")->resolvedDomain(), none);
  EXPECT_EQ(Reference::resolveDomain("docker.io"), "registry-1.docker.io");
  EXPECT_EQ(Reference::resolveDomain("quay.example"), "quay.example");
}

// Both methods return a new reference in which the tag and the digest replace each other. The
// argument may carry its own separator, ":" for a tag or "@" for a digest, and the result is the
// same.
TEST(Reference, WithTagAndWithDigest) {
  auto digested = Reference::parse("example.com/app@" + digest);
  auto beta = digested->withTag("beta");
  EXPECT_EQ(beta->description(), "example.com/app:beta");
  EXPECT_EQ(beta->digest(), none);
  EXPECT_EQ(digested->withTag(":beta")->description(), beta->description());
  EXPECT_EQ(digested->description(), "example.com/app@" + digest);  // unchanged

  auto tagged = Reference::parse("app:1");
  EXPECT_EQ(tagged->withDigest(digest)->description(), "app@" + digest);
  EXPECT_EQ(tagged->withDigest("@" + digest)->tag(), none);

  // The separator of the other kind is refused, as is an empty argument, so a digest cannot slip
  // in through withTag, nor a tag through withDigest.
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { tagged->withTag(""); }, "invalid format for image reference"},
      {[&] { tagged->withTag("a b"); }, "invalid format for image reference"},
      {[&] { tagged->withTag("@" + digest); }, "invalid format for image reference"},
      {[&] { tagged->withTag(":@" + digest); }, "invalid format for image reference"},
      {[&] { tagged->withDigest(""); }, "invalid format for image reference"},
      {[&] { tagged->withDigest(":1"); }, "invalid format for image reference"},
      {[&] { tagged->withDigest("sha256:abc"); }, "invalid format for image reference"},
  };
  for (const auto& [call, message] : refusals) EXPECT_EQ(refusal(call), message);
}

// An empty domain must be stored as absent, or the name could come out as "/app" instead of "app".
TEST(Reference, ConstructorStoresEmptyDomainAsAbsent) {
  Reference reference("app", std::string(), std::string("1"), none);
  EXPECT_EQ(reference.domain(), none);
  EXPECT_EQ(reference.name(), "app");
  // Unlike parse, the constructor can be given a tag and a digest together.
  Reference both("app", std::string("h.io"), std::string("1"), digest);
  EXPECT_EQ(both.description(), "h.io/app:1");  // a tag wins over a digest
}

// withName insists on a domain, so "app", which parse accepts, is refused. The length is checked
// first: 256 letters have no domain either, yet the message is about the length.
TEST(Reference, WithName) {
  auto named = Reference::withName("registry.example.com/team/app");
  EXPECT_EQ(named->domain(), "registry.example.com");
  EXPECT_EQ(named->path(), "team/app");
  EXPECT_EQ(named->tag(), none);
  EXPECT_EQ(refusal([] { Reference::withName("app"); }), "image reference domain or path is empty");
  EXPECT_EQ(refusal([] { Reference::withName(std::string(256, 'a')); }), "name length 256 greater than 255");
}

TEST(Reference, TagsTakeUnicodeWordCharactersOnly) {
  struct Case {
    std::string tag;
    bool accepted;
  };
  // The accepted rows are letters, marks, digits, joiners and connector punctuation beyond ASCII.
  // Symbols, spaces, fractions and broken UTF-8 are refused; malformed bytes must end in the
  // ordinary format error too.
  const Case cases[] = {
      {"v1\xc3\xa9", true},                // é, a letter
      {"\xe6\x97\xa5\xe6\x9c\xac", true},  // two CJK ideographs
      {"e\xcc\x81", true},                 // a combining mark
      {"a\xe2\x80\x8d"
       "b",
       true},                      // ZERO WIDTH JOINER
      {"\xd9\xa1\xd9\xa2", true},  // Arabic-Indic digits
      {"\xe2\x85\xab", true},      // ROMAN NUMERAL TWELVE, a letter number
      {"\xe2\x92\xb6", true},      // CIRCLED LATIN CAPITAL LETTER A, alphabetic
      {"x\xe2\x80\xbf", true},     // UNDERTIE, connector punctuation
      {"v1\xe2\x82\xac", false},   // €, a symbol
      {"a\xc2\xa0", false},        // NO-BREAK SPACE
      {"\xc2\xbd", false},         // ½, a number that is no digit
      {"a\xff", false},            // not UTF-8
      {"a\xc3", false},            // cut UTF-8
      {"\xed\xa0\x80", false},     // an encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // Each tag goes through parse and withTag, because the two entry points have to agree on what
    // a tag may contain.
    if (c.accepted) {
      EXPECT_EQ(Reference::parse("app:" + c.tag)->tag(), c.tag);
      EXPECT_EQ(Reference::parse("app")->withTag(c.tag)->tag(), c.tag);
    } else {
      EXPECT_EQ(refusal([&] { Reference::parse("app:" + c.tag); }), "invalid format for image reference");
      EXPECT_EQ(refusal([&] { Reference::parse("app")->withTag(c.tag); }),
                "invalid format for image reference");
    }
  }
  // Nothing but a tag takes characters beyond ASCII.
  EXPECT_EQ(refusal([] { Reference::parse("\xc3\xa9/app"); }), "invalid format for image reference");
  // The dot makes the first component a domain, so this message names the domain, while the
  // dotless text above fails as a path.
  EXPECT_EQ(refusal([] { Reference::parse("h\xc3\xa9.io/app"); }),
            "invalid domain h\xc3\xa9.io for reference h\xc3\xa9.io/app");
}

// Input crafted against the patterns, at the longest each rule lets reach it
// (thousands of characters where nothing limits the length first).
TEST(Reference, HostileInputTakesLinearTime) {
  // The closing "!" fits no pattern. It makes the match fail only after the long run has been
  // consumed, which is where a backtracking matcher would start trying every other split.
  const std::string labels = testsupport::repeated("ab.", 126) + "!";  // with "/app", 383 characters
  const std::string runs = std::string(383, 'a') + "!";
  const std::string longTag = testsupport::repeated("a-", 2500) + "!";
  // The parse inputs stay within 384 characters and the withName input is exactly 255 (252 + 1 +
  // 2), so the length rules do not turn them away before the patterns run. withTag and withDigest
  // receive about 5000 characters.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"domain", [&] { Reference::parse(labels + "/app"); }},
      {"path", [&] { Reference::parse(runs); }},
      {"path after a domain", [&] { Reference::parse("h.io/" + std::string(378, 'a') + "!"); }},
      {"bracketed address", [&] { Reference::parse("[" + std::string(380, ':') + "/a"); }},
      {"name", [&] { Reference::withName(testsupport::repeated("ab.", 84) + "!/a"); }},
      {"tag", [&] { Reference::parse("app")->withTag(longTag); }},
      {"digest", [&] { Reference::parse("app")->withDigest("sha256:" + std::string(5000, 'a')); }},
  };
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    // The refusal is checked inside the timed call, so an input that was accepted would fail as
    // well as one that took too long.
    EXPECT_LT(testsupport::timeTaken([&] { EXPECT_THROW(call(), VantrelError); }),
              testsupport::hostileInputBound);
  }
}

TEST(NamedGroupRegex, HostileInputTakesLinearTime) {
  // The pattern is ambiguous on purpose: "aaa" can be split as a+a+a, a+aa or aa+a, and the number
  // of splits grows exponentially with the length. As no "b" follows, a backtracking matcher would
  // go through them all before giving up.
  const VantrelOCI::NamedGroupRegex nested("(?<runs>(?:a|aa)+)+b");
  const std::string text = std::string(5000, 'a') + "!";
  EXPECT_LT(testsupport::timeTaken([&] {
              EXPECT_FALSE(nested.matchesEntirely(text));
              EXPECT_EQ(nested.firstMatchGroups(text), std::nullopt);
            }),
            testsupport::hostileInputBound);
}

TEST(NamedGroupRegex, MatchesUsesTheFirstMatchOnly) {
  // The optional group that took no part in the match is left out of the map instead of appearing
  // with an empty value.
  EXPECT_EQ(VantrelOCI::matches("ab12", "(?<letters>[a-z]+)(?<digits>[0-9]*)(?<none>x)?"),
            (std::map<std::string, std::string>{{"letters", "ab"}, {"digits", "12"}}));
  // Without named groups, a successful match gives an empty map, so an empty result does not mean
  // failure.
  EXPECT_TRUE(VantrelOCI::matches("abc", "[a-z]+").empty());
  // The first match at the start is "a"; no other match is tried.
  EXPECT_EQ(refusal([] { VantrelOCI::matches("ab", "(?<x>a|ab)"); }), "invalid format for image reference");
  // The pattern occurs here, but only from the second character, and the match has to cover the
  // text from its start.
  EXPECT_EQ(refusal([] { VantrelOCI::matches("xab", "(?<x>ab)"); }), "invalid format for image reference");
  // A malformed pattern has an error type of its own, separate from the refusal of a text that
  // does not match.
  EXPECT_THROW(VantrelOCI::matches("a", "(?<x>"), VantrelOCI::RegexCompileError);
  // Names come in the order in which the groups stand in the pattern; plain and non-capturing
  // groups are skipped.
  EXPECT_EQ(VantrelOCI::captureGroupNames(Reference::pathPattern),
            (std::vector<std::string>{"path", "tag", "digest"}));
  EXPECT_TRUE(VantrelOCI::captureGroupNames("(a)(?:b)").empty());
}

}  // namespace
