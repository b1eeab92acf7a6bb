/*
 * Checks how process operations become agent requests and how replies and failures come back.
 * Scripted replies, failures and holds are registered under a method name before the operation
 * runs, and the recorded calls are inspected after it. Two layers of error appear: an RPCError
 * carries the status of the call itself, while a VantrelError reports that a time-out given by the
 * caller ran out. The last tests cover a setup sequence in which the order of the requests, and
 * stopping at a failure, are part of the contract.
 */
#include <functional>

#include "AgentFixture.h"
#include "JSONCoding/JSONCoding.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelError/VantrelError.h"

namespace {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;
using vantreltest::AgentFixture;
namespace proto = vantreltest::proto;

using RevovidProcess = AgentFixture;

// Builds a small specification with a process and a root, enough for an encoded configuration to
// have nested values worth comparing.
VantrelOCI::Spec sampleSpec() {
  VantrelOCI::Spec spec;
  spec.version = "1.0.2";
  spec.hostname = "box";
  spec.process = VantrelOCI::Process();
  spec.process->args = {"/bin/sh", "-c", "exit 7"};
  spec.process->env = {"PATH=/bin"};
  spec.root = VantrelOCI::Root{"/run/container/c/rootfs", false};
  return spec;
}

TEST_F(RevovidProcess, CreateSetsOptionalFieldsOnlyWhenGiven) {
  // Only the stdout and stderr ports are given, and stdout is 0 so that a test for zero cannot
  // pass as a test for presence.
  revovid.createProcess("p", std::nullopt, std::nullopt, 0u, 268435457u, std::nullopt, sampleSpec(),
                        std::nullopt);
  // The reverse selection: the container id is given but empty, stdin has a port, and the two
  // output ports are left out.
  revovid.createProcess("p", std::string(), 268435456u, std::nullopt, std::nullopt,
                        std::string("/usr/sbin/runc"), sampleSpec(), std::vector<std::uint8_t>{1, 2});
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);

  const auto& bare = calls[0].as<proto::CreateProcessRequest>();
  EXPECT_EQ(bare.id(), "p");
  EXPECT_FALSE(bare.has_containerid());
  EXPECT_FALSE(bare.has_stdin());
  ASSERT_TRUE(bare.has_stdout());
  EXPECT_EQ(bare.stdout(), 0u);  // a port of 0 is a port
  EXPECT_EQ(bare.stderr(), 268435457u);
  EXPECT_FALSE(bare.has_ociruntimepath());
  EXPECT_FALSE(bare.has_options());

  const auto& full = calls[1].as<proto::CreateProcessRequest>();
  ASSERT_TRUE(full.has_containerid());
  EXPECT_EQ(full.containerid(), "");  // given though empty
  EXPECT_EQ(full.stdin(), 268435456u);
  EXPECT_FALSE(full.has_stdout());
  EXPECT_FALSE(full.has_stderr());
  EXPECT_EQ(full.ociruntimepath(), "/usr/sbin/runc");
  // The option bytes 1 and 2 must arrive as a two-byte string, raw and not as text digits.
  EXPECT_EQ(full.options(), std::string("\x01\x02", 2));
}

TEST_F(RevovidProcess, ConfigurationIsTheSpecAsCompactJSON) {
  const auto spec = sampleSpec();
  revovid.createProcess("p", "c", std::nullopt, std::nullopt, std::nullopt, std::nullopt, spec, std::nullopt);
  const auto bytes = onlyRequest<proto::CreateProcessRequest>("CreateProcess").configuration();
  // Indented JSON would contain line breaks, so finding none is the sign of the compact form.
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  const auto decoded = JSONCoding::decode<VantrelOCI::Spec>(bytes);
  // Both sides are encoded again before comparing, so equality here means equal JSON and does not
  // depend on the layout of the received bytes.
  EXPECT_EQ(JSONCoding::encode(decoded), JSONCoding::encode(spec));
  ASSERT_TRUE(decoded.process);
  EXPECT_EQ(decoded.process->args, spec.process->args);
}

