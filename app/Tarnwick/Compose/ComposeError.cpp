/*
 * Creates the engine's errors and words their messages. Each factory picks a case, fills the
 * payload fields that case uses and then calls describe, which composes the text once and stores
 * it. The payload therefore has to be complete before describe runs, since a later change would
 * not reach the message.
 */
#include "Tarnwick/Compose/ComposeError.h"

#include <cstdio>

namespace Compose {

namespace {

// Adds quotes only; unlike debugQuoted, it leaves quotes and control characters inside the text as
// they are.
std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

}  // namespace

// Works byte by byte. Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable, and a
// tab between a and b comes out as a\tb.
std::string debugQuoted(const std::string& text) {
  std::string result = "\"";
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the test for control
    // characters below; the unsigned copy prevents that.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        result += "\\\\";
        break;
      case '"':
        result += "\\\"";
        break;
      case '\'':
        result += "\\'";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\0':
        result += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", byte);
          result += buffer;
        } else {
          result += c;
        }
    }
  }
  return result + "\"";
}

// Returns the error itself so that a factory can end in one return statement, which copies it out.
// The switch has no default: a new case needs a branch here, or its message stays empty.
Error& Error::describe() {
  switch (case_) {
    case Case::invalidServiceName:
      description_ = "service name " + debugQuoted(first_) + " is invalid — only [a-zA-Z0-9._-] is allowed";
      break;
    case Case::missingImage:
      description_ = "service " + quoted(first_) + " has neither image: nor build:";
      break;
    case Case::dependencyCycle: {
      description_ = "depends_on cycle: ";
      // Joins the names in the order given, so a, b, a reads "a → b → a". The first name is
      // repeated at the end only if the caller put it there.
      for (std::size_t i = 0; i < cycle_.size(); ++i) description_ += (i ? " → " : "") + cycle_[i];
      break;
    }
    case Case::unknownDependency:
      description_ = "service " + quoted(first_) + " depends on unknown service " + quoted(second_);
      break;
    case Case::missingHealthcheck:
      // The first name is the service that waits, the second the dependency without a healthcheck;
      // swapping them would turn the message around.
      description_ = "service " + quoted(first_) + " needs " + quoted(second_) + " healthy, but " +
                     quoted(second_) + " has no healthcheck";
      break;
    case Case::noSuchService:
      description_ = "no such service: " + first_;
      break;
    case Case::serviceNotRunning:
      description_ = "service " + quoted(first_) + " has no running container";
      break;
    case Case::inactiveProfile:
      // The profile goes in twice, once quoted for reading and once bare as the argument to type.
      description_ = "service " + quoted(first_) + " requires profile " + quoted(second_) +
                     " — activate it with --profile " + second_;
      break;
    case Case::envFileNotFound:
      description_ = "env file not found: " + first_;
      break;
    case Case::requiredVariable:
      description_ = "required variable " + quoted(first_) + " is not set";
      // The message is optional, and an empty one leaves out the colon as well.
      if (!second_.empty()) description_ += ": " + second_;
      break;
    case Case::unhealthy:
      description_ =
          "service " + quoted(first_) + " is unhealthy after " + std::to_string(failures_) + " failed probes";
      break;
    case Case::dependencyExited:
      description_ = "service " + quoted(first_) + " exited before becoming healthy";
      break;
    case Case::didNotComplete:
      // Tests whether a code is held, not its value: a held 1 reads "exit 1", and only an empty
      // optional gives the wording about an unknown code.
      description_ = exitCode_ ? "service " + quoted(first_) + " didn't complete successfully: exit " +
                                     std::to_string(*exitCode_)
                               : "service " + quoted(first_) +
                                     " wasn't started by this compose up, so its exit code is unknown";
      break;
    case Case::foreignContainer:
      description_ = "container " + quoted(first_) +
                     " exists but was not created by this compose project (missing com.narvo.compose.project "
                     "label) — delete or rename it, then run up again";
      break;
    case Case::notAMapping:
      description_ = "not a compose file (top level is not a mapping)";
      break;
    case Case::noServices:
      description_ = "no services defined";
      break;
  }
  return *this;
}

Error Error::invalidServiceName(std::string name) {
  Error e(Case::invalidServiceName);
  e.first_ = std::move(name);
  return e.describe();
}
Error Error::missingImage(std::string service) {
  Error e(Case::missingImage);
  e.first_ = std::move(service);
  return e.describe();
}
Error Error::dependencyCycle(std::vector<std::string> services) {
  Error e(Case::dependencyCycle);
  e.cycle_ = std::move(services);
  return e.describe();
}
// The argument order matters, because both texts are plain strings and the compiler cannot notice
// a swap: first the service that declares the dependency, then the name it could not find.
Error Error::unknownDependency(std::string service, std::string dependsOn) {
  Error e(Case::unknownDependency);
  e.first_ = std::move(service);
  e.second_ = std::move(dependsOn);
  return e.describe();
}
Error Error::missingHealthcheck(std::string service, std::string dependency) {
  Error e(Case::missingHealthcheck);
  e.first_ = std::move(service);
  e.second_ = std::move(dependency);
  return e.describe();
}
Error Error::noSuchService(std::string service) {
  Error e(Case::noSuchService);
  e.first_ = std::move(service);
  return e.describe();
}
Error Error::serviceNotRunning(std::string service) {
  Error e(Case::serviceNotRunning);
  e.first_ = std::move(service);
  return e.describe();
}
Error Error::inactiveProfile(std::string service, std::string profile) {
  Error e(Case::inactiveProfile);
  e.first_ = std::move(service);
  e.second_ = std::move(profile);
  return e.describe();
}
Error Error::envFileNotFound(std::string path) {
  Error e(Case::envFileNotFound);
  e.first_ = std::move(path);
  return e.describe();
}
// Here the second field carries free text instead of a service or profile name.
Error Error::requiredVariable(std::string name, std::string message) {
  Error e(Case::requiredVariable);
  e.first_ = std::move(name);
  e.second_ = std::move(message);
  return e.describe();
}
Error Error::unhealthy(std::string service, std::int64_t failures) {
  Error e(Case::unhealthy);
  e.first_ = std::move(service);
  e.failures_ = failures;
  return e.describe();
}
Error Error::dependencyExited(std::string service) {
  Error e(Case::dependencyExited);
  e.first_ = std::move(service);
  return e.describe();
}
// Pass nullopt when the exit code is not known; that selects the other wording in describe.
Error Error::didNotComplete(std::string service, std::optional<std::int32_t> exitCode) {
  Error e(Case::didNotComplete);
  e.first_ = std::move(service);
  e.exitCode_ = exitCode;
  return e.describe();
}
Error Error::foreignContainer(std::string name) {
  Error e(Case::foreignContainer);
  e.first_ = std::move(name);
  return e.describe();
}
// Has no payload, so a temporary is enough: the returned copy is made before the temporary ends.
Error Error::notAMapping() {
  return Error(Case::notAMapping).describe();
}
Error Error::noServices() {
  return Error(Case::noServices).describe();
}

}  // namespace Compose
