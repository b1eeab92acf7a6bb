/*
 * Builds, checks and serialises the description of a machine. Building from values and decoding
 * from JSON end in the same constructor, which checks the name. The fields stay public, and later
 * changes to them are not checked again. DNS names and the environment are computed from the
 * fields on each call, so they follow such changes.
 */
#include "Services/MachineAPIService/Client/MachineConfiguration.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include "TerminalProgress/TextMeasure.h"
#include "VantrelError/VantrelError.h"

namespace MachineAPIClient {

namespace {

constexpr std::size_t maxNameLength = 57;

// Changes ASCII letters only, whatever the locale; the bytes of other characters stay as they are.
std::string lowercased(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

UserSetup UserSetup::current() {
  UserSetup user{.username = "", .uid = ::getuid(), .gid = ::getgid()};
  // A user id without a password entry leaves the name empty, and home() is then "/home/". The
  // entry lies in storage the C library reuses, so the name is copied out at once.
  if (const passwd* entry = ::getpwuid(user.uid); entry && entry->pw_name) user.username = entry->pw_name;
  return user;
}

MachineConfiguration::MachineConfiguration(std::string id, ContainerResource::ImageDescription image,
                                           VantrelOCI::Platform platform, UserSetup userSetup)
    : id(std::move(id)),
      image(std::move(image)),
      platform(std::move(platform)),
      userSetup(std::move(userSetup)) {
  // Needs this->id: the parameter of the same name has already been moved from.
  validate(this->id);
}

void MachineConfiguration::validate(const std::string& id) {
  // A name of 57 characters passes, one of 58 throws.
  if (TerminalProgress::characterCount(id) > maxNameLength)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "machine name cannot be longer than " + std::to_string(maxNameLength));
  // Compiled once, on first use. The optional group lets a single character such as "a" pass,
  // while "-web", "web-" and an empty name fail. The lower-cased copy is what is matched, so
  // "Web-1" passes and the stored id keeps its capital.
  static const RE2 pattern("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  if (!RE2::FullMatch(lowercased(id), pattern))
    throw VantrelError(
        VantrelError::Code::invalidArgument,
        "machine name '" + id +
            "' must start and end with a lowercase letter or digit, and contain only lowercase "
            "letters, digits, and hyphens");
}

std::string MachineConfiguration::dnsName() const {
  return lowercased(id) + "." + std::string(defaultDNSDomain);
}

// The final dot marks the name as fully qualified, so a resolver appends no search domain: "Web-1"
// gives "web-1.machine.".
std::string MachineConfiguration::dnsHostname() const {
  return dnsName() + ".";
}

// The id goes in with its case as given, unlike in dnsName().
std::vector<std::string> MachineConfiguration::processEnvironment() const {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
          "CONTAINER_MACHINE_ID=" + id,
          "CONTAINER_USER=" + userSetup.username,
          "CONTAINER_HOME=" + home(),
          "CONTAINER_UID=" + std::to_string(userSetup.uid),
          "CONTAINER_GID=" + std::to_string(userSetup.gid)};
}

}  // namespace MachineAPIClient

using MachineAPIClient::MachineConfiguration;
using MachineAPIClient::UserSetup;

void JSONCoding::Coding<MachineConfiguration>::encode(Encoder& e, const MachineConfiguration& value) {
  e.encode("id", value.id);
  e.encode("image", value.image);
  e.encode("platform", value.platform);
  // Written every time, so the user in a stored configuration does not depend on who reads it
  // back.
  e.encode("userSetup", value.userSetup);
}

MachineConfiguration JSONCoding::Coding<MachineConfiguration>::decode(const Decoder& d) {
  d.requireObject();
  auto id = d.decode<std::string>("id");
  auto image = d.decode<ContainerResource::ImageDescription>("image");
  auto platform = d.decode<VantrelOCI::Platform>("platform");
  // The one field that may be missing; the other three are required. The current user is looked up
  // only when it is.
  auto userSetup = d.decodeIfPresent<UserSetup>("userSetup");
  return MachineConfiguration(std::move(id), std::move(image), std::move(platform),
                              userSetup ? std::move(*userSetup) : UserSetup::current());
}
