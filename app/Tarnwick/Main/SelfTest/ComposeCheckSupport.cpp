/*
 * Turns parts of compose plans, step records and listing rows into text for failure messages, and
 * offers the searches and counts that checks build their conditions on. The text functions work
 * from the leaves up: numbers, flags and conditions are formatted first and then joined into
 * bracketed lists, with quoting left to the helpers from ErrorText.h. Absent optionals print as
 * \"nil\", so they differ from present but empty values. expectComposeError covers the opposite
 * case, where a check passes because the engine throws.
 */
#include "Tarnwick/Main/SelfTest/ComposeCheckSupport.h"

#include <algorithm>
#include <charconv>

#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest {

std::vector<std::string> serviceNames(const std::vector<Compose::ServicePlan>& services) {
  std::vector<std::string> names;
  for (const auto& service : services) names.push_back(service.service);
  return names;
}

std::vector<std::string> serviceNames(const Compose::Plan& plan) {
  return serviceNames(plan.services);
}

// The result points into the plan's own vector, so the plan must outlive it and its services must
// not be changed meanwhile. Passing a temporary plan would leave the pointer dangling.
const Compose::ServicePlan* serviceNamed(const Compose::Plan& plan, const std::string& name) {
  const auto found = std::find_if(plan.services.begin(), plan.services.end(),
                                  [&](const auto& service) { return service.service == name; });
  return found == plan.services.end() ? nullptr : &*found;
}

namespace {

std::string conditionName(Compose::DependsCondition condition) {
  switch (condition) {
    case Compose::DependsCondition::started:
      return "started";
    case Compose::DependsCondition::healthy:
      return "healthy";
    case Compose::DependsCondition::completedSuccessfully:
      return "completedSuccessfully";
  }
  // Reached only by a value outside the three enumerators. Leaving out a default label lets
  // compilers warn when an enumerator is added without a name here.
  return "?";
}

std::string boolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::string numberText(double value) {
  char text[64];
  // to_chars writes the shortest digits that read back to the same value and adds no terminating
  // null, so the string is built from the two pointers.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  std::string result(text, end);
  // Marks whole numbers as floating point: 30 becomes \"30.0\", while 0.5 and 1e+30 stay as they
  // are. The 'n' in the set keeps \"inf\" and \"nan\" from gaining a suffix.
  if (result.find_first_of(".en") == std::string::npos) result += ".0";
  return result;
}

std::string optionalNumberText(const std::optional<double>& value) {
  return value ? numberText(*value) : "nil";
}

std::string dependsOnText(const std::map<std::string, Compose::DependsCondition>& dependsOn) {
  // An empty map prints as \"[:]\", which sets it apart from an empty list. Other maps print in
  // key order, because std::map iterates that way, so the text is stable between runs.
  if (dependsOn.empty()) return "[:]";
  std::string text = "[";
  bool first = true;
  for (const auto& [service, condition] : dependsOn) {
    text += (first ? "" : ", ") + quotedText(service) + ": " + conditionName(condition);
    first = false;
  }
  return text + "]";
}

std::string healthcheckText(const std::optional<Compose::Healthcheck>& healthcheck) {
  if (!healthcheck) return "nil";
  return "Healthcheck(test: " + listText(healthcheck->test) +
         ", shellForm: " + boolText(healthcheck->shellForm) +
         ", interval: " + numberText(healthcheck->interval) +
         ", timeout: " + numberText(healthcheck->timeout) +
         ", retries: " + std::to_string(healthcheck->retries) +
         ", startPeriod: " + numberText(healthcheck->startPeriod) + ")";
}

std::string buildText(const std::optional<Compose::BuildSpec>& build) {
  if (!build) return "nil";
  return "BuildSpec(context: " + quotedText(build->context) +
         ", dockerfile: " + quotedText(build->dockerfile) + ", tag: " + quotedText(build->tag) +
         ", args: " + listText(build->args) + ")";
}

std::string servicesText(const std::vector<Compose::ServicePlan>& services) {
  std::string text = "[";
  bool first = true;
  for (const auto& service : services) {
    // The explicit std::string is needed because two character literals cannot be joined with +.
    text += std::string(first ? "" : ", ") + "ServicePlan(service: " + quotedText(service.service) +
            ", name: " + quotedText(service.name) + ", image: " + quotedText(service.image) +
            ", processArgs: " + listText(service.processArgs) +
            ", managementArgs: " + listText(service.managementArgs) +
            ", resourceArgs: " + listText(service.resourceArgs) +
            ", commandArgs: " + listText(service.commandArgs) + ")";
    first = false;
  }
  return text + "]";
}

std::string environmentText(const std::map<std::string, std::string>& environment) {
  return mapText(environment);
}

std::string stepsText(const std::vector<StepRecord>& steps) {
  std::string text = "[";
  bool first = true;
  for (const auto& [step, done] : steps) {
    text += std::string(first ? "" : ", ") + "(" + step.label() + ", " + boolText(done) + ")";
    first = false;
  }
  return text + "]";
}

std::string rowsText(const std::vector<Compose::PSRecord>& rows) {
  std::string text = "[";
  bool first = true;
  for (const auto& row : rows) {
    text += std::string(first ? "" : ", ") + "PSRecord(service: " + quotedText(row.service) +
            ", container: " + quotedText(row.container) + ", state: " + quotedText(row.state) +
            ", ports: " + quotedText(row.ports) + ")";
    first = false;
  }
  return text + "]";
}

std::optional<std::size_t> firstPosition(const std::vector<StepRecord>& steps, const Compose::StepKind& step,
                                         bool done) {
  // Both the step and its flag must match, so the false and true records of one step have separate
  // positions, and comparing two positions tells which came first.
  for (std::size_t index = 0; index < steps.size(); ++index)
    if (steps[index].first == step && steps[index].second == done) return index;
  return std::nullopt;
}

std::size_t countOf(const std::vector<StepRecord>& steps, const Compose::StepKind& step, bool done) {
  return static_cast<std::size_t>(std::count(steps.begin(), steps.end(), StepRecord{step, done}));
}

bool anyContains(const std::vector<std::string>& warnings, const std::string& text) {
  return countContaining(warnings, text) > 0;
}

std::size_t countContaining(const std::vector<std::string>& warnings, const std::string& text) {
  // Counts warnings, not occurrences: a warning that holds the text twice adds one. An empty text
  // matches each warning.
  return static_cast<std::size_t>(
      std::count_if(warnings.begin(), warnings.end(),
                    [&](const std::string& warning) { return warning.find(text) != std::string::npos; }));
}

void expectComposeError(const std::function<void()>& work, Compose::Error::Case expected,
                        const std::function<bool(const Compose::Error&)>& payload,
                        const std::string& notThrown) {
  try {
    work();
  } catch (const Compose::Error& error) {
    // The case is compared first, so the payload test runs only on an error of the expected case
    // and may read the values that belong to it.
    if (error.kind() == expected && payload(error)) return;
    throw;
  }
  // Placed after the try block, so the error thrown here cannot enter the handler above.
  fail(notThrown);
}

}  // namespace SelfTest
