/*
 * Pins how .env text becomes an Environment and how that is merged with the process environment.
 * parseDotEnv takes the text with two lookup sources and returns the values the text set plus
 * warnings; effectiveEnvironment finds the file, has it applied under the process environment and
 * returns the merged map. The tests go from single lines to line breaks, then substitution across
 * lines, and end with real files in temporary directories.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ComposeTestSupport.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeFiles.h"
#include "Tarnwick/Compose/ComposeReader.h"
#include "TestSupport.h"

namespace {

using Compose::Environment;
using Compose::Error;
using composetest::writeFile;

TEST(ComposeDotEnv, LineForms) {
  struct Case {
    std::string line;
    std::optional<std::string> key;  // none: the line sets nothing
    std::string value;
  };
  // A hash starts a comment when a blank precedes it: "10 # in $USD" gives 10, while abc#def and a
  // leading #def stay whole. An opening quote without a partner remains part of the value, and
  // then even " # x" is kept. Backslashes have no special meaning, also inside double quotes.
  const std::vector<Case> cases = {
      {"TAG=3.19", "TAG", "3.19"},
      {"export EXPORTED=yes", "EXPORTED", "yes"},
      {"exportX=1", "exportX", "1"},
      {"export  TWO=blanks", "TWO", "blanks"},
      {"QUOTED=\"q value\"", "QUOTED", "q value"},
      {"SINGLE='s value'", "SINGLE", "s value"},
      {"EMPTY=", "EMPTY", ""},
      {"EMPTYQ=\"\"", "EMPTYQ", ""},
      {"  SPACED  =  padded  ", "SPACED", "padded"},
      {"\tTABS\t=\tv", "TABS", "v"},
      {"EQ=a=b", "EQ", "a=b"},
      {"PRICE=10 # in $USD", "PRICE", "10"},
      {"HASH=abc#def", "HASH", "abc#def"},
      {"LEAD=#def", "LEAD", "#def"},
      {"PASS='k$mn' # login", "PASS", "k$mn"},
      {"DQ=\"a b\" trailing", "DQ", "a b"},
      {"OPEN='abc # x", "OPEN", "'abc # x"},
      {"OPEND=\"abc", "OPEND", "\"abc"},
      {"ESC=\"a\\nb\"", "ESC", "a\\nb"},
      {"BACK=a\\ b", "BACK", "a\\ b"},
      {"MIXED='a\"b'", "MIXED", "a\"b"},
      {"UNI=\u00a0spaced\u3000", "UNI", "spaced"},
      {"# comment", std::nullopt, ""},
      {"   # indented comment", std::nullopt, ""},
      {"not a key-value line", std::nullopt, ""},
      {"=value", std::nullopt, ""},
      {"  =value", std::nullopt, ""},
      {"weird key!=1", "weird key!", "1"},
  };
  for (const auto& c : cases) {
    // A line that sets nothing is dropped without a warning, so warnings must be empty for the
    // malformed cases too.
    const auto result = Compose::parseDotEnv(c.line, {}, {});
    EXPECT_TRUE(result.warnings.empty()) << c.line;
    if (!c.key) {
      EXPECT_TRUE(result.values.empty()) << c.line;
      continue;
    }
    EXPECT_EQ(result.values, (Environment{{*c.key, c.value}})) << c.line;
  }
}

TEST(ComposeDotEnv, LineBreaksAndMultiLineValues) {
  const Environment expected = {{"A", "plain"}, {"B", "quoted"}};
  // The last entry is a run of several breaks: the blank lines it makes set nothing.
  for (const std::string breakText :
       {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029", "\n\n\r\n"}) {
    EXPECT_EQ(Compose::parseDotEnv("A=plain" + breakText + "B=\"quoted\"" + breakText, {}, {}).values,
              expected);
  }
  // A quoted value does not run over a line break: each line stands alone.
  EXPECT_EQ(Compose::parseDotEnv("M=\"first\nsecond\"\nN=1", {}, {}).values,
            (Environment{{"M", "\"first"}, {"N", "1"}}));
}

TEST(ComposeDotEnv, SubstitutionSeesEarlierLinesFallbackAndProcess) {
  // SHARED is in the process, the fallback and the text. REF becomes "process", so lookups prefer
  // the process, yet the result still lists SHARED as "dotenv", since it holds what the text set.
  const Environment process = {{"HOME", "/Users/tester"}, {"SHARED", "process"}};
  const Environment fallback = {{"BASE", "one"}, {"SHARED", "fallback"}};
  // Lines are resolved from top to bottom. B is 12 because A is still 1 there, and AFTER is 3
  // because A was set again. KEEP_EMPTY is read before EMPTY is set and takes its default; KEEP2
  // comes after that line and does not.
  const auto result = Compose::parseDotEnv(
      "A=1\nB=${A}2\nSHARED=dotenv\nREF=${SHARED}\nHOMEPATH=\"${HOME}/test\"\nHOMELITERAL='${HOME}/test'\n"
      "CROSS=${BASE}-cross\nLITERAL=$$HOME\nA=3\nAFTER=$A\nGONE=${MISSING}${MISSING}\nKEEP_EMPTY=${EMPTY-"
      "kept}\n"
      "EMPTY=\nCOLON_EMPTY=${EMPTY:-fell}\nKEEP2=${EMPTY-kept}",
      process, fallback);
  EXPECT_EQ(result.values, (Environment{{"A", "3"},
                                        {"B", "12"},
                                        {"SHARED", "dotenv"},
                                        {"REF", "process"},
                                        {"HOMEPATH", "/Users/tester/test"},
                                        {"HOMELITERAL", "${HOME}/test"},
                                        {"CROSS", "one-cross"},
                                        {"LITERAL", "$HOME"},
                                        {"AFTER", "3"},
                                        {"GONE", ""},
                                        {"KEEP_EMPTY", "kept"},
                                        {"EMPTY", ""},
                                        {"COLON_EMPTY", "fell"},
                                        {"KEEP2", ""}}));
  // GONE names MISSING twice, but one read warns about a variable once.
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"variable \"MISSING\" is not set — substituting an empty string"});
}

TEST(ComposeDotEnv, RequiredVariableEndsTheRead) {
  // The inner catch compares the error and throws it again, so that EXPECT_THROW still fails when
  // the parse succeeds; a catch alone would let that pass.
  EXPECT_THROW(
      {
        try {
          Compose::parseDotEnv("OK=1\nNEEDED=${MISSING:?must be set}\n", {}, {});
        } catch (const Error& error) {
          EXPECT_EQ(error, Error::requiredVariable("MISSING", "must be set"));
          throw;
        }
      },
      Error);
}

TEST(ComposeEffectiveEnvironment, DefaultFileExplicitFileAndProcessEnvironment) {
  testsupport::TemporaryDirectory project;
  testsupport::TemporaryDirectory other;
  writeFile(project / ".env", "# dotenv fixture\nTAG=3.19\nSHARED=dotenv\nREF=${SHARED}\nnot a line");
  writeFile(other / "alt.env", "ONLY=here\n");

  // Here SHARED ends as "process" in the result itself: the process environment is laid over the
  // file's values. TAG comes from the file and PROC_ONLY from the process.
  const auto withDefault = Compose::effectiveEnvironment(project.path(), std::nullopt,
                                                         {{"SHARED", "process"}, {"PROC_ONLY", "1"}});
  EXPECT_EQ(withDefault.environment,
            (Environment{{"TAG", "3.19"}, {"SHARED", "process"}, {"REF", "process"}, {"PROC_ONLY", "1"}}));
  EXPECT_TRUE(withDefault.warnings.empty());

  // This directory holds alt.env but no .env, and a missing default file is not an error.
  const auto withoutFile = Compose::effectiveEnvironment(other.path(), std::nullopt, {{"A", "b"}});
  EXPECT_EQ(withoutFile.environment, (Environment{{"A", "b"}}));

  // An explicit file replaces the default one instead of adding to it, so the project's TAG is
  // absent.
  const auto explicitFile = Compose::effectiveEnvironment(project.path(), (other / "alt.env").string(), {});
  EXPECT_EQ(explicitFile.environment, (Environment{{"ONLY", "here"}}));

  try {
    Compose::effectiveEnvironment(project.path(), "nope.env", {});
    ADD_FAILURE() << "a missing explicit file was accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error, Error::envFileNotFound("nope.env")) << "the path as the caller gave it";
  }
}

TEST(ComposeEffectiveEnvironment, UnreadableFilesCountAsMissing) {
  testsupport::TemporaryDirectory project;
  // The byte e9 followed by a newline is not valid UTF-8, so the file exists but cannot be read as
  // text.
  writeFile(project / "latin1.env", "A=caf\xe9\n");
  std::filesystem::create_directory(project / "dir.env");
  for (const char* name : {"latin1.env", "dir.env"}) {
    EXPECT_THROW(Compose::effectiveEnvironment(project.path(), (project / name).string(), {}), Error) << name;
  }
  // The same bytes in the default .env raise nothing: the file is passed over like a missing one
  // and P alone remains.
  writeFile(project / ".env", "A=caf\xe9\n");
  EXPECT_EQ(Compose::effectiveEnvironment(project.path(), std::nullopt, {{"P", "1"}}).environment,
            (Environment{{"P", "1"}}));
}

}  // namespace
