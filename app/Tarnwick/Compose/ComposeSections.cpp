/*
 * Turns loaded YAML values into text, durations, healthchecks and build specifications. The
 * section readers look up keys in a mapping, bring scalars to text with `scalarString`, and parse
 * that text where a number or duration is wanted, so a quoted and an unquoted value are read
 * alike. Unusable input does not throw here: it adds a warning and falls back to a default, or
 * drops the whole section by returning none.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Compose/ComposeReader.h"
#include "Tarnwick/Compose/ComposeText.h"

namespace Compose {

namespace {

// Calls itself for nested values and `scalarString` for the leaves, which calls back here for
// lists and mappings. Strings are not quoted, so the text is for showing and may not parse back: a
// list of 1, true and a mapping gives "[1, true, {a: b}]".
std::string flowForm(const YAML::Value& value) {
  if (value.kind == YAML::Value::Kind::list) {
    std::string text = "[";
    for (std::size_t i = 0; i < value.items.size(); ++i) text += (i ? ", " : "") + flowForm(value.items[i]);
    return text + "]";
  }
  if (value.kind == YAML::Value::Kind::mapping) {
    std::string text = "{";
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      text += (i ? ", " : "") + flowForm(value.keys[i]) + ": " + flowForm(value.items[i]);
    }
    return text + "}";
  }
  return scalarString(value);
}

// The whole text must be consumed: strtod stops at the second point of "1.2.3", and on a lone "."
// it reads nothing, so both give none.
std::optional<double> decimalNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// Takes an optional sign and then digits alone, with no blanks or fraction. The sign is removed
// first because from_chars does not accept a plus.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read as negative so that the smallest 64-bit value fits too.
  std::int64_t value = 0;
  const std::string negated = "-" + std::string(digits);
  const auto [end, error] = std::from_chars(negated.data(), negated.data() + negated.size(), value);
  if (error != std::errc() || end != negated.data() + negated.size()) return std::nullopt;
  if (!negative) {
    // Without a minus sign, 9223372036854775808 reads as the smallest value, whose negation would
    // overflow.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

std::string scalarString(const YAML::Value& value) {
  switch (value.kind) {
    case YAML::Value::Kind::null:
      return {};
    case YAML::Value::Kind::boolean:
      return value.boolean ? "true" : "false";
    case YAML::Value::Kind::integer:
      return std::to_string(value.integer);
    case YAML::Value::Kind::string:
      return value.string;
    case YAML::Value::Kind::floating: {
      // Handled before the conversion below, which would otherwise end these names in ".0".
      if (std::isnan(value.floating)) return "nan";
      if (std::isinf(value.floating)) return value.floating < 0 ? "-inf" : "inf";
      char buffer[64];
      const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value.floating);
      std::string text(buffer, error == std::errc() ? end : buffer);
      // The shortest form of 5.0 is "5", which would look like an integer, so it becomes "5.0". A
      // form with an exponent, such as "1e+20", stays as it is.
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    case YAML::Value::Kind::list:
    case YAML::Value::Kind::mapping:
      return flowForm(value);
  }
  return {};
}

// Sums parts of a number followed by a unit, in any order: "1m30s" is 60 + 30 = 90 and "1.5h" is
// 5400. None for an empty text, a number without a unit such as "30", an unknown unit, or a sign,
// since a part must begin with a digit or a point.
std::optional<double> parseDuration(std::string_view text) {
  static const std::pair<std::string_view, double> units[] = {
      {"ms", 0.001}, {"s", 1}, {"m", 60}, {"h", 3600}};
  std::string number;
  std::string unit;
  double seconds = 0;
  // Adds the part gathered so far and empties both buffers for the next one. The unit is compared
  // whole, so "ms" is not taken for "m".
  auto closePart = [&]() -> bool {
    const auto value = decimalNumber(number);
    if (!value) return false;
    for (const auto& [name, factor] : units) {
      if (unit == name) {
        seconds += *value * factor;
        number.clear();
        unit.clear();
        return true;
      }
    }
    return false;
  };
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.') {
      // A digit after a unit begins a new part, so the previous one is closed first; the last part
      // is closed after the loop.
      if (!unit.empty() && !closePart()) return std::nullopt;
      number += c;
    } else {
      if (number.empty()) return std::nullopt;
      unit += c;
    }
  }
  if (!closePart()) return std::nullopt;
  return seconds;
}

// None means that the service has no probe to run. Disabling the check or a NONE test gives that
// silently, while a missing or malformed test also adds a warning.
std::optional<Healthcheck> parseHealthcheck(const std::string& key, const YAML::Value& hc,
                                            Warnings& warnings) {
  if (const auto* disable = hc.find("disable"); disable && disable->isBool() && disable->boolean)
    return std::nullopt;
  Healthcheck check;
  const auto* test = hc.find("test");
  // A plain string stays one word in shell form, so `probeCommand` hands it to the shell
  // unchanged.
  if (test && test->isString()) {
    check.test = {test->string};
    check.shellForm = true;
  } else if (test && test->isList()) {
    std::vector<std::string> words;
    for (const auto& item : test->items) words.push_back(scalarString(item));
    if (words.empty() || (words[0] != "NONE" && words[0] != "CMD" && words[0] != "CMD-SHELL")) {
      warnings.push_back(key + ": healthcheck test must start with CMD, CMD-SHELL or NONE — ignored");
      return std::nullopt;
    }
    if (words[0] == "NONE") return std::nullopt;
    check.shellForm = words[0] == "CMD-SHELL";
    // The first word has chosen the form and is not part of the command: CMD, "curl", "-f" leaves
    // "curl", "-f".
    check.test.assign(words.begin() + 1, words.end());
    if (check.test.empty()) {
      warnings.push_back(key + ": healthcheck test is empty — ignored");
      return std::nullopt;
    }
  } else {
    warnings.push_back(key + ": healthcheck has no test — ignored");
    return std::nullopt;
  }

  if (const auto* retries = hc.find("retries")) {
    if (retries->kind == YAML::Value::Kind::integer) {
      check.retries = retries->integer;
    } else {
      const std::string text = scalarString(*retries);
      if (auto value = decimalInteger(text)) {
        check.retries = *value;
      } else {
        warnings.push_back(key + ": healthcheck retries \"" + text + "\" is not an integer — using default");
      }
    }
  }
  auto duration = [&](const char* name, double fallback) {
    const auto* value = hc.find(name);
    if (!value) return fallback;
    const std::string text = scalarString(*value);
    if (auto seconds = parseDuration(text)) return *seconds;
    warnings.push_back(key + ": healthcheck " + name + " \"" + text + "\" is not a duration — using default");
    return fallback;
  };
  check.interval = duration("interval", 30);
  check.timeout = duration("timeout", 30);
  check.startPeriod = duration("start_period", 0);
  // A zero such as "0s" parses without a warning but cannot serve as an interval or timeout, so
  // the default replaces it. The start period may be zero. Retries below 1 become 3 in the same
  // silent way.
  if (!(check.interval > 0)) check.interval = 30;
  if (!(check.timeout > 0)) check.timeout = 30;
  if (check.retries < 1) check.retries = 3;
  return check;
}

// None both when the service has no build and when its value has an unusable form; the second case
// also warns.
std::optional<BuildSpec> parseBuild(const YAML::Value* value, const std::string& service,
                                    const std::optional<std::string>& image,
                                    const std::optional<std::string>& baseDir, Warnings& warnings) {
  if (!value) return std::nullopt;
  std::string context;
  std::optional<std::string> dockerfile;
  std::vector<std::string> args;
  if (value->isString()) {
    context = value->string;
  } else if (value->isStringMapping()) {
    const auto* contextValue = value->find("context");
    context = contextValue && contextValue->isString() ? contextValue->string : ".";
    if (const auto* file = value->find("dockerfile"); file && file->isString()) dockerfile = file->string;
    if (const auto* argsValue = value->find("args"); argsValue && argsValue->isList()) {
      for (const auto& item : argsValue->items) args.push_back(scalarString(item));
    } else if (argsValue && argsValue->isStringMapping()) {
      // The map orders the arguments by name, so the order of keys in the file does not matter;
      // the list form above keeps its order. A null value gives "NAME=".
      std::map<std::string, std::string> sorted;
      for (std::size_t i = 0; i < argsValue->keys.size(); ++i) {
        sorted[argsValue->keys[i].string] = scalarString(argsValue->items[i]);
      }
      for (const auto& [name, text] : sorted) args.push_back(name + "=" + text);
    }
    // An unsupported key costs a warning, not the build.
    for (const auto& key : value->keys) {
      if (key.string != "context" && key.string != "dockerfile" && key.string != "args") {
        warnings.push_back(service + ": build." + key.string + " is not supported — ignored");
      }
    }
  } else {
    warnings.push_back(service + ": unrecognized build value — ignored");
    return std::nullopt;
  }
  BuildSpec build;
  build.context = Text::absolute(context, baseDir);
  if (dockerfile) {
    // A relative Dockerfile is found from the build context, not from the base directory: context
    // "/p/app" and "docker/Dev" give "/p/app/docker/Dev".
    build.dockerfile =
        dockerfile->starts_with('/') ? *dockerfile : Text::standardized(build.context + "/" + *dockerfile);
  } else {
    build.dockerfile = build.context + "/Dockerfile";
  }
  build.tag = image ? *image : service + ":latest";
  build.args = std::move(args);
  return build;
}

}  // namespace Compose
