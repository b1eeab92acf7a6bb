// Bring-up against what already runs: unchanged services kept, changed and
// stopped ones made anew, a failed bring-up undone only as far as it went,
// and containers the project did not make left alone by every operation.
#include <gtest/gtest.h>

#include "ComposeProjectFixture.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Compose/ComposeError.h"

namespace composebringuptests {

using composeplatform::contains;
using composeplatform::stepEvents;

// Three long-running services; `bCommand` is the second one's command.
std::string sleepersText(const std::string& bCommand) {
  // Ends inside the open quote of the command's third element; whoever appends it must add the
  // script and then close the quote and the bracket, or the YAML won't parse.
  const std::string service =
      "    image: ${IMAGE}\n"
      "    stop_grace_period: 1s\n"
      "    command: [\"sh\", \"-c\", \"";
  return "services:\n"
         "  a:\n" +
         service +
         "while true; do sleep 1; done\"]\n"
         "  b:\n" +
         service + bCommand +
         "\"]\n"
         "  c:\n" +
         service + "while true; do sleep 1; done\"]\n";
}

// Adds nothing to the fixture; it gives these tests their own suite name.
class ComposeBringUp : public composeplatform::ComposeProject {};

TEST_F(ComposeBringUp, ASecondUpKeepsUnchangedServicesAndMakesChangedAndStoppedOnesAnew) {
  const auto first = plan(sleepersText("while true; do sleep 1; done"), "p");
  Compose::up(first, {}, {}, {}, {});
  // Stopped through the container service, not through Compose, so the next bring-up has to notice
  // it from the container's actual state.
  ContainerService::stop("p-c", 1, std::nullopt);

  // The project name stays "p", so the plan maps to the same container names and can be matched
  // with what the first run left. Only b's command differs.
  const auto second = plan(sleepersText("echo changed; while true; do sleep 1; done"), "p");
  composeplatform::Recorder recorder;
  std::vector<std::string> touched;
  const auto result = Compose::up(
      second, recorder.diagnostic(), [&](const std::string& key) { touched.push_back(key); }, {},
      recorder.progress());
  EXPECT_EQ(result.reused, std::set<std::string>{"a"});
  // A vector rather than a set, so order and repeats count too. The kept service a must not be
  // reported, since a caller may use these keys to undo a bring-up.
  EXPECT_EQ(touched, (std::vector<std::string>{"b", "c"}));
  // Progress covers all three services, including the kept one, with the events of one service
  // finished before those of the next begin.
  std::vector<std::string> events;
  for (const auto* key : {"a", "b", "c"}) {
    for (auto& event : stepEvents(std::string("service ") + key)) events.push_back(event);
  }
  EXPECT_EQ(recorder.events(), events);
  EXPECT_TRUE(contains(recorder.lines(), "b: configuration changed \u2014 recreating \"p-b\""));
  for (const auto* id : {"p-a", "p-b", "p-c"}) EXPECT_TRUE(running(id)) << id;
  // The container name is the same before and after, so only the command shows that p-b really was
  // replaced.
  EXPECT_NE(container("p-b")->command().find("echo changed"), std::string::npos);

  // A third run of the same plan keeps everything.
  EXPECT_EQ(Compose::up(second, {}, {}, {}, {}).reused, (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(ComposeBringUp, AFailedUpIsTakenDownOnlyAsFarAsItWent) {
  const std::string base =
      "services:\n"
      "  base:\n    image: ${IMAGE}\n    stop_grace_period: 1s\n"
      "    command: [\"sh\", \"-c\", \"while true; do sleep 1; done\"]\n";
  const auto before = plan(base, "p");
  Compose::up(before, {}, {}, {}, {});

  // job exits with 3 while app waits for it to complete successfully, so the bring-up has to throw
  // before app is started. base is unchanged and already running.
  const auto grown =
      plan(base +
               "  job:\n    image: ${IMAGE}\n    networks: [extra]\n"
               "    command: [\"sh\", \"-c\", \"exit 3\"]\n"
               "  app:\n    image: ${IMAGE}\n"
               "    depends_on:\n      job:\n        condition: service_completed_successfully\n"
               "networks:\n  extra: {}\n",
           "p");
  // The callbacks fill these sets while up is still working; as it throws, there is no result to
  // read them from afterwards.
  std::set<std::string> touched;
  std::set<std::string> created;
  try {
    Compose::up(
        grown, {}, [&](const std::string& key) { touched.insert(key); },
        [&](const std::string& name) { created.insert(name); }, {});
    ADD_FAILURE() << "the job failed";
  } catch (const Compose::Error& error) {
    EXPECT_EQ(error.kind(), Compose::Error::Case::didNotComplete);
    EXPECT_EQ(error.errorDescription(), "service \"job\" didn't complete successfully: exit 3");
  }
  // base was kept and app was never reached, which leaves job as the only service to undo.
  EXPECT_EQ(touched, std::set<std::string>{"job"});
  EXPECT_EQ(created, std::set<std::string>{"extra"});

  // The two sets limit the takedown: the plan also names base, but base isn't in touched, so
  // p-base has to survive while p-job and the extra network go.
  const auto notices = Compose::down(grown, {}, false, touched, created, {}, {});
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(notices.empty()) << notices.front();
  EXPECT_FALSE(container("p-job"));
  EXPECT_TRUE(running("p-base"));
  EXPECT_FALSE(contains(networkNames(), "extra"));
}

TEST_F(ComposeBringUp, AContainerMadeByHandIsLeftAloneByEveryOperation) {
  // Made directly under the very name project p would give its web service, but without the
  // project label. The name alone must therefore not count as ownership.
  ContainerService::runContainer(image_, "p-web", {}, {}, {}, {"sh", "-c", "while true; do sleep 1; done"},
                                 false, false);
  const auto project = plan(
      "services:\n  web:\n    image: ${IMAGE}\n    command: [\"sleep\", \"60\"]\n"
      "  other:\n    image: ${IMAGE}\n    command: [\"sleep\", \"60\"]\n",
      "p");
  const std::string leftAlone =
      "service web: container \"p-web\" was not created by this project \u2014 left alone";

  composeplatform::Recorder stop;
  // The service other has no container either, yet stopping says nothing about it; starting and
  // restarting do.
  EXPECT_EQ(Compose::stop(project, stop.progress()), std::vector<std::string>{leftAlone});
  EXPECT_TRUE(stop.events().empty());
  EXPECT_TRUE(running("p-web"));

  composeplatform::Recorder start;
  EXPECT_EQ(Compose::start(project, {}, start.progress()),
            (std::vector<std::string>{"service other has no container \u2014 run up", leftAlone}));
  EXPECT_TRUE(start.events().empty());
  EXPECT_EQ(Compose::restart(project, {}, {}),
            (std::vector<std::string>{"service other has no container \u2014 run up", leftAlone}));
  EXPECT_TRUE(running("p-web"));

  try {
    // There is no list of notices to return here, so a foreign container is reported by throwing.
    Compose::runningContainer(project, "web");
    ADD_FAILURE() << "exec would run in a foreign container";
  } catch (const Compose::Error& error) {
    EXPECT_EQ(error.kind(), Compose::Error::Case::foreignContainer);
  }
  try {
    // Bringing up needs the name p-web for itself, so it fails instead of skipping the service.
    Compose::up(project, {}, {}, {}, {});
    ADD_FAILURE() << "up replaced a foreign container";
  } catch (const Compose::Error& error) {
    EXPECT_EQ(error.errorDescription(),
              "container \"p-web\" exists but was not created by this compose project (missing "
              "com.narvo.compose.project label) \u2014 delete or rename it, then run up again");
  }
  // Passing nullopt for both sets, unlike the sets handed over after a failed bring-up, puts no
  // such limit on the takedown; the foreign container still has to stay.
  EXPECT_EQ(Compose::down(project, {}, false, std::nullopt, std::nullopt, {}, {}),
            std::vector<std::string>{leftAlone});
  EXPECT_TRUE(running("p-web"));
}

}  // namespace composebringuptests

namespace composebringuptests {

TEST_F(ComposeBringUp, AServiceIsBuiltBeforeItsContainerAndAFailedBuildEndsTheBringUp) {
  // No Dockerfile: the build service refuses before it asks a builder.
  std::filesystem::create_directories(directory_ / "web");
  // With build and image both given, the image value names the build's result, which is why the
  // error's command ends in p-web:dev.
  const auto project = plan("services:\n  web:\n    build: ./web\n    image: p-web:dev\n", "p");
  composeplatform::Recorder recorder;
  std::vector<std::string> touched;
  try {
    Compose::up(
        project, recorder.diagnostic(), [&](const std::string& key) { touched.push_back(key); }, {},
        recorder.progress());
    ADD_FAILURE() << "nothing to build from";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.command, "build p-web:dev");
  }
  // The service step is reported first and the build step inside it; nothing follows once the
  // build has thrown.
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"service web false", "building web false"}));
  // A service counts as touched only after its build, so undoing this bring-up would have nothing
  // to remove for web.
  EXPECT_TRUE(touched.empty()) << "the service was touched before its image existed";
  EXPECT_FALSE(container("p-web"));
}

}  // namespace composebringuptests
