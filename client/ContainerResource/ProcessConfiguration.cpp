/*
 * Turns a process description to and from JSON, one Coding specialization per type. The process
 * coder hands its user and rlimits members to the User and Rlimit coders through the generic
 * encode and decode calls. A User is written as an object whose single key, "raw" or "id", records
 * which alternative was held, so reading restores the same alternative. Key names in each encode
 * and decode pair must stay identical, or written data can no longer be read back.
 */
#include "ContainerResource/ProcessConfiguration.h"

namespace ContainerResource {

std::string ProcessConfiguration::User::description() const {
  if (const auto* raw = std::get_if<Raw>(&value_)) return raw->userString;
  const auto& id = std::get<Id>(value_);
  return std::to_string(id.uid) + ":" + std::to_string(id.gid);
}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::ProcessConfiguration;
using User = ProcessConfiguration::User;
using Rlimit = ProcessConfiguration::Rlimit;

// For example, uid 501 with gid 20 becomes {"id":{"uid":501,"gid":20}}, and text "web" becomes
// {"raw":{"userString":"web"}}.
void Coding<User>::encode(Encoder& e, const User& value) {
  e.makeObject();
  if (const auto* raw = std::get_if<User::Raw>(&value.value())) {
    Encoder payload(e.json()["raw"], e.options());
    payload.encode("userString", raw->userString);
  } else {
    const auto& id = std::get<User::Id>(value.value());
    Encoder payload(e.json()["id"], e.options());
    payload.encode("uid", id.uid);
    payload.encode("gid", id.gid);
  }
}

User Coding<User>::decode(const Decoder& d) {
  auto [key, payload] = d.singleKey("User", {"raw", "id"});
  payload.requireObject();
  // Any key other than "raw" is read as "id" below, so a third alternative needs a branch here as
  // well as a name in the list above.
  if (key == "raw") return User::raw(payload.decode<std::string>("userString"));
  auto uid = payload.decode<std::uint32_t>("uid");
  auto gid = payload.decode<std::uint32_t>("gid");
  return User::id(uid, gid);
}

void Coding<Rlimit>::encode(Encoder& e, const Rlimit& value) {
  e.encode("limit", value.limit());
  e.encode("soft", value.soft());
  e.encode("hard", value.hard());
}

Rlimit Coding<Rlimit>::decode(const Decoder& d) {
  d.requireObject();
  auto limit = d.decode<std::string>("limit");
  auto soft = d.decode<std::uint64_t>("soft");
  auto hard = d.decode<std::uint64_t>("hard");
  return Rlimit(std::move(limit), soft, hard);
}

void Coding<ProcessConfiguration>::encode(Encoder& e, const ProcessConfiguration& value) {
  e.encode("executable", value.executable);
  e.encode("arguments", value.arguments);
  e.encode("environment", value.environment);
  e.encode("workingDirectory", value.workingDirectory);
  e.encode("terminal", value.terminal);
  e.encode("user", value.user);
  e.encode("supplementalGroups", value.supplementalGroups);
  e.encode("rlimits", value.rlimits);
}

// Members are read into locals first because the evaluation order of constructor arguments is
// unspecified; this way the first bad member in this order is the one reported.
ProcessConfiguration Coding<ProcessConfiguration>::decode(const Decoder& d) {
  d.requireObject();
  auto executable = d.decode<std::string>("executable");
  auto arguments = d.decode<std::vector<std::string>>("arguments");
  auto environment = d.decode<std::vector<std::string>>("environment");
  auto workingDirectory = d.decode<std::string>("workingDirectory");
  auto terminal = d.decode<bool>("terminal");
  auto user = d.decode<User>("user");
  auto supplementalGroups = d.decode<std::vector<std::uint32_t>>("supplementalGroups");
  auto rlimits = d.decode<std::vector<Rlimit>>("rlimits");
  return ProcessConfiguration(std::move(executable), std::move(arguments), std::move(environment),
                              std::move(workingDirectory), terminal, std::move(user),
                              std::move(supplementalGroups), std::move(rlimits));
}

}  // namespace JSONCoding
