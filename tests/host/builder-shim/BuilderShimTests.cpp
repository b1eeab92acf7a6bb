// What the builder shim reads before it runs buildah: the build options of
// the call's metadata and the images a Dockerfile needs from the host.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "builder-shim/BaseImages.h"
#include "builder-shim/BuildRequest.h"
#include "builder-shim/ImageImport.h"

namespace buildershimtests {

using buildershim::BaseImage;

TEST(BuilderShimRequest, ReadsEveryOptionOfTheCallsMetadata) {
  // A multimap keeps equal keys in the order they were inserted, so repeated options such as `tag`
  // and `build-args` have a defined order that the expectations rely on.
  const std::multimap<std::string, std::string> metadata{
      {"build-id", "0F2C-build"},
      {"context", "/home/u/app"},
      {"dockerfile", "RlJPTSBidXN5Ym94Cg=="},  // "FROM busybox\n"
      {"dockerignore", "Yi50eHQ"},             // "b.txt", padding left out
      {"progress", "tty"},
      {"target", "final"},
      {"tag", "docker.io/library/a:latest"},
      {"tag", "docker.io/library/b:latest"},
      {"platforms", "linux/amd64"},
      {"no-cache", ""},
      {"labels", "k=v"},
      {"build-args", "A=1"},
      {"build-args", "B=2"},
      {"secrets", "token=c2VjcmV0"},
      {"secrets", "empty="},
      {"ssh", "default"},
      {"outputs", "type=oci"},
      {"outputs", "type=local"},
      {"unknown", "ignored"}};
  // An unknown key doesn't make parsing fail, so a client may send options this side doesn't know.
  const auto request = buildershim::parseBuildRequest(metadata);
  EXPECT_EQ(request.buildID, "0F2C-build");
  EXPECT_EQ(request.dockerfile, "FROM busybox\n");
  EXPECT_EQ(request.dockerignore, "b.txt");
  // The value `tty` is what turns this on; without the key it stays false, as the plain request
  // below shows.
  EXPECT_TRUE(request.terminalProgress);
  EXPECT_EQ(request.target, "final");
  EXPECT_EQ(request.tags,
            (std::vector<std::string>{"docker.io/library/a:latest", "docker.io/library/b:latest"}));
  EXPECT_EQ(request.platforms, std::vector<std::string>{"linux/amd64"});
  // The value is empty, so it is the key's presence that counts.
  EXPECT_TRUE(request.noCache);
  EXPECT_EQ(request.buildArgs, (std::vector<std::string>{"A=1", "B=2"}));
  // Each entry is a name, an equals sign and a base64 value, of which the decoded form is kept.
  // `empty=` is valid and gives an empty secret, whereas an empty name is refused in the next
  // test.
  EXPECT_EQ(request.secrets, (std::map<std::string, std::string>{{"empty", ""}, {"token", "secret"}}));
  EXPECT_TRUE(request.ssh);
  EXPECT_EQ(request.outputs, (std::vector<std::string>{"type=oci", "type=local"}));

  // The smallest request that is accepted: an id and a Dockerfile, which may be empty but must be
  // there.
  const auto plain = buildershim::parseBuildRequest({{"build-id", "b"}, {"dockerfile", ""}});
  // Unset rather than empty, so a missing ignore file can be told from one without content.
  EXPECT_FALSE(plain.dockerignore);
  EXPECT_FALSE(plain.terminalProgress);
  EXPECT_FALSE(plain.noCache);
}

// The build id names the build's folder in the exports mount that the host
// reads, so it may not lead anywhere else.
TEST(BuilderShimRequest, RefusesRequestsItCannotBuildSafely) {
  // The first two lack a required key, the next three have ids that would leave the build's folder
  // or name one below it, and the last two have broken base64 and a secret without a name.
  const std::vector<std::multimap<std::string, std::string>> refused{
      {{"dockerfile", ""}},
      {{"build-id", "b"}},
      {{"build-id", ".."}, {"dockerfile", ""}},
      {{"build-id", "../../etc"}, {"dockerfile", ""}},
      {{"build-id", "a/b"}, {"dockerfile", ""}},
      {{"build-id", "b"}, {"dockerfile", "not*base64"}},
      {{"build-id", "b"}, {"dockerfile", ""}, {"secrets", "=c2VjcmV0"}},
  };
  // The map is sorted by key, so its first value, printed on failure, is the build id wherever
  // there is one.
  for (const auto& metadata : refused)
    EXPECT_THROW(buildershim::parseBuildRequest(metadata), std::invalid_argument) << metadata.begin()->second;
}

TEST(BuilderShimBaseImages, FindsTheImagesTheDockerfileTakesFromOutside) {
  struct Case {
    const char* what;
    std::string dockerfile;
    std::vector<std::string> buildArgs;
    std::vector<BaseImage> expected;
  };
  // Passed as the platform of the build host; it is expected for each image whose FROM names no
  // other, and for `$BUILDPLATFORM`.
  const std::string host = "linux/amd64";
  // In the arguments case `TAG` has no default, so `TAG=2` from the build arguments wins over the
  // fallback in `${TAG:-1.36}`, and the quotes around the registry are dropped: the result is
  // `r.test/busybox:2`. In the escape case the backtick joins three lines into one FROM with stage
  // `b`, so the later `FROM b` names no image. Elsewhere `--from=0` means the first stage by its
  // number.
  const std::vector<Case> cases{
      {"stages are no images; scratch is none",
       "FROM 127.0.0.1:5000/busybox:latest AS first\nRUN echo > /f\n"
       "FROM first AS second\nFROM scratch\nCOPY --from=first /f /f\nCOPY --from=0 /f /g\n",
       {},
       {{"127.0.0.1:5000/busybox:latest", host}}},
      {"arguments before the first FROM, with their defaults and --build-arg",
       "ARG BASE=busybox\nARG TAG\nARG REGISTRY=\"r.test\"\n"
       "FROM ${REGISTRY}/$BASE:${TAG:-1.36}\nFROM ${REGISTRY}/other:${TAG:-1.36}\n",
       {"TAG=2"},
       {{"r.test/busybox:2", host}, {"r.test/other:2", host}}},
      {"the platform of a FROM, named or from the platform arguments",
       "FROM --platform=linux/arm64 a AS x\nFROM --platform=$BUILDPLATFORM b\n",
       {},
       {{"a", "linux/arm64"}, {"b", host}}},
      {"COPY and ADD from an image; each image once",
       "from busybox\ncopy --from=alpine:3 /etc/os-release /\nADD --chown=1 --from=busybox /bin/sh /sh\n",
       {},
       {{"busybox", host}, {"alpine:3", host}}},
      {"continuation lines, comments and the escape directive",
       "# escape=`\nFROM `\n  busybox `\n  AS b\n# FROM commented\nRUN echo \\\nFROM b\n",
       {},
       {{"busybox", host}}},
      {"stage names in any letter case", "FROM busybox AS Base\nFROM base\n", {}, {{"busybox", host}}},
  };
  // The comparison includes order: images are listed as they first appear, and a repeated one
  // keeps its first place.
  for (const auto& each : cases)
    EXPECT_EQ(buildershim::baseImages(each.dockerfile, each.buildArgs, host), each.expected) << each.what;
}

TEST(BuilderShimBaseImages, NamesImagesAsBuildahDoes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"busybox", "docker.io/library/busybox:latest"},
      {"busybox:1.36", "docker.io/library/busybox:1.36"},
      {"user/app", "docker.io/user/app:latest"},
      {"127.0.0.1:5000/narvo/busybox", "127.0.0.1:5000/narvo/busybox:latest"},
      {"127.0.0.1:5000/narvo/busybox:v1", "127.0.0.1:5000/narvo/busybox:v1"},
      {"localhost/app", "localhost/app:latest"},
      {"registry.test/app@sha256:" + std::string(64, 'a'),
       "registry.test/app@sha256:" + std::string(64, 'a')},
  };
  for (const auto& [reference, name] : cases) EXPECT_EQ(buildershim::normalizedName(reference), name);
}

}  // namespace buildershimtests
