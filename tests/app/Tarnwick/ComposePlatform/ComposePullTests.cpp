// A project's images pulled from the registry: one step and one "pull:" line
// per service in plan order, and the first image that cannot be had ends
// the pull with its error.
#include <gtest/gtest.h>

#include "ComposeProjectFixture.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Compose/ComposePull.h"

namespace composepulltests {

using composeplatform::Recorder;
using composeplatform::stepEvents;

class ComposePull : public composeplatform::ComposeProject {};

TEST_F(ComposePull, EachServicesImageInPlanOrderUntilOneCannotBeHad) {
  Recorder recorder;
  const auto good =
      plan("services: {a: {image: \"${IMAGE}\"}, b: {image: \"${IMAGE}\", depends_on: [a]}}", "pulls");
  Compose::pull(good, recorder.progress(), recorder.output());
  std::vector<std::string> expected = stepEvents("service a");
  const auto b = stepEvents("service b");
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(recorder.events(), expected);
  const auto printed = recorder.printed();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.front(), "pull: " + image_ + "\n");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "pull: " + image_ + "\n"), 2);
  for (const auto& text : printed) EXPECT_TRUE(text.starts_with("pull: ") || text.starts_with("  ")) << text;

  recorder.clear();
  const auto missing = reference("narvo/absent:v1");
  const auto bad = plan("services: {a: {image: \"" + missing + "\"}, b: {image: \"${IMAGE}\"}}", "pulls");
  try {
    Compose::pull(bad, recorder.progress(), recorder.output());
    ADD_FAILURE() << "an image the registry does not have was pulled";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.command, "pull " + missing);
  }
  EXPECT_EQ(recorder.events(), std::vector<std::string>{"service a false"}) << "b is never begun";
  EXPECT_EQ(recorder.printed(), std::vector<std::string>{"pull: " + missing + "\n"});
}

}  // namespace composepulltests
