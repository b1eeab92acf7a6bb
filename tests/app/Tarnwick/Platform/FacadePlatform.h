// The platform fixture for the facade's tests: a private platform started
// through `container system start`, a TLS registry on 127.0.0.1 that the
// platform trusts, the busybox test image pushed under given names, and the
// helpers to put containers in the platform's store before it starts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "APIServerTesting.h"
#include "BusyboxImage.h"
#include "ContainerLog/Logger.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "PlatformFixture.h"
#include "RegistryFixture.h"
#include "TestSupport.h"

namespace facadetest {

class FacadePlatform : public testsupport::PlatformFixture {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_ROOT();
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_BUSYBOX_IMAGE();
    NARVO_REQUIRE_REGISTRY(testsupport::RegistryFixture::Options{});
    registry_.emplace(testsupport::RegistryFixture::Options{});
    trust_.emplace("SSL_CERT_FILE", registry_->certificateFile().string());
  }

  void TearDown() override {
    PlatformFixture::TearDown();
    // The bridges live in the test program's own namespace; none outlives
    // the test that made it.
    testsupport::deletePlatformLinks();
  }

  // "127.0.0.1:<port>/<repository and tag>"
  std::string reference(const std::string& repositoryAndTag) const {
    return registry_->hostAndPort() + "/" + repositoryAndTag;
  }

  void push(const std::string& repositoryAndTag) const {
    testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                                      "oci:" + testsupport::busyboxImageLayout().string() + ":latest",
                                      "docker://" + reference(repositoryAndTag)});
  }

  // A stopped container in the platform's store, found when it starts.
  void storeContainer(const ContainerResource::ContainerSnapshot& snapshot) {
    std::filesystem::create_directories(appRoot_ / "containers");
    ContainerPersistence::FilesystemEntityStore<ContainerResource::ContainerSnapshot>(
        appRoot_ / "containers", "container", ContainerLog::Logger("facade-test"))
        .create(snapshot);
  }

  std::optional<testsupport::RegistryFixture> registry_;
  std::optional<testsupport::ScopedEnvironmentVariable> trust_;
};

}  // namespace facadetest
