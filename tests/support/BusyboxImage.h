// A tiny runnable image for container tests, made without a network: the
// static busybox of the busybox-static package as /bin/busybox with a
// relative link in /bin for every applet it lists (sh, echo, cat, sleep, ...),
// /etc/passwd and /etc/group with root, and empty /dev, /proc, /sys, /tmp
// (mode 1777), /root, /run and /var. umoci makes it as an OCI image layout of
// one layer for linux on the host's architecture; its configuration runs
// "/bin/sh" in "/" with Env "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin".
//
// The layout is built once per test program, on first use, into a private
// temporary directory removed when the program exits. A store gets the image
// by loading that layout, so it is recorded the way a loaded image is:
//
//   NARVO_REQUIRE_BUSYBOX_IMAGE();
//   testsupport::TemporaryDirectory directory;
//   Vantrel::ImageStore store(directory / "store");
//   const Vantrel::Image image = testsupport::storeBusyboxImage(store);
//   // image.reference() == testsupport::busyboxReference, so a container
//   // manager on `store` also finds it by that reference without pulling.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"

namespace testsupport {

// The reference the image is recorded under by storeBusyboxImage().
inline const std::string busyboxReference = "narvo.test/busybox:latest";

// Why the image cannot be made here (no umoci, no static busybox); none
// when it can.
std::optional<std::string> busyboxImageUnavailable();

// The OCI layout directory, built on the first call; its index names the
// image busyboxReference. Throws std::runtime_error, with the failing
// command's output, when it cannot be built.
const std::filesystem::path& busyboxImageLayout();

// Loads the layout into the store and returns the recorded image.
Vantrel::Image storeBusyboxImage(Vantrel::ImageStore& store);

}  // namespace testsupport

#define NARVO_REQUIRE_BUSYBOX_IMAGE()                                                    \
  do {                                                                                   \
    if (auto reason = ::testsupport::busyboxImageUnavailable()) GTEST_SKIP() << *reason; \
  } while (0)
