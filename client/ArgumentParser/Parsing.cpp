/*
 * Turns argument words into filled command objects or option groups. parseAsRoot() walks down from
 * the root: for each command it makes an object, lets the type declare its fields, and has a
 * Scanner store words through those declarations until a subcommand takes over. The Outcome then
 * names the next command and the index where its words begin. parseDeclared() does a single such
 * pass with no configuration, which turns off subcommands and the version option. Validators run
 * after a command's own words and before its subcommand is parsed, and a request for help or
 * version skips them.
 */
#include "ArgumentParser/Parsing.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "ArgumentParser/Help.h"

namespace ArgumentParser {

namespace {

constexpr std::string_view helpLong = "--help";
constexpr std::string_view helpShort = "-h";
constexpr std::string_view versionLong = "--version";

// A lone "-" and an empty word are not options, so front() is read only when there are at least
// two characters.
bool looksLikeOption(std::string_view word) {
  return word.size() > 1 && word.front() == '-';
}

// The word after an option is its value unless it looks like an option
// itself; "-" alone and negative numbers are values.
bool canBeValue(std::string_view word) {
  // word[1] exists here because looksLikeOption() has already required two characters. "-5" passes
  // as a value, "-x" does not.
  return !looksLikeOption(word) || (word[1] >= '0' && word[1] <= '9');
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// How one pass ended. With neither a subcommand nor a request set, the command used up its words;
// subcommandBegin has meaning only together with subcommand.
struct Outcome {
  const CommandType* subcommand = nullptr;
  std::size_t subcommandBegin = 0;
  bool helpRequested = false;
  bool versionRequested = false;
};

// One pass over the words of one command (or option group).
class Scanner {
 public:
  // Keeps a reference to the definitions, so they must outlive the scanner. The configuration may
  // be null, and the code that handles subcommands and the version tests for that first.
  Scanner(const std::vector<ArgumentDefinition>& definitions, const CommandConfiguration* configuration)
      : definitions_(definitions), configuration_(configuration), seen_(definitions.size(), false) {
    // Positionals are kept as indices in declaration order, which is the order in which words fill
    // them.
    for (std::size_t index = 0; index < definitions.size(); ++index)
      if (definitions[index].kind == ArgumentKind::positional) positionals_.push_back(index);
    positionalCounts_.assign(positionals_.size(), 0);
  }

  // Reads words from begin until they run out or a request or subcommand ends the pass early. For
  // {"--debug", "list", "-q"} with --debug a declared flag and list a child, it sets the flag at 0
  // and returns list with subcommandBegin 2.
  Outcome run(const std::vector<std::string>& words, std::size_t begin) {
    Outcome outcome;
    bool optionsEnded = false;
    for (std::size_t i = begin; i < words.size(); ++i) {
      const std::string& word = words[i];
      // Tested before anything else, so that once a capturing positional is next, even "--" and
      // "-h" are stored as its values. With <image> followed by such a positional, {"alpine",
      // "--", "-h"} gives the image "alpine" and the two captured words "--" and "-h".
      if (capturing()) {
        for (std::size_t rest = i; rest < words.size(); ++rest) takePositional(words[rest]);
        break;
      }
      if (!optionsEnded && word == "--") {
        optionsEnded = true;
        continue;
      }
      if (!optionsEnded && looksLikeOption(word)) {
        // Declared names come before the built-in ones, so a command that declares its own -h
        // receives it instead of showing help.
        if (!isDeclared(word)) {
          if (word == helpLong || word == helpShort) {
            // Returning at once skips the check for required positionals, so help works without
            // them. An error in an earlier word has already been thrown by then.
            outcome.helpRequested = true;
            return outcome;
          }
          if (word == versionLong && configuration_ && !configuration_->version.empty()) {
            outcome.versionRequested = true;
            return outcome;
          }
          // An option this command does not know goes to the default subcommand. subcommandBegin
          // is i, not i + 1, because the subcommand must read this same word again.
          if (defaultSubcommandMayTake()) {
            outcome.subcommand = configuration_->defaultSubcommand;
            outcome.subcommandBegin = i;
            return outcome;
          }
        }
        // takeOption() returns the last index it used, and the loop's increment then moves to the
        // first unread word.
        i = takeOption(words, i);
        continue;
      }
      // A word can name a subcommand only before "--" and before this command has taken a
      // positional; later words are plain arguments even if they match a child's name.
      if (!optionsEnded && configuration_ && noPositionalTaken()) {
        if (const CommandType* child = childNamed(word)) {
          outcome.subcommand = child;
          // The child's name is consumed here, whereas the default subcommand below gets the word
          // itself as its first one.
          outcome.subcommandBegin = i + 1;
          return outcome;
        }
        if (defaultSubcommandMayTake()) {
          outcome.subcommand = configuration_->defaultSubcommand;
          outcome.subcommandBegin = i;
          return outcome;
        }
        if (positionals_.empty() && hasChildren()) throw UsageError("Unknown subcommand '" + word + "'");
      }
      takePositional(word);
    }
    checkRequiredPositionals();
    // No word chose a subcommand, so the default one runs with an empty range: starting at
    // words.size(), its own pass reads nothing and still checks its required positionals.
    if (configuration_ && configuration_->defaultSubcommand && noPositionalTaken()) {
      outcome.subcommand = configuration_->defaultSubcommand;
      outcome.subcommandBegin = words.size();
    }
    return outcome;
  }

 private:
  const ArgumentDefinition* definitionSpelled(std::string_view name, bool& inverted) const {
    for (const ArgumentDefinition& definition : definitions_) {
      if (definition.kind == ArgumentKind::positional) continue;
      if (contains(definition.names, name)) {
        inverted = false;
        return &definition;
      }
      if (contains(definition.invertedNames, name)) {
        inverted = true;
        return &definition;
      }
    }
    return nullptr;
  }

  // Cuts at the first '=', so "--env=A=1" is looked up as "--env".
  bool isDeclared(std::string_view word) const {
    bool inverted = false;
    std::string_view name = word.substr(0, word.find('='));
    return definitionSpelled(name, inverted) != nullptr;
  }

  // Returns the index of the last word used.
  std::size_t takeOption(const std::vector<std::string>& words, std::size_t i) {
    const std::string& word = words[i];
    if (word.size() > 2 && word[1] == '-') {
      const std::size_t equals = word.find('=');
      const std::string name = word.substr(0, equals);
      bool inverted = false;
      const ArgumentDefinition* definition = definitionSpelled(name, inverted);
      if (!definition) throw UsageError("Unknown option '" + name + "'");
      // The joined form skips canBeValue(), so a value may start with a dash here. "--name="
      // stores an empty value, and "--env=A=1" stores "A=1".
      if (equals != std::string::npos) {
        if (definition->kind == ArgumentKind::flag)
          throw UsageError("The flag '" + name + "' takes no value");
        store(*definition, std::string_view(word).substr(equals + 1), name);
        return i;
      }
      return takeNamed(*definition, inverted, name, words, i);
    }
    // The whole word is tried as one name before it is split into letters, so a declared name with
    // a single dash and several letters wins over a group.
    bool inverted = false;
    if (const ArgumentDefinition* definition = definitionSpelled(word, inverted))
      return takeNamed(*definition, inverted, word, words, i);
    return takeShortGroup(words, i);
  }

  // "-it": flags by their letters; only the last letter may take a value,
  // from the next word. A value is never joined to its letter.
  std::size_t takeShortGroup(const std::vector<std::string>& words, std::size_t i) {
    const std::string& word = words[i];
    std::vector<const ArgumentDefinition*> letters;
    // Checks every letter before any is applied, so a group with an unknown letter changes no
    // field.
    for (std::size_t k = 1; k < word.size(); ++k) {
      bool inverted = false;
      const ArgumentDefinition* definition = definitionSpelled(std::string("-") + word[k], inverted);
      const bool valueInTheMiddle =
          definition && definition->kind == ArgumentKind::option && k + 1 < word.size();
      if (!definition || valueInTheMiddle) throw UsageError("Unknown option '" + word + "'");
      letters.push_back(definition);
    }
    // Flags hand i back unchanged, so only an option in last place can move it. If i and t are
    // flags and e an option, {"-ite", "A=1"} at index 0 sets both flags, stores "A=1" and returns
    // 1.
    for (std::size_t k = 0; k < letters.size(); ++k)
      i = takeNamed(*letters[k], false, std::string("-") + word[k + 1], words, i);
    return i;
  }

  // Applies one named argument and returns the last index used: i for a flag, i + 1 for an option.
  // An inverted spelling sets the flag to false.
  std::size_t takeNamed(const ArgumentDefinition& definition, bool inverted, const std::string& spelling,
                        const std::vector<std::string>& words, std::size_t i) {
    if (definition.kind == ArgumentKind::flag) {
      definition.setFlag(!inverted);
      return i;
    }
    if (i + 1 >= words.size() || !canBeValue(words[i + 1]))
      throw UsageError("Missing value for '" + spelling + " <" + definition.valueName + ">'");
    store(definition, words[i + 1], spelling);
    return i + 1;
  }

  // Stores one value and rewords failures as a UsageError naming the argument. The definition must
  // be an element of definitions_ itself, not a copy, since its index comes from its address.
  void store(const ArgumentDefinition& definition, std::string_view value, const std::string& spelling) {
    const std::size_t index = static_cast<std::size_t>(&definition - definitions_.data());
    // The first value given for a repeating argument drops its defaults; later ones add to it.
    // With defaults {a}, giving b and c leaves {b, c}, and giving nothing keeps {a}.
    if (definition.repeating && !seen_[index] && definition.clear) definition.clear();
    seen_[index] = true;
    const std::string label = definition.kind == ArgumentKind::positional
                                  ? "<" + definition.valueName + ">"
                                  : spelling + " <" + definition.valueName + ">";
    // The handlers run from specific to general: a UsageError passes through unchanged, NotAValue
    // gets the plain message, and other standard exceptions add their own text.
    try {
      definition.store(value);
    } catch (const UsageError&) {
      throw;
    } catch (const detail::NotAValue&) {
      throw UsageError("The value '" + std::string(value) + "' is invalid for '" + label + "'");
    } catch (const std::exception& error) {
      throw UsageError("The value '" + std::string(value) + "' is invalid for '" + label +
                       "': " + error.what());
    }
  }

  bool capturing() const {
    if (slot_ >= positionals_.size()) return false;
    const ArgumentDefinition& definition = definitions_[positionals_[slot_]];
    return definition.repeating && definition.parsing == ArrayParsing::captureForPassthrough;
  }

  // A repeating positional keeps the slot, so it goes on taking words. For <image> and a repeating
  // <arguments>, the words a, b, c leave the counts 1 and 2.
  void takePositional(const std::string& word) {
    if (slot_ >= positionals_.size()) throw UsageError("Unexpected argument '" + word + "'");
    const ArgumentDefinition& definition = definitions_[positionals_[slot_]];
    store(definition, word, definition.valueName);
    ++positionalCounts_[slot_];
    if (!definition.repeating) ++slot_;
  }

  // Looks at positionals alone; a required option is not checked here.
  void checkRequiredPositionals() const {
    for (std::size_t index = 0; index < positionals_.size(); ++index) {
      const ArgumentDefinition& definition = definitions_[positionals_[index]];
      if (definition.required && positionalCounts_[index] == 0)
        throw UsageError("Missing expected argument '<" + definition.valueName + ">" +
                         (definition.repeating ? " ..." : "") + "'");
    }
  }

  // Also true for a command that declares no positionals, since all_of accepts an empty list.
  bool noPositionalTaken() const {
    return std::all_of(positionalCounts_.begin(), positionalCounts_.end(),
                       [](std::size_t n) { return n == 0; });
  }

  bool hasChildren() const {
    return !configuration_->subcommands.empty() || !configuration_->groupedSubcommands.empty();
  }

  bool defaultSubcommandMayTake() const {
    return configuration_ && configuration_->defaultSubcommand && noPositionalTaken();
  }

  // Searches ungrouped subcommands before grouped ones, and the first match by name or alias wins.
  // Needs a configuration, which run() tests before calling.
  const CommandType* childNamed(std::string_view word) const {
    if (!hasChildren()) return nullptr;
    std::vector<const CommandType*> children;
    children.insert(children.end(), configuration_->subcommands.begin(), configuration_->subcommands.end());
    for (const CommandGroup& group : configuration_->groupedSubcommands)
      children.insert(children.end(), group.subcommands.begin(), group.subcommands.end());
    for (const CommandType* child : children) {
      const CommandConfiguration& config = child->configuration();
      if ((!config.commandName.empty() && config.commandName == word) || contains(config.aliases, word))
        return child;
    }
    return nullptr;
  }

  const std::vector<ArgumentDefinition>& definitions_;
  const CommandConfiguration* configuration_;
  std::vector<bool> seen_;
  std::vector<std::size_t> positionals_;
  std::vector<std::size_t> positionalCounts_;
  std::size_t slot_ = 0;
};

}  // namespace

namespace detail {

// Without a configuration the outcome can hold no subcommand or version request, so help is the
// only one to handle.
void parseDeclared(const Declarations& declarations, const std::vector<std::string>& words,
                   const CommandType* command) {
  Outcome outcome = Scanner(declarations.definitions(), nullptr).run(words, 0);
  if (outcome.helpRequested)
    throw CleanExit::message(command ? helpMessage({command}) : helpMessage(unbound(declarations)));
  declarations.runValidators();
}

std::vector<ArgumentDefinition> unbound(const Declarations& declarations) {
  // Works on a copy, so the declarations passed in keep their bindings.
  std::vector<ArgumentDefinition> result = declarations.definitions();
  for (ArgumentDefinition& definition : result) {
    definition.store = nullptr;
    definition.setFlag = nullptr;
    definition.clear = nullptr;
  }
  return result;
}

}  // namespace detail

// Each turn of the loop handles one command. Objects of the commands passed on the way are
// destroyed when their turn ends; only the last is returned.
std::unique_ptr<ParsableCommand> parseAsRoot(const CommandType& root,
                                             const std::vector<std::string>& arguments) {
  std::vector<const CommandType*> path{&root};
  std::size_t begin = 0;
  for (;;) {
    // Refers to the command type itself, not to the vector's slot, so it does not depend on where
    // path keeps its elements.
    const CommandType& type = *path.back();
    std::unique_ptr<ParsableCommand> command = type.make();
    Declarations declarations;
    type.declare(*command, declarations);
    Outcome outcome;
    try {
      outcome = Scanner(declarations.definitions(), &type.configuration()).run(arguments, begin);
      if (outcome.helpRequested) throw CleanExit::helpRequest(path);
      if (outcome.versionRequested) throw CleanExit::message(type.configuration().version);
      declarations.runValidators();
    } catch (UsageError& error) {
      // Adds the path reached so far, unless the error already carries one.
      if (error.commandPath().empty()) error.setCommandPath(path);
      throw;
    }
    if (!outcome.subcommand) return command;
    path.push_back(outcome.subcommand);
    begin = outcome.subcommandBegin;
  }
}

}  // namespace ArgumentParser
