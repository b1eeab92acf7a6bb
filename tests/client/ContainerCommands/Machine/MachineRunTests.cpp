// `machine run` and the first boot's user set-up, against protocol-level
// stand-ins of the machine service and the API server (which runs a machine's
// processes): the process each command asks for, its exit status, and the
// host terminal, which is restored on every way out, also after a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../../../host/xpc/XPCTestSupport.h"
#include "FakeAPIServer.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/MachineAPIService/Client/MachineSnapshot.h"
#include "TestSupport.h"
#include "TmuxSession.h"

namespace {

using nlohmann::json;
using testsupport::CommandResult;
using testsupport::FakeAPIServer;
using testsupport::FakeReply;
using testsupport::RecordedRequest;

// Wraps the text in single quotes for sh, where nothing inside is special but the quote itself.
// Each inner quote closes the string, adds an escaped quote and opens it again, so it's becomes
// 'it'\''s'. Empty text gives '', which still counts as an argument.
std::string quoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// The snapshot a scripted bootMachine hands back. With initialized false the client makes the user
// before it runs anything; with true it goes straight to the command. homeMount decides whether
// the host's home is there to work in.
std::string machineJSON(bool initialized, const std::string& homeMount = "none") {
  const MachineAPIClient::MachineConfiguration configuration(
      "dev",
      JSONCoding::decode<ContainerResource::ImageDescription>(
          R"({"reference":"narvo/busybox:v1","descriptor":{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
          R"("digest":"sha256:)" +
          std::string(64, '0') + R"(","size":1}})"),
      VantrelOCI::Platform::current(), MachineAPIClient::UserSetup{.username = "ada", .uid = 501, .gid = 20});
  MachineAPIClient::MachineSnapshot snapshot{
      configuration, ContainerResource::RuntimeStatus::running,
      ContainerPersistence::MachineConfig().with({{"home-mount", homeMount}})};
  // Differs from the machine's id "dev" on purpose: boot and stop requests must carry "dev",
  // process requests "machine-dev", and the tests tell the two apart.
  snapshot.containerId = "machine-dev";
  snapshot.initialized = initialized;
  return JSONCoding::encode(snapshot);
}

class MachineRun : public ::testing::Test {
 protected:
  // The environment is set on the line itself, so it holds both under run() and in the shell that
  // tmux starts. Every part goes through quoted(), as both callers hand the line to a shell.
  std::string commandLine(const std::vector<std::string>& arguments) const {
    std::string line = "env XDG_RUNTIME_DIR=" + quoted(runtime_.path().string()) +
                       " HOME=" + quoted(home_.path().string()) + " " + quoted(CONTAINER_EXECUTABLE);
    for (const auto& argument : arguments) line += " " + quoted(argument);
    return line;
  }

  CommandResult run(const std::vector<std::string>& arguments) const {
    // exec puts the client in the shell's place, so the exit status is the client's own. Standard
    // input from /dev/null is what makes these runs count as having no terminal.
    return testsupport::runCommand({"sh", "-c", "exec " + commandLine(arguments) + " </dev/null"});
  }

  // The process definition travels as JSON text in one field of the request, so it is parsed
  // before its members are compared.
  static json processOf(const RecordedRequest& request) { return json::parse(request.text("processConfig")); }

  // count is the number of requests over all routes, not of matching ones; the filter comes
  // afterwards. A create, a start and a wait need 3, even when only the create is looked at. The
  // order of arrival is kept, so at(1) is the second match.
  std::vector<RecordedRequest> requestsOf(const FakeAPIServer& server, const std::string& route,
                                          std::size_t count) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : server.requests(count))
      if (request.route == route) matching.push_back(std::move(request));
    return matching;
  }

  // Members are built in order of declaration and destroyed in reverse, so the runtime directory
  // is there before either server and outlives both. Keep it first.
  xpctest::RuntimeDirectory runtime_;
  testsupport::TemporaryDirectory home_;
  // Machine calls and process calls go to two separate servers, so the counts given to requestsOf
  // are separate too: a boot does not count among the container requests.
  FakeAPIServer machines_{"com.veduv.container.core.machine-apiserver"};
  FakeAPIServer containers_;
};

