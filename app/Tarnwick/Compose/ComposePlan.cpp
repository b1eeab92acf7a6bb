/*
 * Gives the plan values their derived forms: raw condition names, step labels, a printable command
 * line, the volumes behind the mount options, and hashes. The ServicePlan methods work on the flat
 * argument lists that the parser fills, so they depend on a flag being directly followed by its
 * value. The hashValue functions feed fields through one Hasher and back the std::hash
 * specializations, which in turn let Hasher take a nested BuildSpec, Healthcheck or
 * DependsCondition.
 */
#include "Tarnwick/Compose/ComposePlan.h"

#include <array>

namespace Compose {

namespace {

// Folds values into one seed through chained add calls. The result depends on their order, because
// each step mixes the new hash with the shifted seed.
class Hasher {
 public:
  template <class T>
  Hasher& add(const T& value) {
    combine(std::hash<T>()(value));
    return *this;
  }
  template <class T>
  Hasher& add(const std::vector<T>& values) {
    // The size goes in first so that the borders between neighbouring lists count: ["a"], [] and
    // [], ["a"] feed different sequences.
    combine(values.size());
    for (const auto& value : values) add(value);
    return *this;
  }
  template <class T>
  Hasher& add(const std::optional<T>& value) {
    // Mixing in the presence flag sets an absent value apart from one that is present but holds a
    // default.
    combine(value.has_value());
    if (value) add(*value);
    return *this;
  }
  template <class K, class V>
  Hasher& add(const std::map<K, V>& values) {
    combine(values.size());
    for (const auto& [key, value] : values) add(key).add(value);
    return *this;
  }
  std::size_t value() const { return seed_; }

 private:
  void combine(std::size_t hash) { seed_ ^= hash + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
  std::size_t seed_ = 0;
};

// Tells whether a word can stay unquoted: it must be non-empty and hold only ASCII letters, digits
// and the listed punctuation. Anything else, such as a space, "$" or "~", leads shellQuoted to add
// quotes.
bool isSafeShellWord(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word) {
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric && std::string_view("._:/=@,+-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string_view rawValue(DependsCondition condition) {
  switch (condition) {
    case DependsCondition::started:
      return "service_started";
    case DependsCondition::healthy:
      return "service_healthy";
    case DependsCondition::completedSuccessfully:
      return "service_completed_successfully";
  }
  // Reached only by a value outside the enumerators; it reads as the weakest condition.
  return "service_started";
}

// Compares against rawValue, so both directions share one set of spellings.
std::optional<DependsCondition> dependsConditionFromRawValue(std::string_view text) {
  for (auto condition :
       {DependsCondition::started, DependsCondition::healthy, DependsCondition::completedSuccessfully}) {
    if (rawValue(condition) == text) return condition;
  }
  return std::nullopt;
}

std::string shellQuoted(const std::string& word) {
  if (word.empty()) return "''";
  if (isSafeShellWord(word)) return word;
  std::string result = "'";
  // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char c : word) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// Joins the option groups, the image and the command. The image must follow the options and
// precede commandArgs, since the words after it belong to the container's process.
std::string ServicePlan::cliPreview() const {
  std::vector<std::string> words = {"container", "run", "--detach", "--name", name};
  for (const auto* group : {&managementArgs, &resourceArgs, &processArgs}) {
    words.insert(words.end(), group->begin(), group->end());
  }
  words.push_back(image);
  words.insert(words.end(), commandArgs.begin(), commandArgs.end());
  std::string line;
  for (const auto& word : words) line += (line.empty() ? "" : " ") + shellQuoted(word);
  return line;
}

std::vector<std::string> ServicePlan::paired(std::string_view flag) const {
  std::vector<std::string> values;
  // Written as i + 1 < size, because size() - 1 would wrap around on an empty list; it also keeps
  // a flag in last place from reading past the end.
  for (std::size_t i = 0; i + 1 < managementArgs.size(); ++i) {
    if (managementArgs[i] == flag) values.push_back(managementArgs[i + 1]);
  }
  return values;
}

// Takes the source out of each volume mount: "type=volume,source=data,target=/x" gives "data".
// Mounts that do not begin with the volume type are passed over, and a volume mount without a
// source adds nothing.
std::vector<std::string> ServicePlan::volumeRefs() const {
  std::vector<std::string> names;
  for (const auto& mount : paired("--mount")) {
    if (!mount.starts_with("type=volume,")) continue;
    std::size_t start = 0;
    while (start <= mount.size()) {
      // find returns npos after the last comma; min turns that into the end of the string, and
      // start then moves past the size and ends the loop.
      const std::size_t end = std::min(mount.find(',', start), mount.size());
      const std::string_view piece = std::string_view(mount).substr(start, end - start);
      if (piece.starts_with("source=")) {
        names.emplace_back(piece.substr(7));
        break;
      }
      start = end + 1;
    }
  }
  return names;
}

std::string StepKind::label() const {
  switch (kind) {
    case Case::volume:
      return "volume " + subject;
    case Case::network:
      return "network " + subject;
    case Case::service:
      return "service " + subject;
    case Case::waiting:
      return "waiting " + subject + " (" + condition + ")";
    case Case::building:
      return "building " + subject;
  }
  return subject;
}

std::size_t hashValue(const BuildSpec& value) {
  return Hasher().add(value.context).add(value.dockerfile).add(value.tag).add(value.args).value();
}

std::size_t hashValue(const Healthcheck& value) {
  return Hasher()
      .add(value.test)
      .add(value.shellForm)
      .add(value.interval)
      .add(value.timeout)
      .add(value.retries)
      .add(value.startPeriod)
      .value();
}

// Covers the same fields that the defaulted operator== compares. A new field may be left out here
// without breaking the rule that equal plans hash alike, but plans differing only in it would then
// collide.
std::size_t hashValue(const ServicePlan& value) {
  return Hasher()
      .add(value.service)
      .add(value.name)
      .add(value.image)
      .add(value.processArgs)
      .add(value.managementArgs)
      .add(value.resourceArgs)
      .add(value.commandArgs)
      .add(value.profiles)
      .add(value.healthcheck)
      .add(value.dependsOn)
      .add(value.stopGracePeriod)
      .add(value.stopSignal)
      .add(value.build)
      .value();
}

std::size_t hashValue(const StepKind& value) {
  // The kind is part of the hash, so a volume and a network of the same name are told apart.
  return Hasher().add(static_cast<int>(value.kind)).add(value.subject).add(value.condition).value();
}

std::size_t hashValue(const PSRecord& value) {
  return Hasher().add(value.service).add(value.container).add(value.state).add(value.ports).value();
}

}  // namespace Compose
