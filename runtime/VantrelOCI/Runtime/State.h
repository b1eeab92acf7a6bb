// A container's state as the OCI standard's state operation reports it, and
// the container process state a runtime hands to a seccomp agent. "pid" is
// required whatever the status (the standard asks for it only while the
// container is created or running).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Runtime/RawValue.h"

namespace VantrelOCI {

enum class ContainerState { creating, created, running, stopped };

// The entry of ContainerProcessState::fds that stands for the seccomp
// notification descriptor.
inline constexpr std::string_view seccompFdName = "seccompFd";

class State {
 public:
  State(std::string version, std::string id, ContainerState status, std::int64_t pid, std::string bundle,
        std::optional<std::map<std::string, std::string>> annotations = std::nullopt)
      : ociVersion_(std::move(version)),
        id_(std::move(id)),
        status_(status),
        pid_(pid),
        bundle_(std::move(bundle)),
        annotations(std::move(annotations)) {}

  const std::string& ociVersion() const { return ociVersion_; }
  const std::string& id() const { return id_; }
  ContainerState status() const { return status_; }
  std::int64_t pid() const { return pid_; }
  const std::string& bundle() const { return bundle_; }

 private:
  friend struct JSONCoding::Coding<State>;
  friend struct JSONCoding::RecordCoding<State>;
  friend class ContainerProcessState;
  State() = default;  // only as the starting point of reading

  std::string ociVersion_;
  std::string id_;
  ContainerState status_ = ContainerState::creating;
  std::int64_t pid_ = 0;
  std::string bundle_;

 public:
  std::optional<std::map<std::string, std::string>> annotations;
};

class ContainerProcessState {
 public:
  ContainerProcessState(std::string version, std::vector<std::string> fds, std::int64_t pid,
                        std::string metadata, State state)
      : ociVersion_(std::move(version)),
        fds(std::move(fds)),
        pid_(pid),
        metadata_(std::move(metadata)),
        state_(std::move(state)) {}

  const std::string& ociVersion() const { return ociVersion_; }
  std::int64_t pid() const { return pid_; }
  const std::string& metadata() const { return metadata_; }
  const State& state() const { return state_; }

 private:
  friend struct JSONCoding::Coding<ContainerProcessState>;
  friend struct JSONCoding::RecordCoding<ContainerProcessState>;
  ContainerProcessState() = default;  // only as the starting point of reading

  std::string ociVersion_;

 public:
  std::vector<std::string> fds;  // in the order the descriptors are passed

 private:
  std::int64_t pid_ = 0;
  std::string metadata_;  // the seccomp filter's listenerMetadata
  State state_;
};

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::ContainerState> : EnumCoding<VantrelOCI::ContainerState> {
  using E = VantrelOCI::ContainerState;
  static constexpr std::string_view typeName = "ContainerState";
  static constexpr std::array cases{
      std::pair{E::creating, std::string_view("creating")},
      std::pair{E::created, std::string_view("created")},
      std::pair{E::running, std::string_view("running")},
      std::pair{E::stopped, std::string_view("stopped")},
  };
};

template <>
struct JSONCoding::Coding<VantrelOCI::State> : RecordCoding<VantrelOCI::State> {
  using T = VantrelOCI::State;
  static constexpr std::string_view typeName = "State";
  static constexpr auto fields() {
    return std::tuple{field("ociVersion", &T::ociVersion_), field("id", &T::id_),
                      field("status", &T::status_),         field("pid", &T::pid_),
                      field("bundle", &T::bundle_),         field("annotations", &T::annotations)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::State>;

template <>
struct JSONCoding::Coding<VantrelOCI::ContainerProcessState>
    : RecordCoding<VantrelOCI::ContainerProcessState> {
  using T = VantrelOCI::ContainerProcessState;
  static constexpr std::string_view typeName = "ContainerProcessState";
  static constexpr auto fields() {
    return std::tuple{field("ociVersion", &T::ociVersion_), field("fds", &T::fds), field("pid", &T::pid_),
                      field("metadata", &T::metadata_), field("state", &T::state_)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::ContainerProcessState>;
