// One process to start in a container: what to run, with which arguments,
// environment and directory, on a terminal or not, as which user, with which
// extra groups and resource limits. Pure data: nothing is checked or filled in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace ContainerResource {

// There is no default constructor, so a process cannot exist with a member left unset. The members
// are public and can be changed freely afterwards.
struct ProcessConfiguration {
  // Holds either free text or a numeric pair, and never converts between them. User::raw("0:0")
  // and User::id(0, 0) share the description "0:0" yet compare unequal, because variant equality
  // checks the held alternative first.
  class User {
   public:
    struct Raw {
      std::string userString;
      friend bool operator==(const Raw&, const Raw&) = default;
    };
    struct Id {
      std::uint32_t uid;
      std::uint32_t gid;
      friend bool operator==(const Id&, const Id&) = default;
    };
    using Value = std::variant<Raw, Id>;

    // Implicit, so a Value can be passed where a User is expected. A bare Raw or Id would need two
    // user-defined conversions, so it must be wrapped explicitly or built with raw() or id().
    User(Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    static User raw(std::string userString) { return User(Raw{std::move(userString)}); }
    static User id(std::uint32_t uid, std::uint32_t gid) { return User(Id{uid, gid}); }

    // The reference points into this object and must not outlive it.
    const Value& value() const { return value_; }

    // The text itself, or "<uid>:<gid>".
    std::string description() const;

    friend bool operator==(const User&, const User&) = default;

   private:
    Value value_;
  };

  // Has no setters, so a limit changes only by assigning a whole new Rlimit. The soft and hard
  // values are not compared with each other.
  class Rlimit {
   public:
    Rlimit(std::string limit, std::uint64_t soft, std::uint64_t hard)
        : limit_(std::move(limit)), soft_(soft), hard_(hard) {}

    const std::string& limit() const { return limit_; }
    std::uint64_t soft() const { return soft_; }
    std::uint64_t hard() const { return hard_; }

   private:
    std::string limit_;
    std::uint64_t soft_;
    std::uint64_t hard_;
  };

  std::string executable;
  std::vector<std::string> arguments;
  // Entries of the form name "=" value, kept as given.
  std::vector<std::string> environment;
  std::string workingDirectory;
  // Has no initializer of its own; a constructor added later must set it, or it is left
  // indeterminate.
  bool terminal;
  User user;
  std::vector<std::uint32_t> supplementalGroups;
  std::vector<Rlimit> rlimits;

  // Parameters share the members' names, and inside the parentheses each name means the parameter.
  // Code added to the body would therefore see moved-from parameters unless it writes this->.
  ProcessConfiguration(std::string executable, std::vector<std::string> arguments,
                       std::vector<std::string> environment, std::string workingDirectory, bool terminal,
                       User user, std::vector<std::uint32_t> supplementalGroups, std::vector<Rlimit> rlimits)
      : executable(std::move(executable)),
        arguments(std::move(arguments)),
        environment(std::move(environment)),
        workingDirectory(std::move(workingDirectory)),
        terminal(terminal),
        user(std::move(user)),
        supplementalGroups(std::move(supplementalGroups)),
        rlimits(std::move(rlimits)) {}
};

}  // namespace ContainerResource

// These specializations belong beside the types: the language requires each to be declared before
// a use that would instantiate the general Coding template.
template <>
struct JSONCoding::Coding<ContainerResource::ProcessConfiguration::User> {
  static void encode(Encoder& e, const ContainerResource::ProcessConfiguration::User& value);
  static ContainerResource::ProcessConfiguration::User decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::ProcessConfiguration::Rlimit> {
  static void encode(Encoder& e, const ContainerResource::ProcessConfiguration::Rlimit& value);
  static ContainerResource::ProcessConfiguration::Rlimit decode(const Decoder& d);
};

template <>
struct JSONCoding::Coding<ContainerResource::ProcessConfiguration> {
  static void encode(Encoder& e, const ContainerResource::ProcessConfiguration& value);
  static ContainerResource::ProcessConfiguration decode(const Decoder& d);
};
