// Malformed compose and environment files: mutations of the fixtures must
// give a plan or one of the reader's own errors, never anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "ComposeTestSupport.h"
#include "Tarnwick/Compose/ComposeReader.h"

namespace {

using namespace composetest;

// Makes one to four edits, each deleting up to eight bytes, inserting one structural character,
// copying a slice of the text to another place, or cutting the text off. Every choice is drawn
// from the caller's generator, so its state and the text decide the result.
std::string mutated(std::string text, std::mt19937& random) {
  // The last two bytes are a control character and a lone UTF-8 lead byte, so some inputs are not
  // valid text.
  static const std::string structural = "{}[]:,-&*!|>'\"\n\t #$%<?@`\\\x01\xc3";
  const int edits = 1 + static_cast<int>(random() % 4);
  // Deleting or cutting at position 0 can leave nothing, and the modulo below needs a nonzero
  // size.
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const std::size_t at = random() % text.size();
    switch (random() % 4) {
      case 0:
        text.erase(at, 1 + random() % 8);
        break;
      case 1:
        text.insert(at, 1, structural[random() % structural.size()]);
        break;
      case 2:
        text.insert(at, text.substr(random() % text.size(), random() % 40));
        break;
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

TEST(ComposeRobustness, MutatedFixturesFailOnlyWithTheReadersErrors) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(COMPOSE_FIXTURES_DIR)) {
    if (entry.path().extension() == ".yaml" || entry.path().extension() == ".env") {
      seeds.push_back(fixtureText(std::filesystem::relative(entry.path(), COMPOSE_FIXTURES_DIR).string()));
    }
  }
  ASSERT_GT(seeds.size(), 10u);
  std::mt19937 random(20261217);
  const Compose::Environment environment = {{"SET", "v"}, {"EMPTY", ""}};
  int plans = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = mutated(seeds[random() % seeds.size()], random);
    try {
      const auto plan = Compose::parse(text, "fuzz", "/base", environment);
      EXPECT_FALSE(plan.services.empty());
      ++plans;
    } catch (const Compose::Error&) {
    } catch (const Compose::YAML::LoadError&) {
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unexpected " << error.what() << " for:\n" << text;
    }
    try {
      // The same text, YAML or not, also goes to the environment reader, where a Compose::Error
      // must be of kind requiredVariable; another exception type is not caught here and fails the
      // test.
      Compose::parseDotEnv(text, environment, {});
    } catch (const Compose::Error& error) {
      EXPECT_EQ(error.kind(), Compose::Error::Case::requiredVariable);
    }
  }
  EXPECT_GT(plans, 100) << "the mutations should leave many files readable";
}

}  // namespace