TEST_F(MachineRun, ACommandRunsThroughTheInitAsTheChosenUser) {
  machines_.answer("bootMachine", FakeReply().data("snapshot", machineJSON(true)));
  machines_.answer("bootMachine", FakeReply().data("snapshot", machineJSON(true)));
  machines_.start();
  containers_.answer("containerCreateProcess", FakeReply().echoProcess());
  containers_.answer("containerStartProcess", FakeReply());
  // A status other than 0 or 1 shows that the process's own exit code comes through, not a general
  // success or failure of the client.
  containers_.answer("containerWait", FakeReply().int64("exitCode", 3).afterProcessEnds());
  // The detached run gets a create and a start but no second containerWait, as it returns without
  // waiting for the process.
  containers_.answer("containerCreateProcess", FakeReply());
  containers_.answer("containerStartProcess", FakeReply());
  containers_.start();

  const auto attached = run({"machine", "run", "-n", "dev", "--root", "-e", "PATH=/opt/bin", "-e", "A=1",
                             "--ulimit", "nofile=8", "ls", "-d", "/tmp"});
  EXPECT_EQ(attached.exitStatus, 3) << attached.standardError;
  EXPECT_EQ(attached.standardOutput, "");
  const auto boot = machines_.requests(1).at(0);
  EXPECT_EQ(boot.text("id"), "dev");
  // The attached run makes three requests here: create, start and wait.
  const auto created = requestsOf(containers_, "containerCreateProcess", 3).at(0);
  EXPECT_EQ(created.text("id"), "machine-dev");
  const json process = processOf(created);
  EXPECT_EQ(process["executable"], "/sbin.machine/init");
  // The command's words follow "-s" one by one, not joined into a single string.
  EXPECT_EQ(process["arguments"], json({"-s", "ls", "-d", "/tmp"}));
  // Follows from run(), whose standard input is /dev/null.
  EXPECT_EQ(process["terminal"], false);
  // --root wins over the machine's own user, 501:20. The expected value goes through the same
  // encoder, so the test does not spell out the JSON form.
  EXPECT_EQ(process["user"],
            json::parse(JSONCoding::encode(ContainerResource::ProcessConfiguration::User::id(0, 0))));
  // No -w was given and this machine has home-mount "none", so there is no host directory to carry
  // over.
  EXPECT_EQ(process["workingDirectory"], "/");
  // Stays empty even though --ulimit nofile=8 was given.
  EXPECT_EQ(process["rlimits"], json::array());
  std::vector<std::string> environment = process["environment"];
  // The order of the variables is not part of the test. Comparing the whole list also shows that
  // nothing was added to the two given.
  std::sort(environment.begin(), environment.end());
  EXPECT_EQ(environment, (std::vector<std::string>{"A=1", "PATH=/opt/bin"}));

  // Detached: the machine's id, not the process's; the user and directory as asked.
  const auto detached =
      run({"machine", "run", "-n", "dev", "-d", "-w", "/srv", "--uid", "7", "--gid", "8", "sleep", "9"});
  EXPECT_EQ(detached.exitStatus, 0) << detached.standardError;
  EXPECT_EQ(detached.standardOutput, "dev\n");
  // Three requests from the attached run and two from this one make 5; the second create is this
  // run's.
  const auto second = requestsOf(containers_, "containerCreateProcess", 5).at(1);
  EXPECT_EQ(processOf(second)["user"],
            json::parse(JSONCoding::encode(ContainerResource::ProcessConfiguration::User::id(7, 8))));
  EXPECT_EQ(processOf(second)["workingDirectory"], "/srv");
  // Both processes live in the same container, so each run needs an identifier of its own.
  EXPECT_NE(second.text("processIdentifier"), created.text("processIdentifier"));
}

