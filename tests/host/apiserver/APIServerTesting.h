// What the API server's network and volume tests share: stored containers,
// the addresses of a link, and the text of a refusal and of its cause.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ContainerResource/ContainerSnapshot.h"
#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

namespace apiservertest {

// A stopped container with the id, attached to no network and mounting nothing.
inline ContainerResource::ContainerSnapshot containerSnapshot(const std::string& id) {
  auto snapshot = JSONCoding::decode<ContainerResource::ContainerSnapshot>(
      testsupport::readFile(testsupport::fixturesDir() / "ContainerResource" / "container-snapshot.json"));
  snapshot.configuration.id = id;
  snapshot.status = ContainerResource::RuntimeStatus::stopped;
  snapshot.configuration.networks.clear();
  snapshot.configuration.mounts.clear();
  return snapshot;
}

inline ContainerResource::AttachmentConfiguration attachment(const std::string& network,
                                                             const std::string& host) {
  return ContainerResource::AttachmentConfiguration(
      network, ContainerResource::AttachmentOptions(host, std::nullopt, 1280));
}

inline ContainerResource::Filesystem volumeMount(const std::string& volume) {
  return ContainerResource::Filesystem::volume(volume, "ext4", "/v/" + volume, "/data/" + volume, {});
}

// The IPv4 addresses of a link as "address/prefix"; none when the link does
// not exist.
inline std::optional<std::vector<std::string>> linkAddresses(const std::string& link) {
  const auto result = testsupport::runCommand({"ip", "-j", "-4", "addr", "show", "dev", link});
  if (result.exitStatus != 0) return std::nullopt;
  std::vector<std::string> addresses;
  for (const auto& entry : nlohmann::json::parse(result.standardOutput))
    for (const auto& address : entry.at("addr_info"))
      addresses.push_back(address.at("local").get<std::string>() + "/" +
                          std::to_string(address.at("prefixlen").get<int>()));
  return addresses;
}

// The description of the VantrelError the work throws, or "no error".
inline std::string errorOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const VantrelError& error) {
    return error.description();
  }
  return "no error";
}

// "<code>: <message>" of the innermost error the work throws (the cause of
// the cause, and so on; an error of another kind gives its what()), or "no
// error".
inline std::string causeOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const VantrelError& error) {
    std::exception_ptr cause = error.cause;
    std::string text = std::string(error.code.description()) + ": " + error.message;
    while (cause) {
      try {
        std::rethrow_exception(cause);
      } catch (const VantrelError& nested) {
        text = std::string(nested.code.description()) + ": " + nested.message;
        cause = nested.cause;
      } catch (const std::exception& nested) {
        text = nested.what();
        cause = nullptr;
      }
    }
    return text;
  }
  return "no error";
}

}  // namespace apiservertest
