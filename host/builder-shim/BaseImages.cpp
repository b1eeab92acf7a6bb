/*
 * Scans a Dockerfile's text and lists the outside images it refers to, in order of first
 * appearance and without duplicates. instructions() first turns the text into whole instructions,
 * which baseImages then walks once from top to bottom. Order matters in that walk: ARG values seen
 * so far feed the substitution in later lines, and stage names seen so far decide whether a later
 * reference is an image or a stage. Nothing is fetched or checked against a registry here.
 */
#include "builder-shim/BaseImages.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace buildershim {

namespace {

std::string lowercase(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  // Blank text returns here, so the search for the last character below is sure to find one.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

// The instructions with their continuation lines joined; comments and the
// parser directives are dropped.
std::vector<std::string> instructions(const std::string& dockerfile) {
  char escape = '\\';
  std::istringstream lines(dockerfile);
  std::vector<std::string> result;
  std::string current;
  // True while the leading lines are escape directives; the first line of another kind ends this,
  // and from then on a # line is a plain comment.
  bool directives = true;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string content = trimmed(line);
    if (directives && content.starts_with("#")) {
      const std::string directive = lowercase(content.substr(1));
      const auto equals = directive.find('=');
      if (equals != std::string::npos && trimmed(directive.substr(0, equals)) == "escape") {
        // Taken from `content`, not from the lower-case copy, which lacks the leading #; hence the
        // extra 1. In "#escape=`" equals is 6 and the value starts at index 8.
        const std::string value = trimmed(content.substr(1 + equals + 1));
        if (value == "`") escape = '`';
        continue;
      }
    }
    directives = false;
    // A comment between continuation lines is skipped without touching `current`, so the
    // instruction goes on after it.
    if (content.starts_with("#")) continue;
    // The line is already trimmed, so blanks after the escape character do not hide it. The space
    // put in its place keeps the words of the two lines apart.
    if (!content.empty() && content.back() == escape) {
      current += content.substr(0, content.size() - 1) + " ";
      continue;
    }
    current += content;
    if (!trimmed(current).empty()) result.push_back(trimmed(current));
    current.clear();
  }
  // A file that ends on a continuation line still yields its last instruction.
  if (!trimmed(current).empty()) result.push_back(trimmed(current));
  return result;
}

// $NAME, ${NAME}, ${NAME:-default} and ${NAME:+alternative}; unknown names
// become empty, as the Dockerfile builder has them.
std::string substituted(const std::string& text, const std::map<std::string, std::string>& variables) {
  const auto value = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (text[i + 1] == '{') {
      const auto close = text.find('}', i + 2);
      if (close == std::string::npos) {
        // Without a closing brace the rest of the text is copied unchanged.
        out.append(text, i, std::string::npos);
        break;
      }
      const std::string inside = text.substr(i + 2, close - i - 2);
      const auto colon = inside.find(':');
      const std::string name = inside.substr(0, colon);
      const auto current = value(name);
      // With :- and :+ a variable that is set but empty counts as unset. If TAG is 3, ${TAG:-1}
      // gives 3 and ${TAG:+x} gives x; if TAG is empty or unknown, they give 1 and nothing.
      if (colon != std::string::npos && colon + 1 < inside.size() && inside[colon + 1] == '-')
        out += current && !current->empty() ? *current : inside.substr(colon + 2);
      else if (colon != std::string::npos && colon + 1 < inside.size() && inside[colon + 1] == '+')
        out += current && !current->empty() ? inside.substr(colon + 2) : "";
      else
        out += current.value_or("");
      i = close;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
      ++end;
    // No name follows, so the dollar sign stands for itself and the next round handles the
    // character after it.
    if (end == i + 1) {
      out.push_back('$');
      continue;
    }
    out += value(text.substr(i + 1, end - i - 1)).value_or("");
    // The loop's own increment moves on to `end`. In "$TAG-slim" the name stops at the hyphen,
    // which is then copied as text.
    i = end - 1;
  }
  return out;
}

// Both prefixes get the same values, as the build and target platforms are taken to be one.
// "linux/arm64/v8" gives OS linux, ARCH arm64 and VARIANT v8; "linux/amd64" leaves VARIANT empty.
std::map<std::string, std::string> platformArguments(const std::string& platform) {
  std::map<std::string, std::string> arguments;
  std::vector<std::string> parts;
  std::istringstream stream(platform);
  for (std::string part; std::getline(stream, part, '/');) parts.push_back(part);
  for (const std::string prefix : {"BUILD", "TARGET"}) {
    arguments[prefix + "PLATFORM"] = platform;
    arguments[prefix + "OS"] = parts.size() > 0 ? parts[0] : "";
    arguments[prefix + "ARCH"] = parts.size() > 1 ? parts[1] : "";
    arguments[prefix + "VARIANT"] = parts.size() > 2 ? parts[2] : "";
  }
  return arguments;
}

}  // namespace

