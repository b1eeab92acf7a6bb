/*
 * Prepares the environment, stores an activity in a namespace-level token if an argument starts
 * with a harness prefix, so that it outlasts the scan, and then dispatches the full argument list.
 */
#include "Tarnwick/Main/Main.h"

#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Main/Dispatch.h"

namespace Main {

std::optional<Activity> activityToken;

namespace {

void beginHarnessActivity(const std::vector<std::string>& args) {
  for (const auto& word : args) {
    if (word.starts_with("--snapshot") || word.starts_with("--probe") || word.starts_with("--pose")) {
      activityToken = Activity{"headless UI harness"};
      return;
    }
  }
}

}  // namespace

void main(const std::vector<std::string>& args) {
  ContainerBinary::bootstrapEnvironment();
  beginHarnessActivity(args);
  Dispatch::dispatch(args);
}

}  // namespace Main