TEST_F(RevovidProcess, StartReturnsThePidAndKillTheResult) {
  proto::StartProcessResponse started;
  started.set_pid(42);
  agent.reply("StartProcess", started);
  proto::KillResponse killed;
  // A negative result shows that the value is handed back as it is, not turned into an exception
  // or an unsigned number.
  killed.set_result(-3);
  agent.reply("Kill", killed);
  EXPECT_EQ(revovid.startProcess("p", "c"), 42);
  // The pid -1 is negative as well and must reach the request with its sign.
  EXPECT_EQ(revovid.kill(-1, 9), -3);
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].as<proto::KillRequest>().pid(), -1);
  EXPECT_EQ(calls[1].as<proto::KillRequest>().signal(), 9);
}

TEST_F(RevovidProcess, ResizeSendsRowsAndColumnsByName) {
  // The two sizes differ so that swapping them would show: 80 is the columns and 24 the rows.
  revovid.resizeProcess("p", "c", 80, 24);
  const auto request = onlyRequest<proto::ResizeProcessRequest>("ResizeProcess");
  EXPECT_EQ(request.columns(), 80u);
  EXPECT_EQ(request.rows(), 24u);
  EXPECT_EQ(request.containerid(), "c");
}

// A reply without an exit time yields the epoch, zero seconds, so callers get a time point in
// either case; the exit code passes through, negative or not.
TEST_F(RevovidProcess, WaitReadsExitCodeAndTime) {
  struct Case {
    const char* name;
    std::int32_t exitCode;
    std::optional<std::int64_t> exitedAtSeconds;
    std::chrono::seconds expectedSinceEpoch;
  };
  const Case cases[] = {
      {"without a time", -1, std::nullopt, std::chrono::seconds(0)},
      {"with a time", 137, 60, std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::WaitProcessResponse response;
    response.set_exitcode(c.exitCode);
    // Calling mutable_exited_at creates the submessage even if nothing is set in it, so it must be
    // skipped for the case that tests a missing time.
    if (c.exitedAtSeconds) response.mutable_exited_at()->set_seconds(*c.exitedAtSeconds);
    // Registered again on each pass, so the second case is answered with its own exit code and not
    // with that of the first.
    agent.reply("WaitProcess", response);
    const auto status = revovid.waitProcess("p", "c", std::nullopt);
    EXPECT_EQ(status.exitCode, c.exitCode);
    EXPECT_EQ(status.exitedAt.time_since_epoch(), c.expectedSinceEpoch);
  }
}

TEST_F(RevovidProcess, WaitThatOutlastsItsTimeOutIsATimeout) {
  // The held call gets no answer, so only the one-second limit below can end the wait.
  agent.hold("WaitProcess");
  try {
    revovid.waitProcess("p", "c", 1);
    FAIL() << "the wait returned";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::timeout);
    EXPECT_EQ(error.message, "failed to wait for process exit within timeout of 1 seconds");
    // This has to stop the test when the cause is empty, since rethrowing a null exception_ptr is
    // undefined behaviour.
    ASSERT_TRUE(error.cause);
    try {
      // The original failure travels inside the outer error, and rethrowing it is the way to reach
      // its status code.
      std::rethrow_exception(error.cause);
    } catch (const RPCError& cause) {
      EXPECT_EQ(cause.code(), StatusCode::deadlineExceeded);
    }
  }
}

TEST_F(RevovidProcess, WaitWithoutTimeOutPassesDeadlineExceededOn) {
  // The agent itself answers with the deadline status. As the caller set no limit, this is not
  // translated into a timeout VantrelError but stays an RPCError with the agent's message.
  agent.fail("WaitProcess", grpc::StatusCode::DEADLINE_EXCEEDED, "agent says so");
  try {
    revovid.waitProcess("p", "c", std::nullopt);
    FAIL() << "the wait returned";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::deadlineExceeded);
    EXPECT_EQ(error.message(), "agent says so");
  }
}

