/*
 * Checks the defaults of the system configuration, the rules applied while decoding it from TOML,
 * and its encoding back to TOML and JSON. Most tests pass a literal document through decodeTOML
 * and compare the resulting sections with values built by constructors. The encoder's output is
 * also parsed by Python, so that a mistake shared by this encoder and decoder would still show. No
 * configuration files are involved, since the text goes straight into a ConfigReader layer.
 */
#include <gtest/gtest.h>

#include <string>

#include "CVersion/CVersion.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/TOMLEncoding.h"
#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Platform.h"

using namespace ContainerPersistence;
using Kind = JSONCoding::DecodingError::Kind;

namespace {

// Decodes a single layer without ConfigurationLoader around it. Exceptions therefore arrive with
// their original types, which the tests below rely on when they catch DecodingError or CIDRError.
ContainerSystemConfig decodeTOML(const std::string& toml) {
  ConfigReader reader;
  reader.addTOMLLayer(toml, "config.toml");
  return ConfigSnapshotDecoder(URLConfigDecodingStrategy{}).decode<ContainerSystemConfig>(reader.snapshot());
}

// The document as python's tomllib reads it, printed as JSON.
JSONCoding::Json readWithPython(const std::string& toml) {
  // The document travels over standard input, so quotes and backslashes in it need no shell or
  // Python escaping.
  auto result = testsupport::runCommand(
      {"python3", "-c", "import sys, json, tomllib; print(json.dumps(tomllib.loads(sys.stdin.read())))"},
      toml);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  return JSONCoding::Json::parse(result.standardOutput);
}

const std::string otherURL = "https://mirror.example/kata-static.tar.zst";
// Well formed but made up: the seven characters of "sha256:" plus 64 hexadecimal digits.
const std::string otherDigest = "sha256:" + std::string(64, 'a');

TEST(ContainerSystemConfig, DefaultsOfEverySection) {
  ContainerSystemConfig config;
  EXPECT_TRUE(config.build().rosetta());
  EXPECT_EQ(config.build().cpus(), 2);
  EXPECT_EQ(config.build().memory(), MemorySize("2048MB"));
  // Formatting keeps the unit the size was given in, so 2048MB prints as "2048mb" and is not
  // turned into "2gb".
  EXPECT_EQ(config.build().memory().formatted(), "2048mb");
  EXPECT_EQ(config.build().image(), "ghcr.io/veduv/container-builder-shim/builder:" +
                                        std::string(get_container_builder_shim_version()));
  EXPECT_EQ(config.container().cpus(), 4);
  EXPECT_EQ(config.container().memory().formatted(), "1gb");
  EXPECT_EQ(config.dns().domain(), std::nullopt);
  EXPECT_EQ(config.kernel().binaryPath(), "opt/kata/share/kata-containers/vmlinux-6.18.35-197-debug");
  // The archive name contains the architecture of the machine running the test, so the expected
  // URL is composed instead of written out.
  EXPECT_EQ(
      config.kernel().url().absoluteString(),
      "https://github.com/kata-containers/kata-containers/releases/download/3.32.0/kata-static-3.32.0-" +
          VantrelOCI::Platform::current().architecture() + ".tar.zst");
  EXPECT_EQ(config.kernel().digest(), KernelConfig::defaultDigest());
  EXPECT_EQ(config.machine(), MachineConfig::defaultConfig());
  EXPECT_EQ(config.network().subnet(), std::nullopt);
  EXPECT_EQ(config.network().subnetv6(), std::nullopt);
  EXPECT_EQ(config.registry().domain(), "docker.io");
  EXPECT_EQ(config.vminit().image(), "ghcr.io/veduv/vantrel/vminit:" + std::string(get_vantrel_version()));
}

TEST(ContainerSystemConfig, ComposedDefaults) {
  // The version "latest" gives a bare image name with no registry in front, while a numbered
  // version gives the full registry path.
  EXPECT_EQ(DefaultSources::vminitImage("latest"), "vminit:latest");
  EXPECT_EQ(DefaultSources::vminitImage("0.42.0"), "ghcr.io/veduv/vantrel/vminit:0.42.0");
  EXPECT_EQ(DefaultSources::builderImage("0.13.1"), "ghcr.io/veduv/container-builder-shim/builder:0.13.1");
  EXPECT_EQ(DefaultSources::kernelArchiveURL("arm64"),
            "https://github.com/kata-containers/kata-containers/releases/download/3.32.0/"
            "kata-static-3.32.0-arm64.tar.zst");
  EXPECT_EQ(DefaultSources::kernelArchiveURL("amd64"),
            "https://github.com/kata-containers/kata-containers/releases/download/3.32.0/"
            "kata-static-3.32.0-amd64.tar.zst");
  auto digest = KernelConfig::defaultDigest();
  // Either no digest is known or it has the full form, 7 characters of prefix plus 64 digits,
  // which makes 71.
  EXPECT_TRUE(digest.empty() || (digest.size() == 71 && digest.rfind("sha256:", 0) == 0)) << digest;
}

TEST(ContainerSystemConfig, EmptyConfigurationDecodesToDefaults) {
  EXPECT_EQ(decodeTOML(""), ContainerSystemConfig());
  // A table that is present but empty counts the same as one that is absent.
  EXPECT_EQ(decodeTOML("[build]\n[dns]\n[kernel]\n[network]\n"), ContainerSystemConfig());
  // Tables of other parts are not looked at.
  EXPECT_EQ(decodeTOML("[plugin.x]\ncpus = \"many\"\n[unknown]\nkey = 1\n"), ContainerSystemConfig());
}

// Sets the keys of each section except [kernel] and expects the untouched kernel section to stay
// at its defaults.
TEST(ContainerSystemConfig, ValuesFromEveryTable) {
  auto config = decodeTOML(R"(
[build]
rosetta = false
cpus = 8
memory = "4g"
image = "local/builder:dev"

[container]
cpus = 3
memory = "512MiB"

[dns]
domain = "test.internal"

[machine]
cpus = 5
memory = "2g"
homeMount = "none"
virtualization = true
kernelPath = "/opt/vmlinux"

[network]
subnet = "192.168.64.1/24"
subnetv6 = "fd00:1::/64"

[registry]
domain = "registry.example"

[vminit]
image = "local/vminit:dev"
)");
  EXPECT_EQ(config.build(), BuildConfig(false, 8, MemorySize("4g"), "local/builder:dev"));
  // The file says "512MiB" and the expectation "512m"; both spellings give equal sizes.
  EXPECT_EQ(config.container(), ContainerConfig(3, MemorySize("512m")));
  EXPECT_EQ(config.dns().domain(), "test.internal");
  EXPECT_EQ(config.machine(), MachineConfig(5, MemorySize("2g"), MachineConfig::HomeMountOption::none, true,
                                            std::filesystem::path("/opt/vmlinux")));
  EXPECT_EQ(config.network().subnet(), VantrelExtras::CIDRv4("192.168.64.1/24"));
  EXPECT_EQ(config.network().subnetv6(), VantrelExtras::CIDRv6("fd00:1::/64"));
  EXPECT_EQ(config.registry().domain(), "registry.example");
  EXPECT_EQ(config.vminit().image(), "local/vminit:dev");
  EXPECT_EQ(config.kernel(), KernelConfig());
}

// A digest belongs to one archive, so the default digest is used only together with the default
// URL. Writing the default URL out changes nothing, and a digest alone may be overridden, but
// another URL needs a digest of its own.
TEST(ContainerSystemConfig, KernelURLAndDigestRules) {
  const auto& defaultURL = KernelConfig::defaultURL().absoluteString();
  EXPECT_EQ(decodeTOML("[kernel]\nbinaryPath = \"vmlinux\"\n").kernel(),
            KernelConfig("vmlinux", KernelConfig::defaultURL(), KernelConfig::defaultDigest()));
  EXPECT_EQ(decodeTOML("[kernel]\nurl = \"" + defaultURL + "\"\n").kernel().digest(),
            KernelConfig::defaultDigest());
  EXPECT_EQ(decodeTOML("[kernel]\ndigest = \"" + otherDigest + "\"\n").kernel().digest(), otherDigest);
  auto mirrored =
      decodeTOML("[kernel]\nurl = \"" + otherURL + "\"\ndigest = \"" + otherDigest + "\"\n").kernel();
  EXPECT_EQ(mirrored.url().absoluteString(), otherURL);
  EXPECT_EQ(mirrored.digest(), otherDigest);

  // Each failure lists the document, the last key of the expected coding path and the description.
  // In the second case a trailing slash is enough to make the URL differ from the default. In the
  // third, the malformed URL is reported under url although the digest is missing too.
  const std::pair<std::string, std::pair<std::string, std::string>> failures[] = {
      {"[kernel]\nurl = \"" + otherURL + "\"\n",
       {"digest", "kernel.digest is required when kernel.url is not the default URL"}},
      {"[kernel]\nurl = \"" + defaultURL + "/\"\n",
       {"digest", "kernel.digest is required when kernel.url is not the default URL"}},
      {"[kernel]\nurl = \"::no url\"\n", {"url", "invalid kernel URL '::no url'"}},
  };
  for (const auto& [toml, expected] : failures) {
    SCOPED_TRACE(toml);
    try {
      decodeTOML(toml);
      ADD_FAILURE() << "decoded";
    } catch (const JSONCoding::DecodingError& error) {
      EXPECT_EQ(error.kind(), Kind::dataCorrupted);
      EXPECT_EQ(error.codingPath(), (JSONCoding::CodingPath{"kernel", expected.first}));
      EXPECT_EQ(error.debugDescription(), expected.second);
    }
  }
}

// Errors thrown by the value types pass through the decoder unchanged: a bad size, a prefix length
// above 32 and a CPU count of zero each surface as their own exception type.
TEST(ContainerSystemConfig, BadValuesFailWithTheirOwnErrors) {
  EXPECT_THROW(decodeTOML("[build]\nmemory = \"lots\"\n"), Measurement::ParseError);
  EXPECT_THROW(decodeTOML("[network]\nsubnet = \"10.0.0.0/33\"\n"), VantrelExtras::CIDRError);
  EXPECT_THROW(decodeTOML("[machine]\ncpus = 0\n"), VantrelError);
  try {
    decodeTOML("[container]\ncpus = \"four\"\n");
    ADD_FAILURE();
  } catch (const JSONCoding::DecodingError& error) {
    EXPECT_EQ(error.debugDescription(),
              "Expected Int at \"container.cpus\" but found a value of a different type.");
  }
}

TEST(ContainerSystemConfig, TOMLFormReadByAnOutsideReader) {
  NARVO_REQUIRE_PROGRAM("python3");
  // The values are picked to stress the encoder: a fractional size, an absent subnetv6, and an
  // image name holding a quote and a backslash that must be escaped.
  auto config = ContainerSystemConfig(
      BuildConfig(false, 8, MemorySize("4g"), "local/builder:dev"), ContainerConfig(3, MemorySize("1.5g")),
      DNSConfig("test.internal"), KernelConfig("vmlinux", *URL::parse(otherURL), otherDigest),
      MachineConfig(5, MemorySize("2g")), NetworkConfig(VantrelExtras::CIDRv4("10.0.0.0/24"), std::nullopt),
      RegistryConfig("registry.example"), VminitConfig("quote\"and\\slash"));
  auto toml = encodeTOML(config);
  auto read = readWithPython(toml);
  EXPECT_EQ(read["build"]["rosetta"], false);
  EXPECT_EQ(read["build"]["cpus"], 8);
  EXPECT_EQ(read["build"]["memory"], "4gb");
  // The size was 1.5g, and just its whole part is written, hence "1gb".
  EXPECT_EQ(read["container"]["memory"], "1gb");
  EXPECT_EQ(read["dns"]["domain"], "test.internal");
  EXPECT_EQ(read["kernel"]["url"], otherURL);
  EXPECT_EQ(read["machine"]["homeMount"], "rw");
  // Comparing the whole table proves that the absent subnetv6 produces no key at all.
  EXPECT_EQ(read["network"], JSONCoding::Json::parse(R"({"subnet":"10.0.0.0/24"})"));
  EXPECT_EQ(read["vminit"]["image"], "quote\"and\\slash");

  // Sections in declaration order, keys within a section in table order.
  std::vector<std::string> sections;
  for (auto it = read.begin(); it != read.end(); ++it) sections.push_back(it.key());
  EXPECT_EQ(sections, (std::vector<std::string>{"build", "container", "dns", "kernel", "machine", "network",
                                                "registry", "vminit"}));
  // These searches find the first occurrence of each word, which lies in [build], the first
  // section. Having rosetta ahead of cpus rules out alphabetical order.
  EXPECT_LT(toml.find("rosetta"), toml.find("cpus"));
  EXPECT_LT(toml.find("cpus"), toml.find("image"));

  // Reading it back gives the same settings, except that only the whole
  // part of a size in its own unit was written.
  auto back = decodeTOML(toml);
  // Sections are compared one by one because the container memory comes back as 1g instead of
  // 1.5g, so the two configurations are not equal as a whole.
  EXPECT_EQ(back.build(), config.build());
  EXPECT_EQ(back.container().memory(), MemorySize("1g"));
  EXPECT_EQ(back.kernel(), config.kernel());
  EXPECT_EQ(back.network(), config.network());
  EXPECT_EQ(back.vminit(), config.vminit());
}

// Empty optionals are omitted, not written as null, so a section with nothing but empty optionals
// becomes an empty object. Decoding such output restores the same configuration, through JSON as
// well as TOML.
TEST(ContainerSystemConfig, AbsentOptionalsAreLeftOut) {
  ContainerSystemConfig config;
  auto json = JSONCoding::toJson(config);
  EXPECT_EQ(json["dns"], JSONCoding::Json::object());
  EXPECT_EQ(json["network"], JSONCoding::Json::object());
  EXPECT_FALSE(json["machine"].contains("kernelPath"));
  auto back = JSONCoding::fromJson<ContainerSystemConfig>(json);
  EXPECT_EQ(back, config);
  EXPECT_EQ(decodeTOML(encodeTOML(config)), config);
  // Even with every section missing, decoding succeeds and yields the defaults.
  EXPECT_EQ(JSONCoding::decode<ContainerSystemConfig>("{}"), config);
}

}  // namespace