// A first boot makes the user with "init -u" as root; when that fails the
// machine is stopped and the terminal comes back as it was.
TEST_F(MachineRun, AFailedUserSetUpStopsTheMachineAndRestoresTheTerminal) {
  NARVO_REQUIRE_PROGRAM("tmux");
  machines_.answer("bootMachine", FakeReply().data("snapshot", machineJSON(false)));
  // The stop is made to fail as well, to see which of the two errors the user is shown.
  machines_.answer("stopMachine", FakeReply::error("internalError", "cannot stop"));
  machines_.start();
  // Only one process is scripted, the set-up; its exit code 1 below is the failure under test.
  containers_.answer("containerCreateProcess", FakeReply().echoProcess());
  containers_.answer("containerStartProcess", FakeReply());
  containers_.answer("containerWait", FakeReply().int64("exitCode", 1).afterProcessEnds());
  containers_.start();

  // The echo comes straight after the client, while $? is still the client's status. stty then
  // prints the settings the client left behind, and the sleep keeps the session open for the
  // screen to be read.
  const testsupport::TmuxSession screen(
      100, 20, commandLine({"machine", "run", "-n", "dev", "uname"}) + "; echo exit=$?; stty -a; sleep 60");
  ASSERT_TRUE(screen.started()) << screen.error();
  // Ctrl-D may only be sent once the process has been started, so this looks for the create and
  // the start first.
  ASSERT_EQ(requestsOf(containers_, "containerStartProcess", 2).size(), 1u) << screen.screenText();
  screen.tmux({"send-keys", "-t", screen.name(), "C-d"});
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    return s.screenText().find("exit=1") != std::string::npos;
  })) << screen.screenText();
  const std::string text = screen.screenText();
  EXPECT_NE(text.find("container machine failed to create user"), std::string::npos) << text;
  // The stop's own failure is not what is reported.
  EXPECT_EQ(text.find("cannot stop"), std::string::npos) << text;
  // Cooked again: canonical input and echo.
  EXPECT_NE(text.find(" icanon"), std::string::npos) << text;
  // stty -a writes a setting that is off with a leading minus, so the space before the word rules
  // out "-echo", and the space after it rules out "echoe" and "echok".
  EXPECT_NE(text.find(" echo "), std::string::npos) << text;

  const auto setUp = processOf(requestsOf(containers_, "containerCreateProcess", 1).at(0));
  EXPECT_EQ(setUp["arguments"], json({"-u"}));
  // The set-up takes the terminal that tmux provides, which is why there is something to restore.
  EXPECT_EQ(setUp["terminal"], true);
  EXPECT_EQ(setUp["user"],
            json::parse(JSONCoding::encode(ContainerResource::ProcessConfiguration::User::id(0, 0))));
  std::vector<std::string> environment = setUp["environment"];
  // Checked by position, unlike the sorted list of the first test: these two variables must stay
  // second and third.
  EXPECT_EQ(environment.at(1), "CONTAINER_MACHINE_ID=dev");
  EXPECT_EQ(environment.at(2), "CONTAINER_USER=ada");
  // The boot and the stop make two requests on the machine service.
  const auto stops = requestsOf(machines_, "stopMachine", 2);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].text("id"), "dev");
  EXPECT_TRUE(requestsOf(containers_, "containerCreateProcess", 1).size() == 1u)
      << "the command ran after all";
}

// From a script, a first boot's set-up runs without the terminal there is
// not, and then the command runs.
TEST_F(MachineRun, WithoutATerminalTheFirstBootSetsUpUnattached) {
  machines_.answer("bootMachine", FakeReply().data("snapshot", machineJSON(false)));
  machines_.start();
  // One round for the set-up and one for the command, each with a create, a start and a wait that
  // ends in 0.
  for (int i = 0; i < 2; ++i) {
    containers_.answer("containerCreateProcess", FakeReply().echoProcess());
    containers_.answer("containerStartProcess", FakeReply());
    containers_.answer("containerWait", FakeReply().int64("exitCode", 0).afterProcessEnds());
  }
  containers_.start();

  const auto ran = run({"machine", "run", "-n", "dev", "id", "-u"});
  EXPECT_EQ(ran.exitStatus, 0) << ran.standardError;
  // Two processes with three requests each make 6. The set-up must come first, as the command is
  // to run as the user it makes.
  const auto created = requestsOf(containers_, "containerCreateProcess", 6);
  ASSERT_EQ(created.size(), 2u);
  const json setUp = processOf(created[0]);
  EXPECT_EQ(setUp["arguments"], json({"-u"}));
  EXPECT_EQ(setUp["terminal"], false);
  // The command's own "-u" comes after "-s" and "id", so it is not the "-u" that asks the init for
  // the set-up.
  EXPECT_EQ(processOf(created[1])["arguments"], json({"-s", "id", "-u"}));
  // After a set-up that worked the machine is left running.
  EXPECT_TRUE(requestsOf(machines_, "stopMachine", 1).empty());
}

