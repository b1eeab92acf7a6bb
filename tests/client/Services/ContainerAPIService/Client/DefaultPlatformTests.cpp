#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <mutex>

#include "ClientTestSupport.h"
#include "Services/ContainerAPIService/Client/DefaultPlatform.h"
#include "Services/ContainerAPIService/Client/RequestScheme.h"

using namespace ContainerAPIClient;
using namespace clienttests;
using ContainerLog::LogLevel;

namespace {

// What this host's architecture is called in image platforms.
std::string hostArchitecture() {
  struct utsname host {};
  if (::uname(&host) != 0) throw std::runtime_error("uname");
  const std::string machine = host.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return machine;
}

const DefaultPlatform::Environment armVariable{{"CONTAINER_DEFAULT_PLATFORM", "linux/arm64"}};

TEST(DefaultPlatform, TheVariableIsReadAndLoggedAtWarningLevel) {
  RecordingLogger log;
  EXPECT_EQ(DefaultPlatform::fromEnvironment({}, &log.logger), std::nullopt);
  EXPECT_EQ(DefaultPlatform::fromEnvironment({{"CONTAINER_DEFAULT_PLATFORM", ""}}, &log.logger),
            std::nullopt);
  EXPECT_TRUE(log.events->empty());

  const auto platform = DefaultPlatform::fromEnvironment(
      {{"CONTAINER_DEFAULT_PLATFORM", "linux/arm/v7"}, {"OTHER", "x"}}, &log.logger);
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->description(), "linux/arm/v7");
  ASSERT_EQ(log.events->size(), 1u);
  const auto& event = log.events->front();
  EXPECT_EQ(event.level, LogLevel::warning);
  EXPECT_EQ(event.message, "using platform from environment variable");
  EXPECT_EQ(event.metadata, (ContainerLog::Metadata{{"platform", "linux/arm/v7"},
                                                    {"variable", "CONTAINER_DEFAULT_PLATFORM"}}));

  RecordingLogger quiet(LogLevel::error);
  EXPECT_TRUE(DefaultPlatform::fromEnvironment(armVariable, &quiet.logger));
  EXPECT_TRUE(quiet.events->empty());
  EXPECT_TRUE(DefaultPlatform::fromEnvironment(armVariable, nullptr));
}

TEST(DefaultPlatform, ABadVariableFailsBothResolversEvenWithDefaults) {
  const DefaultPlatform::Environment bad{{"CONTAINER_DEFAULT_PLATFORM", "plan9/amd64"}};
  const std::vector<std::function<void()>> calls = {
      [&] { DefaultPlatform::fromEnvironment(bad, nullptr); },
      [&] { DefaultPlatform::resolve(std::nullopt, std::nullopt, std::nullopt, bad, nullptr); },
      [&] { DefaultPlatform::resolveWithDefaults(std::nullopt, "linux", "amd64", bad, nullptr); },
  };
  for (const auto& call : calls) {
    auto error = thrownBy(call);
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    EXPECT_EQ(error.message,
              R"(invalid platform "plan9/amd64" in CONTAINER_DEFAULT_PLATFORM environment variable)");
    EXPECT_EQ(causeOf(error).code, VantrelError::Code::invalidArgument);
  }
}

TEST(DefaultPlatform, ResolveLetsExplicitOptionsOverrideTheVariable) {
  struct Case {
    std::optional<std::string> platform, os, arch;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"linux/amd64", "darwin", "arm64", "linux/amd64"},
      {std::nullopt, std::nullopt, "amd64", "linux/amd64"},
      {std::nullopt, "darwin", "amd64", "darwin/amd64"},
      // The filled-in architecture is the host's, so that the image runs here.
      {std::nullopt, "linux", std::nullopt, "linux/" + hostArchitecture()},
      {std::nullopt, std::nullopt, std::nullopt, "linux/arm64"},
  };
  for (const auto& c : cases) {
    const auto resolved = DefaultPlatform::resolve(c.platform, c.os, c.arch, armVariable, nullptr);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->description(), c.expected);
  }
  EXPECT_EQ(DefaultPlatform::resolve(std::nullopt, std::nullopt, std::nullopt, {}, nullptr), std::nullopt);
  EXPECT_EQ(thrownBy([] { DefaultPlatform::resolve(std::nullopt, "plan9", std::nullopt, {}, nullptr); }).code,
            VantrelError::Code::invalidArgument);
}

TEST(DefaultPlatform, ResolveWithDefaultsLetsTheVariableOverrideTheDefaults) {
  EXPECT_EQ(DefaultPlatform::resolveWithDefaults(std::nullopt, "linux", "amd64", armVariable, nullptr)
                .description(),
            "linux/arm64");
  EXPECT_EQ(DefaultPlatform::resolveWithDefaults("linux/amd64", "linux", "arm64", armVariable, nullptr)
                .description(),
            "linux/amd64");
  // The defaults are taken as they stand, without a parse.
  const auto unchecked = DefaultPlatform::resolveWithDefaults(std::nullopt, "plan9", "mips", {}, nullptr);
  EXPECT_EQ(unchecked.os(), "plan9");
  EXPECT_EQ(unchecked.architecture(), "mips");
  EXPECT_EQ(unchecked.variant, std::nullopt);
}

TEST(RequestScheme, OnlyTheExactTextsAreSchemes) {
  EXPECT_EQ(RequestScheme("http"), RequestScheme::http);
  EXPECT_EQ(RequestScheme("https").rawValue(), "https");
  for (const char* text : {"HTTPS", "Http", "", "ftp", "https "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(thrownBy([&] { RequestScheme{std::string_view(text)}; }),
              VantrelError(VantrelError::Code::invalidArgument, "unsupported scheme " + std::string(text)));
    EXPECT_EQ(RequestScheme::fromRawValue(text), std::nullopt);
  }
  EXPECT_EQ(RequestScheme::fromRawValue("http"), RequestScheme::http);
  EXPECT_NE(std::hash<RequestScheme>{}(RequestScheme::http),
            std::hash<RequestScheme>{}(RequestScheme::https));
}

TEST(RequestScheme, SchemeForKeepsTheSchemeForEveryHost) {
  const RequestScheme secure = RequestScheme::https;
  EXPECT_EQ(secure.schemeFor("registry.internal.test", "internal.test"), RequestScheme::https);
  EXPECT_EQ(RequestScheme(RequestScheme::http).schemeFor("example.com", std::nullopt), RequestScheme::http);
  EXPECT_EQ(thrownBy([&] { secure.schemeFor("", "internal.test"); }),
            VantrelError(VantrelError::Code::invalidArgument, "host cannot be empty"));
}

}  // namespace
