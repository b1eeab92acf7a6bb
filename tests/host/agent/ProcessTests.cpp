/*
 * Drives processes in containers through the agent's calls, with their standard streams carried
 * over ports the host listens on. The usual path is to mount the root of c1, listen, create the
 * process, accept its streams, start it, read its output, wait for the exit status and delete it.
 * Listening comes before creation because creation fails when a requested stream port never
 * connects. The first two arguments of a call are the process id and the container id: equal ids
 * name the container's own first process, as with c1 in c1, different ones a further process
 * inside it, as with e1 in c1. Refusals arrive as RPCError and are told apart by status code.
 */
#include <signal.h>

#include <thread>

#include "AgentGuest.h"
#include "Vantrel/SandboxContext/RPCError.h"

namespace {

using agenttests::accept;
using agenttests::AgentGuest;
using agenttests::readAll;
using agenttests::readUntil;
using agenttests::writeAll;
using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

using AgentProcesses = AgentGuest;

TEST_F(AgentProcesses, ContainerProcessStreamsAndExitStatus) {
  mountContainerRoot("c1");
  // Different texts on the two streams show up a swap or a merge, and 7 differs from the shell's
  // usual codes such as 0, 1 and 127.
  const auto result =
      run("c1", "c1", containerSpec("c1", {"/bin/sh", "-c", "echo out; echo err >&2; exit 7"}));
  EXPECT_EQ(result.standardOutput, "out\n");
  EXPECT_EQ(result.standardError, "err\n");
  EXPECT_EQ(result.exitCode, 7);
}

TEST_F(AgentProcesses, InteractiveProcessOnATerminalFollowsAResize) {
  mountContainerRoot("c1");
  // The shell's read holds the script between the two stty calls, so the resize is in place before
  // the second one runs.
  auto spec = containerSpec("c1", {"/bin/sh", "-c", "stty size; read line; stty size; echo got:$line"}, true);
  spec.process->consoleSize = VantrelOCI::Box{24, 80};
  const auto inputPort = nextPort();
  const auto outputPort = nextPort();
  auto inputListener = vm->listen(inputPort);
  auto outputListener = vm->listen(outputPort);
  // Only input and output get a port, since a terminal merges standard error into its output.
  agent->createProcess("c1", "c1", inputPort, outputPort, std::nullopt, std::nullopt, spec, std::nullopt);
  auto input = accept(*inputListener);
  auto output = accept(*outputListener);
  agent->startProcess("c1", "c1");

  // Waiting for the first size makes sure that stty ran before the resize; resizing at once could
  // make both calls print the new size.
  EXPECT_THAT(readUntil(output, "24 80"), testing::HasSubstr("24 80"));
  // The width comes first here, while stty prints rows before columns: 100, 40 reads back as "40
  // 100".
  agent->resizeProcess("c1", "c1", 100, 40);
  writeAll(input, "hello\n");
  // The terminal echoes the typed line and ends lines with a carriage return too, so the checks
  // look for substrings and not for the exact output.
  const auto rest = readAll(output);
  EXPECT_THAT(rest, testing::HasSubstr("40 100"));
  EXPECT_THAT(rest, testing::HasSubstr("got:hello"));
  EXPECT_EQ(agent->waitProcess("c1", "c1", 30).exitCode, 0);
  agent->deleteProcess("c1", "c1");
  inputListener->finish();
  outputListener->finish();
}

TEST_F(AgentProcesses, SignalsReachTheProcess) {
  mountContainerRoot("c1");
  const auto outputPort = nextPort();
  auto outputListener = vm->listen(outputPort);
  // A shell runs a trap only once its foreground command has ended, so the short sleep keeps the
  // answer to SIGTERM within about a tenth of a second.
  agent->createProcess("c1", "c1", std::nullopt, outputPort, std::nullopt, std::nullopt,
                       containerSpec("c1", {"/bin/sh", "-c",
                                            "trap 'echo term; exit 3' TERM; echo ready; "
                                            "while true; do sleep 0.1; done"}),
                       std::nullopt);
  auto output = accept(*outputListener);
  // The result must exceed 1, the pid that a container's first process has within its own
  // namespace.
  EXPECT_GT(agent->startProcess("c1", "c1"), 1);
  // The trap is set before "ready" is printed; a signal sent earlier could miss the handler.
  ASSERT_THAT(readUntil(output, "ready\n"), testing::HasSubstr("ready"));
  agent->signalProcess("c1", "c1", SIGTERM);
  EXPECT_EQ(readAll(output), "term\n");
  const auto status = agent->waitProcess("c1", "c1", 30);
  EXPECT_EQ(status.exitCode, 3);
  EXPECT_LE(status.exitedAt, std::chrono::system_clock::now());
  try {
    // The process has ended but is not yet deleted, so its id is still known: the refusal is
    // failedPrecondition, not notFound.
    agent->signalProcess("c1", "c1", SIGKILL);
    FAIL() << "a signal reached a process that has ended";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::failedPrecondition);
  }
  agent->deleteProcess("c1", "c1");
  outputListener->finish();
}

