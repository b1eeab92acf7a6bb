/*
 * Renders help pages and usage lines as plain text for an 80-column screen. helpMessage collects
 * blocks (overview, discussion, usage, declarations, subcommands) and joins them with blank lines.
 * The declarations come from declared(), which makes a default value of the command and has it
 * declare its fields; label, helpText and entry turn each into a row, and synopsis into a piece of
 * the usage line. A path runs from the root to the command described: its last element supplies
 * the content, and the whole path the names.
 */
#include "ArgumentParser/Help.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "ArgumentParser/Parsing.h"

namespace ArgumentParser {

namespace {

constexpr std::size_t screenWidth = 80;
constexpr std::size_t helpColumn = 26;

std::string upperCased(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string result;
  for (const std::string& piece : pieces) {
    if (!result.empty()) result += separator;
    result += piece;
  }
  return result;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  // A final line break adds no empty line, while an empty line in the middle is kept: "a\n\nb\n"
  // gives "a", "" and "b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    result.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

// The words of one line laid out from column `helpColumn` to the screen's
// edge, each further line indented to that column.
std::string wrapped(std::string_view text) {
  const std::size_t width = screenWidth - helpColumn;
  std::string result;
  std::size_t lineLength = 0;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // With 50 of the 54 characters used, a word of 3 still fits (50 + 1 + 3 = 54) and one of 4
    // moves down. The lineLength test lets a word longer than 54 stand alone and overrun, without
    // an empty line before it.
    if (lineLength > 0 && lineLength + 1 + word.size() > width) {
      result += "\n" + std::string(helpColumn, ' ');
      lineLength = 0;
    } else if (lineLength > 0) {
      result += ' ';
      ++lineLength;
    }
    result += word;
    lineLength += word.size();
  }
  return result;
}

std::string entry(const std::string& label, const std::string& help, const std::string& discussion) {
  std::vector<std::string> body;
  if (!help.empty()) body.push_back(help);
  for (const std::string& line : lines(discussion)) body.push_back(line);
  std::string text = "  " + label;
  for (std::size_t index = 0; index < body.size(); ++index) {
    // The label needs two spaces after it: with its indent of 2, one of 22 characters fits (24 + 2
    // = 26), and one of 23 puts the help on the next line.
    if (index == 0 && text.size() + 2 <= helpColumn) {
      text.append(helpColumn - text.size(), ' ');
    } else {
      text += "\n" + std::string(helpColumn, ' ');
    }
    text += wrapped(body[index]);
  }
  return text;
}

bool isShort(const std::string& name) {
  return name.size() == 2 && name[1] != '-';
}

// The first long name, or the first name if all are short. `names` must not be empty; Declarations
// gives each flag and option at least one.
const std::string& preferredName(const std::vector<std::string>& names) {
  auto firstLong = std::find_if(names.begin(), names.end(), [](const std::string& n) { return !isShort(n); });
  return firstLong != names.end() ? *firstLong : names.front();
}

std::string label(const ArgumentDefinition& definition) {
  if (definition.kind == ArgumentKind::positional) return "<" + definition.valueName + ">";
  std::vector<std::string> spellings;
  for (const std::string& name : definition.names)
    if (isShort(name)) spellings.push_back(name);
  std::size_t inverted = 0;
  for (const std::string& name : definition.names) {
    if (isShort(name)) continue;
    std::string spelling = name;
    // flagDefinition adds inverted names in the order of the long ones, so one counter pairs them:
    // "-c, --color/--no-color".
    if (inverted < definition.invertedNames.size()) spelling += "/" + definition.invertedNames[inverted++];
    spellings.push_back(spelling);
  }
  std::string text = joined(spellings, ", ");
  if (definition.kind == ArgumentKind::option) text += " <" + definition.valueName + ">";
  return text;
}

std::string helpText(const ArgumentDefinition& definition) {
  std::string text = definition.help;
  // Puts a space only between parts, so an empty help starts directly with its values: "(values:
  // a, b) (default: a)".
  auto append = [&text](const std::string& more) { text += (text.empty() ? "" : " ") + more; };
  if (!definition.allValues.empty()) append("(values: " + joined(definition.allValues, ", ") + ")");
  if (definition.defaultText) append("(default: " + *definition.defaultText + ")");
  return text;
}

std::string synopsis(const ArgumentDefinition& definition) {
  switch (definition.kind) {
    case ArgumentKind::flag: {
      std::string text = preferredName(definition.names);
      // Only the first inverted name is shown, the one that belongs to the first long name:
      // "[--color|--no-color]".
      if (!definition.invertedNames.empty()) text += "|" + definition.invertedNames.front();
      return "[" + text + "]";
    }
    case ArgumentKind::option:
      return "[" + preferredName(definition.names) + " <" + definition.valueName + ">" +
             (definition.repeating ? " ..." : "") + "]";
    case ArgumentKind::positional: {
      const std::string text = "<" + definition.valueName + ">" + (definition.repeating ? " ..." : "");
      return definition.required ? text : "[" + text + "]";
    }
  }
  return {};
}

// The names of the path, then the declarations in order; all options
// folded into "[<options>]" when the line would not fit the screen.
std::string usageOf(const std::string& names, const std::vector<ArgumentDefinition>& definitions,
                    bool hasSubcommands) {
  std::vector<std::string> full;
  std::vector<std::string> folded;
  for (const ArgumentDefinition& definition : definitions) {
    if (definition.hidden) continue;
    full.push_back(synopsis(definition));
    if (definition.kind == ArgumentKind::positional) {
      folded.push_back(full.back());
    } else if (std::find(folded.begin(), folded.end(), "[<options>]") == folded.end()) {
      // Added once, at the place of the first visible option; positionals keep their order around
      // it.
      folded.push_back("[<options>]");
    }
  }
  if (hasSubcommands) {
    full.push_back("<subcommand>");
    folded.push_back("<subcommand>");
  }
  auto line = [&names](const std::vector<std::string>& elements) {
    std::string text = names;
    for (const std::string& element : elements) text += (text.empty() ? "" : " ") + element;
    return text;
  };
  std::string text = line(full);
  // "USAGE: " takes 7 characters, which leaves 73 for the full line. The folded one is used
  // whatever its length.
  return std::string("USAGE: ").size() + text.size() <= screenWidth ? text : line(folded);
}

std::vector<ArgumentDefinition> declared(const CommandType& type) {
  // A throwaway value, destroyed on return: the functions bound to its fields must not be called
  // through the result. The defaults shown are its initial field values.
  std::unique_ptr<ParsableCommand> command = type.make();
  Declarations declarations;
  type.declare(*command, declarations);
  return detail::unbound(declarations);
}

bool hasSubcommands(const CommandConfiguration& configuration) {
  return !configuration.subcommands.empty() || !configuration.groupedSubcommands.empty();
}

std::string pathNames(const std::vector<const CommandType*>& path) {
  std::vector<std::string> names;
  for (const CommandType* type : path)
    if (!type->configuration().commandName.empty()) names.push_back(type->configuration().commandName);
  return joined(names, " ");
}

void appendDeclarationBlocks(std::vector<std::string>& blocks,
                             const std::vector<ArgumentDefinition>& definitions, bool hasVersion) {
  std::vector<std::string> arguments;
  // A vector of pairs keeps the sections in the order their first visible option appears; a sorted
  // map would not.
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  // Finds or adds the section. Adding may move the vector's elements, so a returned reference
  // holds only until the next call.
  auto section = [&sections](const std::string& title) -> std::vector<std::string>& {
    auto found =
        std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.first == title; });
    if (found != sections.end()) return found->second;
    return sections.emplace_back(title, std::vector<std::string>{}).second;
  };
  for (const ArgumentDefinition& definition : definitions) {
    if (definition.hidden) continue;
    const std::string row = entry(label(definition), helpText(definition), definition.discussion);
    if (definition.kind == ArgumentKind::positional) {
      arguments.push_back(row);
    } else {
      section(definition.sectionTitle).push_back(row);
    }
  }
  // Created here if no visible option was untitled, since the help row needs it; OPTIONS then
  // follows the titled sections.
  std::vector<std::string>& options = section("");
  if (hasVersion) options.push_back(entry("--version", "Show the version.", ""));
  options.push_back(entry("-h, --help", "Show help information.", ""));

