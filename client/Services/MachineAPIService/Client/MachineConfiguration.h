// What a machine is made from: its name, the image it boots, its platform
// and the host user that exists inside it with the same name and ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ContainerResource/ImageDescription.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Platform.h"

namespace MachineAPIClient {

struct UserSetup {
  std::string username;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  // The user of this process: its login name and real ids.
  static UserSetup current();

  std::string home() const { return "/home/" + username; }
  ContainerResource::ProcessConfiguration::User user() const {
    return ContainerResource::ProcessConfiguration::User::id(uid, gid);
  }

  friend bool operator==(const UserSetup&, const UserSetup&) = default;
};

class MachineConfiguration {
 public:
  static constexpr std::string_view defaultDNSDomain = "machine";
  static constexpr int containerUUIDLength = 6;

  // VantrelError invalidArgument when the name breaks the machine name rule.
  MachineConfiguration(std::string id, ContainerResource::ImageDescription image,
                       VantrelOCI::Platform platform, UserSetup userSetup);

  // A name of at most 57 characters that, lower-cased, is lower-case
  // letters, digits and inner hyphens. VantrelError invalidArgument
  // otherwise, the length checked first.
  static void validate(const std::string& id);

  std::string id;
  ContainerResource::ImageDescription image;
  VantrelOCI::Platform platform;
  UserSetup userSetup;

  ContainerResource::ProcessConfiguration::User user() const { return userSetup.user(); }
  std::string home() const { return userSetup.home(); }
  // The lower-cased name followed by ".machine", and the same with a final dot.
  std::string dnsName() const;
  std::string dnsHostname() const;
  // PATH, then CONTAINER_MACHINE_ID, _USER, _HOME, _UID and _GID.
  std::vector<std::string> processEnvironment() const;
};

}  // namespace MachineAPIClient

template <>
struct JSONCoding::Coding<MachineAPIClient::UserSetup>
    : JSONCoding::RecordCoding<MachineAPIClient::UserSetup> {
  static constexpr auto fields() {
    using MachineAPIClient::UserSetup;
    return std::tuple{field("username", &UserSetup::username), field("uid", &UserSetup::uid),
                      field("gid", &UserSetup::gid)};
  }
};

// A missing "userSetup" is the decoding process's own user; decoding
// validates the name.
template <>
struct JSONCoding::Coding<MachineAPIClient::MachineConfiguration> {
  static void encode(Encoder& e, const MachineAPIClient::MachineConfiguration& value);
  static MachineAPIClient::MachineConfiguration decode(const Decoder& d);
};