// No command: the login shell with a terminal. Input reaches it, Ctrl-D ends
// it, and the terminal is as it was, after success and after a failure.
TEST_F(MachineRun, TheLoginShellHasARealTerminal) {
  NARVO_REQUIRE_PROGRAM("tmux");
  machines_.answer("bootMachine", FakeReply().data("snapshot", machineJSON(true, "rw")));
  machines_.answer("bootMachine", FakeReply().data("snapshot", machineJSON(true, "rw")));
  machines_.start();
  containers_.answer("containerCreateProcess", FakeReply().echoProcess());
  containers_.answer("containerStartProcess", FakeReply());
  // How many sizes the client reports is not fixed, so there are answers to spare.
  for (int i = 0; i < 20; ++i) containers_.answer("containerResize", FakeReply());
  containers_.answer("containerWait", FakeReply().int64("exitCode", 0).afterProcessEnds());
  // Meant for the second run, which fails before it has a process.
  containers_.answer("containerCreateProcess", FakeReply::error("notFound", "no such container"));
  containers_.start();

  const std::string run = commandLine({"machine", "run", "-n", "dev"});
  // The terminal's settings before, compared with them after each run.
  const std::string same = "[ \"$(stty -g)\" = \"$before\" ] && echo same";
  // Changes into the home directory, notes the settings, then runs the client twice. Since "same"
  // ends in "echo same", adding "=1" or "=2" makes the word it prints, and it appears only if the
  // settings match those noted before.
  const testsupport::TmuxSession screen(100, 20,
                                        "cd " + quoted(home_.path().string()) + " && before=$(stty -g); " +
                                            run + "; echo exit=$?; " + same + "=1; " + run +
                                            "; echo second=$?; " + same + "=2; sleep 60");
  ASSERT_TRUE(screen.started()) << screen.error();
  ASSERT_EQ(requestsOf(containers_, "containerStartProcess", 2).size(), 1u) << screen.screenText();
  screen.tmux({"send-keys", "-t", screen.name(), "-l", "hello machine"});
  // Waiting for the typed text puts the resize and the Ctrl-D below within the life of the
  // process.
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    return s.screenText().find("hello machine") != std::string::npos;
  })) << screen.screenText();
  // The width goes from 100 to 90, the value looked for among the resize requests at the end. It
  // must come before Ctrl-D, while there is still a process to resize.
  screen.tmux({"resize-window", "-t", screen.name(), "-x", "90", "-y", "15"});
  screen.tmux({"send-keys", "-t", screen.name(), "C-d"});
  // "same=2" is the last thing printed, so both runs are over once it shows. "second=" is matched
  // without its value, which is checked below.
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    return s.screenText().find("second=") != std::string::npos &&
           s.screenText().find("same=2") != std::string::npos;
  })) << screen.screenText();
  const std::string text = screen.screenText();
  EXPECT_NE(text.find("exit=0"), std::string::npos) << text;
  EXPECT_NE(text.find("second=1"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to create process in container"), std::string::npos) << text;
  EXPECT_NE(text.find("same=1"), std::string::npos) << text;
  EXPECT_NE(text.find("same=2"), std::string::npos) << text;

  const json process = processOf(requestsOf(containers_, "containerCreateProcess", 3).at(0));
  // "-s" with nothing after it asks for the login shell.
  EXPECT_EQ(process["arguments"], json({"-s"}));
  EXPECT_EQ(process["terminal"], true);
  // Run from the host's home, which the machine mounts: that directory.
  EXPECT_EQ(process["workingDirectory"], home_.path().lexically_normal().string());
  bool resized = false;
  // A first report may still carry the old width, so all requests are searched. Only the width is
  // compared, since tmux's status line can take a row from the height.
  for (const auto& request : containers_.requests())
    if (request.route == "containerResize" && request.text("width") == "90") resized = true;
  EXPECT_TRUE(resized) << "the new size did not reach the process";
}

}  // namespace