  if (!arguments.empty()) blocks.push_back("ARGUMENTS:\n" + joined(arguments, "\n"));
  for (const auto& [title, rows] : sections)
    blocks.push_back((title.empty() ? "OPTIONS" : upperCased(title)) + ":\n" + joined(rows, "\n"));
}

void appendSubcommandBlocks(std::vector<std::string>& blocks, const CommandConfiguration& configuration,
                            const std::string& names) {
  auto rows = [&configuration](const std::vector<const CommandType*>& subcommands) {
    std::vector<std::string> result;
    for (const CommandType* subcommand : subcommands) {
      const CommandConfiguration& config = subcommand->configuration();
      if (!config.shouldDisplay) continue;
      std::vector<std::string> spellings;
      if (!config.commandName.empty()) spellings.push_back(config.commandName);
      spellings.insert(spellings.end(), config.aliases.begin(), config.aliases.end());
      std::string abstract = config.abstract;
      if (subcommand == configuration.defaultSubcommand)
        abstract += abstract.empty() ? "(default)" : " (default)";
      result.push_back(entry(joined(spellings, ", "), abstract, ""));
    }
    return result;
  };
  const std::size_t before = blocks.size();
  // A heading is left out when none of its subcommands are displayed.
  if (std::vector<std::string> ungrouped = rows(configuration.subcommands); !ungrouped.empty())
    blocks.push_back("SUBCOMMANDS:\n" + joined(ungrouped, "\n"));
  for (const CommandGroup& group : configuration.groupedSubcommands) {
    if (std::vector<std::string> grouped = rows(group.subcommands); !grouped.empty())
      blocks.push_back(upperCased(group.name) + " SUBCOMMANDS:\n" + joined(grouped, "\n"));
  }
  // The hint appears only if some list was added above.
  if (blocks.size() > before)
    blocks.push_back("  See '" + names + " <subcommand> --help' for detailed help.");
}

}  // namespace