std::vector<BaseImage> baseImages(const std::string& dockerfile, const std::vector<std::string>& buildArgs,
                                  const std::string& platform) {
  // Split at the first equals sign, so a value may contain more of them. The last of several
  // values for a name wins.
  std::map<std::string, std::string> given;
  for (const auto& argument : buildArgs) {
    const auto equals = argument.find('=');
    if (equals != std::string::npos) given[argument.substr(0, equals)] = argument.substr(equals + 1);
  }
  auto variables = platformArguments(platform);
  // Names are kept in lower case, and `add` looks them up in lower case, so stage names match in
  // any letter case.
  std::set<std::string> stages;
  std::vector<BaseImage> images;
  const auto add = [&](const std::string& reference, const std::string& imagePlatform) {
    if (reference.empty() || lowercase(reference) == "scratch" || stages.contains(lowercase(reference)))
      return;
    BaseImage image{reference, imagePlatform.empty() ? platform : imagePlatform};
    if (std::find(images.begin(), images.end(), image) == images.end()) images.push_back(image);
  };
  bool seenFrom = false;
  for (const auto& instruction : instructions(dockerfile)) {
    auto parts = words(instruction);
    if (parts.empty()) continue;
    const std::string keyword = lowercase(parts[0]);
    if (keyword == "arg" && !seenFrom) {
      for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto equals = parts[i].find('=');
        const std::string name = parts[i].substr(0, equals);
        std::string value = equals == std::string::npos ? "" : parts[i].substr(equals + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
          value = value.substr(1, value.size() - 2);
        // A build argument takes effect only through an ARG that declares it, and then beats the
        // default. An ARG with neither leaves the variable alone, so a bare "ARG TARGETARCH" keeps
        // the platform's value. Defaults may use names declared earlier.
        if (given.contains(name))
          variables[name] = given[name];
        else if (equals != std::string::npos)
          variables[name] = substituted(value, variables);
      }
    } else if (keyword == "from") {
      seenFrom = true;
      std::string imagePlatform;
      std::size_t i = 1;
      for (; i < parts.size() && parts[i].starts_with("--"); ++i)
        if (parts[i].starts_with("--platform=")) imagePlatform = substituted(parts[i].substr(11), variables);
      if (i >= parts.size()) continue;
      // The image is added before its stage name is recorded, so "FROM alpine AS alpine" still
      // lists alpine, while a later "FROM alpine" means the stage.
      add(substituted(parts[i], variables), imagePlatform);
      if (i + 2 < parts.size() && lowercase(parts[i + 1]) == "as") stages.insert(lowercase(parts[i + 2]));
    } else if (keyword == "copy" || keyword == "add") {
      for (std::size_t i = 1; i < parts.size() && parts[i].starts_with("--"); ++i) {
        if (!parts[i].starts_with("--from=")) continue;
        const std::string source = substituted(parts[i].substr(7), variables);
        // A source of digits alone refers to a stage by its position and is no image.
        const bool stageNumber =
            !source.empty() &&
            std::all_of(source.begin(), source.end(), [](unsigned char c) { return std::isdigit(c); });
        if (!stageNumber) add(source, "");
      }
    }
  }
  return images;
}

}  // namespace buildershim
