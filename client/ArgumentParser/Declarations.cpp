/*
 * Turns the specs of a command's fields into ArgumentDefinitions for the parser and the help.
 * Flags get their spellings from flagDefinition, options from addOption, and positionals need only
 * a value name; each path ends in add(), which applies the surrounding group's context and rejects
 * clashing names. Mistakes in a declaration throw std::logic_error rather than a UsageError, since
 * they lie in the program and not in the command line.
 */
#include "ArgumentParser/Declarations.h"

#include <algorithm>

namespace ArgumentParser {

namespace {

// A bare "--" is not a spelling: at least one character must follow the dashes.
bool isLongSpelling(std::string_view name) {
  return name.size() > 2 && name.substr(0, 2) == "--";
}

bool isShortSpelling(std::string_view name) {
  return name.size() == 2 && name[0] == '-' && name[1] != '-';
}

std::string withoutDashes(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return std::string(name);
}

std::vector<std::string> spellings(const std::vector<Name>& names, std::string_view fieldName) {
  std::vector<std::string> result;
  if (names.empty()) {
    result.push_back(Name::derivedLong().spelling(fieldName));
  } else {
    for (const Name& name : names) result.push_back(name.spelling(fieldName));
  }
  for (const std::string& spelling : result) {
    // Spellings given as text reach this point unchecked, so "workdir" or "-wd" fails at
    // declaration.
    if (!isLongSpelling(spelling) && !isShortSpelling(spelling))
      throw std::logic_error("not an option spelling: '" + spelling + "'");
  }
  return result;
}

}  // namespace

std::string Name::spelling(std::string_view fieldName) const {
  switch (derived_) {
    case Derived::longName:
      return "--" + kebabCase(fieldName);
    case Derived::shortName:
      if (fieldName.empty()) throw std::logic_error("a short name needs a field name");
      return std::string("-") + fieldName.front();
    case Derived::no:
      break;
  }
  return spelling_;
}

std::string kebabCase(std::string_view fieldName) {
  std::string result;
  for (char c : fieldName) {
    if (c >= 'A' && c <= 'Z') {
      result += '-';
      result += static_cast<char>(c - 'A' + 'a');
    } else {
      result += c;
    }
  }
  return result;
}

ArgumentDefinition Declarations::flagDefinition(std::string_view fieldName, const FlagSpec& spec) {
  ArgumentDefinition definition;
  definition.kind = ArgumentKind::flag;
  definition.fieldName = std::string(fieldName);
  definition.help = spec.help;
  definition.discussion = spec.discussion;
  definition.hidden = spec.hidden;
  for (std::string& name : spellings(spec.names, fieldName)) {
    // Only long spellings get a counterpart: with prefixedNo, {"-c", "--color"} gives the names
    // "-c" and "--color" and the inverted "--no-color". A short one can only turn the flag on.
    if (spec.inversion == FlagInversion::none || !isLongSpelling(name)) {
      definition.names.push_back(std::move(name));
      continue;
    }
    const std::string base = withoutDashes(name);
    if (spec.inversion == FlagInversion::prefixedNo) {
      definition.names.push_back("--" + base);
      definition.invertedNames.push_back("--no-" + base);
    } else {
      // The plain spelling is dropped here: "--color" is replaced by "--enable-color" and
      // "--disable-color".
      definition.names.push_back("--enable-" + base);
      definition.invertedNames.push_back("--disable-" + base);
    }
  }
  return definition;
}

void Declarations::flag(bool& field, std::string_view fieldName, const FlagSpec& spec) {
  ArgumentDefinition definition = flagDefinition(fieldName, spec);
  definition.setFlag = [&field](bool on) { field = on; };
  // Read now, while the field still holds its initial value. A flag without inversion shows no
  // default.
  if (spec.inversion != FlagInversion::none) definition.defaultText = field ? "true" : "false";
  add(std::move(definition));
}

void Declarations::flag(std::optional<bool>& field, std::string_view fieldName, const FlagSpec& spec) {
  // Without a spelling for off, the field could be unset or true but never false.
  if (spec.inversion == FlagInversion::none)
    throw std::logic_error("an optional flag needs an inversion: " + std::string(fieldName));
  ArgumentDefinition definition = flagDefinition(fieldName, spec);
  definition.setFlag = [&field](bool on) { field = on; };
  if (field) definition.defaultText = *field ? "true" : "false";
  add(std::move(definition));
}

void Declarations::addOption(ArgumentDefinition definition, const std::vector<Name>& names) {
  definition.names = spellings(names, definition.fieldName);
  if (definition.valueName.empty()) {
    // {"-e", "--env"} gives "env"; with only "-e" the field name is used instead.
    auto firstLong = std::find_if(definition.names.begin(), definition.names.end(),
                                  [](const std::string& name) { return isLongSpelling(name); });
    definition.valueName =
        firstLong != definition.names.end() ? withoutDashes(*firstLong) : kebabCase(definition.fieldName);
  }
  add(std::move(definition));
}

void Declarations::addPositional(ArgumentDefinition definition) {
  if (definition.valueName.empty()) definition.valueName = kebabCase(definition.fieldName);
  add(std::move(definition));
}

void Declarations::add(ArgumentDefinition definition) {
  definition.sectionTitle = context_.sectionTitle;
  // A hidden group hides everything in it; a member cannot make itself visible again.
  definition.hidden = definition.hidden || context_.hidden;
  // Names and inverted names share one space: a flag's "--no-cache" clashes with another field's
  // option of that spelling, whichever is declared first.
  for (const ArgumentDefinition& other : definitions_) {
    for (const auto* list : {&definition.names, &definition.invertedNames}) {
      for (const std::string& name : *list) {
        const bool clash = std::find(other.names.begin(), other.names.end(), name) != other.names.end() ||
                           std::find(other.invertedNames.begin(), other.invertedNames.end(), name) !=
                               other.invertedNames.end();
        if (clash) throw std::logic_error("option declared twice: " + name);
      }
    }
  }
  definitions_.push_back(std::move(definition));
}

void Declarations::runValidators() const {
  // The first validate() to throw ends the loop, so later ones do not run.
  for (const auto& validate : validators_) validate();
}

}  // namespace ArgumentParser