TEST_F(AgentProcesses, ProcessRunInAContainerSharesItsNamespaces) {
  // A fatal assertion inside a helper returns from the helper only; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(startIdleContainer("c1"));

  // The container's host name, its first process as pid 1, its root.
  const auto result = run("e1", "c1",
                          containerSpec("c1", {"/bin/sh", "-c",
                                               "hostname; cat /proc/1/cmdline | tr '\\0' ' '; "
                                               "ls /etc/passwd"}));
  // Each argument in cmdline ends with a NUL, which tr turns into a blank. "sleep", "1000" thus
  // becomes "sleep 1000 " with no newline, and the line from ls follows directly.
  EXPECT_EQ(result.standardOutput, "c1\nsleep 1000 /etc/passwd\n");
  EXPECT_EQ(result.exitCode, 0);

  agent->signalProcess("c1", "c1", SIGKILL);
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number: 128 + 9
  // = 137 for SIGKILL.
  EXPECT_EQ(agent->waitProcess("c1", "c1", 30).exitCode, 128 + SIGKILL);
  agent->deleteProcess("c1", "c1");
}

TEST_F(AgentProcesses, FailuresOfCreateAndStart) {
  mountContainerRoot("c1");
  struct Case {
    const char* name;
    std::string id;
    std::string containerID;
    VantrelOCI::Spec spec;
    StatusCode code;
  };
  auto missingProgram = containerSpec("c1", {"/bin/no-such-program"});
  // In the first case the ids differ, which asks for a further process in a container that must
  // already run. In the second they are equal, so the request is for a new container, whose id
  // would step out of its directory if used as a path.
  const Case cases[] = {
      {"a process in a container that does not run", "e1", "nothing", containerSpec("nothing", {"/bin/true"}),
       StatusCode::failedPrecondition},
      {"an id that is no file name", "../x", "../x", containerSpec("c1", {"/bin/true"}),
       StatusCode::invalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      agent->createProcess(c.id, c.containerID, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           c.spec, std::nullopt);
      FAIL() << "created";
    } catch (const RPCError& error) {
      EXPECT_EQ(error.code(), c.code) << error.description();
    }
  }
  // A program that is not there fails the process: an OCI runtime finds
  // out at its creation, the agent's own way at its start.
  try {
    // Both calls share one try block because either may be the one that fails; the code and the
    // program's name in the message must be the same both ways.
    agent->createProcess("c1", "c1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, missingProgram,
                         std::nullopt);
    agent->startProcess("c1", "c1");
    FAIL() << "started";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::failedPrecondition);
    EXPECT_THAT(error.message(), testing::HasSubstr("/bin/no-such-program"));
  }
  // Two outcomes pass. If the process was created and failed at its start, it can be waited for,
  // gives 127 (the shell's code for a command not found) and is deleted; if the creation itself
  // failed, the wait throws notFound.
  try {
    EXPECT_EQ(agent->waitProcess("c1", "c1", 30).exitCode, 127);
    agent->deleteProcess("c1", "c1");
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::notFound) << "only a process that was never made is unknown";
  }
}

TEST_F(AgentProcesses, StandardStreamPortThatNeverConnectsFailsTheCreation) {
  mountContainerRoot("c1");
  const auto started = std::chrono::steady_clock::now();
  try {
    // The port is fresh and nothing listens on it, so the agent's connection for standard output
    // cannot succeed.
    agent->createProcess("c1", "c1", std::nullopt, nextPort(), std::nullopt, std::nullopt,
                         containerSpec("c1", {"/bin/true"}), std::nullopt);
    FAIL() << "created without its standard output";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::deadlineExceeded) << error.description();
  }
  // The agent must keep trying for 30 seconds before it gives up, which also makes this the least
  // time the test takes.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