// Ties each operation to the method name it must call, which guards against two operations being
// wired to the same one. The names are not always alike: signalProcess calls KillProcess, while
// kill calls Kill.
TEST_F(RevovidProcess, EveryOperationNamesItsOwnMethod) {
  struct Case {
    const char* method;
    std::function<void(Vantrel::Revovid&)> operation;
  };
  const Case cases[] = {
      {"StartProcess", [](auto& r) { r.startProcess("p", "c"); }},
      {"KillProcess", [](auto& r) { r.signalProcess("p", "c", 15); }},
      {"ResizeProcess", [](auto& r) { r.resizeProcess("p", "c", 1, 2); }},
      {"WaitProcess", [](auto& r) { r.waitProcess("p", "c", std::nullopt); }},
      {"DeleteProcess", [](auto& r) { r.deleteProcess("p", "c"); }},
      {"CloseProcessStdin", [](auto& r) { r.closeProcessStdin("p", "c"); }},
      {"Kill", [](auto& r) { r.kill(1, 9); }},
      {"Sync", [](auto& r) { r.sync(); }},
      {"IpRouteAddDefault", [](auto& r) { r.routeAddDefault("eth0", {}); }},
      {"IpRouteAddLink", [](auto& r) { r.routeAddLink("eth0", {}); }},
      {"IpLinkSet", [](auto& r) { r.down("eth0"); }},
      {"Getenv", [](auto& r) { r.getenv("A"); }},
      {"Sysctl",
       [](auto& r) {
         r.sysctl({{"net.ipv4.ip_forward", "1"}});
       }},
      {"SetTime", [](auto& r) { r.setTime(1, 2); }},
      {"StopVsockProxy", [](auto& r) { r.stopSocketRelay(Vantrel::UnixSocketConfiguration("/a", "/b")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The recorded list grows across the cases, so each one is measured against its length just
    // before the operation.
    const auto before = agent.calls().size();
    c.operation(revovid);
    const auto calls = agent.calls();
    // Exactly one new call is required, which also guarantees that back() below has an element and
    // that it belongs to this case.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, c.method);
    // None of these operations may add metadata of its own.
    EXPECT_TRUE(calls.back().metadata.empty());
  }
}

TEST_F(RevovidProcess, StandardSetupPreparesAFreshGuestInOrder) {
  revovid.standardSetup();
  const auto calls = agent.calls();
  // The complete list is asserted before any index is used: a missing or extra step ends the test
  // here.
  ASSERT_EQ(agent.methods(), (std::vector<std::string>{"IpLinkSet", "Setenv", "Mount", "Mount"}));
  const auto& link = calls[0].as<proto::IpLinkSetRequest>();
  EXPECT_EQ(link.interface(), "lo");
  EXPECT_TRUE(link.up());
  EXPECT_FALSE(link.has_mtu());
  const auto& path = calls[1].as<proto::SetenvRequest>();
  EXPECT_EQ(path.key(), "PATH");
  EXPECT_EQ(path.value(), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  const auto& tmp = calls[2].as<proto::MountRequest>();
  // Type, source and destination are joined with spaces so that one comparison covers all three.
  EXPECT_EQ(tmp.type() + " " + tmp.source() + " " + tmp.destination(), "tmpfs tmpfs /tmp");
  EXPECT_EQ(tmp.options_size(), 0);
  const auto& pts = calls[3].as<proto::MountRequest>();
  EXPECT_EQ(pts.type() + " " + pts.source() + " " + pts.destination(), "devpts devpts /dev/pts");
  // The order of the options is compared too, not just their presence.
  EXPECT_EQ(std::vector<std::string>(pts.options().begin(), pts.options().end()),
            (std::vector<std::string>{"gid=5", "mode=620", "ptmxmode=666"}));
}

TEST_F(RevovidProcess, StandardSetupStopsAtTheFirstFailure) {
  // The very first step fails, so neither the PATH setting nor the two mounts may be attempted;
  // the list checked below holds one method.
  agent.fail("IpLinkSet", grpc::StatusCode::INTERNAL, "no loopback");
  EXPECT_THROW(revovid.standardSetup(), RPCError);
  EXPECT_EQ(agent.methods(), std::vector<std::string>{"IpLinkSet"});
}

}  // namespace
