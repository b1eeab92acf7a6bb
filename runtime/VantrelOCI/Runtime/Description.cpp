/*
 * Produces the log text of processes, hooks and whole configurations, replacing environment values
 * before anything is printed.
 */
#include "VantrelOCI/Runtime/Description.h"

#include <ostream>

#include "VantrelOCI/Runtime/Spec.h"

namespace VantrelOCI {

std::vector<std::string> redactedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> redacted;
  redacted.reserve(env.size());
  for (const auto& entry : env) {
    auto equals = entry.find('=');
    // Cuts at the first "=", so "A=b=c" becomes "A=<redacted>".
    redacted.push_back(equals == std::string::npos ? entry : entry.substr(0, equals) + "=<redacted>");
  }
  return redacted;
}

std::string Process::description() const {
  // Works on a copy to leave the real environment intact.
  Process copy = *this;
  copy.env = redactedEnvironment(env);
  return describeFields(copy);
}

std::string Hook::description() const {
  Hook copy = *this;
  copy.env = redactedEnvironment(env);
  return describeFields(copy);
}

std::string Spec::description() const {
  // Needs no redaction here, since nested processes and hooks are printed through their own
  // description().
  return describeFields(*this);
}

std::ostream& operator<<(std::ostream& out, const Process& process) {
  return out << process.description();
}
std::ostream& operator<<(std::ostream& out, const Hook& hook) {
  return out << hook.description();
}
std::ostream& operator<<(std::ostream& out, const Spec& spec) {
  return out << spec.description();
}

}  // namespace VantrelOCI