std::string usageLine(const std::vector<const CommandType*>& path) {
  const CommandConfiguration& configuration = path.back()->configuration();
  // A configured usage is taken verbatim; the names of the path are not put before it.
  if (!configuration.usage.empty()) return configuration.usage;
  return usageOf(pathNames(path), declared(*path.back()), hasSubcommands(configuration));
}

// `path` runs root first and must not be empty: its last element is the command described.
std::string helpMessage(const std::vector<const CommandType*>& path) {
  const CommandConfiguration& configuration = path.back()->configuration();
  std::vector<std::string> blocks;
  if (!configuration.abstract.empty()) blocks.push_back("OVERVIEW: " + configuration.abstract);
  if (!configuration.discussion.empty()) blocks.push_back(configuration.discussion);
  blocks.push_back("USAGE: " + usageLine(path));
  appendDeclarationBlocks(blocks, declared(*path.back()), !configuration.version.empty());
  appendSubcommandBlocks(blocks, configuration, pathNames(path));
  return joined(blocks, "\n\n");
}

std::string helpMessage(const CommandType& root, const CommandType& command) {
  std::vector<const CommandType*> path = commandPath(root, command);
  // Not found under the root: the command is described alone, under its own name.
  if (path.empty()) path = {&command};
  return helpMessage(path);
}

std::string helpMessage(const std::vector<ArgumentDefinition>& definitions) {
  std::vector<std::string> blocks;
  // There is no command tree here, so the usage starts with the first declaration and no version
  // row is added.
  blocks.push_back("USAGE: " + usageOf("", definitions, false));
  appendDeclarationBlocks(blocks, definitions, false);
  return joined(blocks, "\n\n");
}

std::vector<const CommandType*> commandPath(const CommandType& root, const CommandType& command) {
  std::vector<const CommandType*> path;
  // Searches depth first, with `path` holding the branch being tried. A type is popped once its
  // whole subtree has failed, so a miss leaves the path empty and a hit leaves it running from the
  // root to the command. The subcommands must not form a cycle, or the search may not end.
  std::function<bool(const CommandType&)> search = [&](const CommandType& type) {
    path.push_back(&type);
    if (&type == &command) return true;
    for (const CommandType* child : type.children())
      if (search(*child)) return true;
    path.pop_back();
    return false;
  };
  search(root);
  return path;
}

}  // namespace ArgumentParser
