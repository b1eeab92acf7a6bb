// What the compose checks share: services by name, the text forms of plans'
// parts on FAIL lines, and the test for an expected engine error.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposePlan.h"

namespace SelfTest {

std::vector<std::string> serviceNames(const std::vector<Compose::ServicePlan>& services);
std::vector<std::string> serviceNames(const Compose::Plan& plan);
// The first service of the plan with the name; none when there is none.
const Compose::ServicePlan* serviceNamed(const Compose::Plan& plan, const std::string& name);

std::string dependsOnText(const std::map<std::string, Compose::DependsCondition>& dependsOn);
std::string healthcheckText(const std::optional<Compose::Healthcheck>& healthcheck);
std::string buildText(const std::optional<Compose::BuildSpec>& build);
std::string servicesText(const std::vector<Compose::ServicePlan>& services);
std::string environmentText(const std::map<std::string, std::string>& environment);
std::string numberText(double value);
std::string optionalNumberText(const std::optional<double>& value);
using StepRecord = std::pair<Compose::StepKind, bool>;

std::string stepsText(const std::vector<StepRecord>& steps);
std::string rowsText(const std::vector<Compose::PSRecord>& rows);

// The position of the first record of the step with the flag; none when
// there is none.
std::optional<std::size_t> firstPosition(const std::vector<StepRecord>& steps, const Compose::StepKind& step,
                                         bool done);
std::size_t countOf(const std::vector<StepRecord>& steps, const Compose::StepKind& step, bool done);

// Whether some warning contains the text.
bool anyContains(const std::vector<std::string>& warnings, const std::string& text);
// How many warnings contain the text.
std::size_t countContaining(const std::vector<std::string>& warnings, const std::string& text);

// Runs the work, which must throw the engine's error of the case with a
// payload the test accepts. Returning normally fails the check with
// `notThrown`; any other error, and the case with another payload, ends the
// check unchanged.
void expectComposeError(const std::function<void()>& work, Compose::Error::Case expected,
                        const std::function<bool(const Compose::Error&)>& payload,
                        const std::string& notThrown);

}  // namespace SelfTest
