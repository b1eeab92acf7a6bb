/*
 * Checks how declared fields become command-line arguments: first the rules that derive option
 * names from field names, then the complete set of definitions for the sample options. The
 * definitions are flattened by summary into one line of text each, so a single comparison covers
 * their order, names, defaults and allowed values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "SampleDeclarations.h"

namespace {

using ArgumentParser::ArgumentDefinition;
using ArgumentParser::ArgumentKind;

TEST(ArgumentParserDeclarations, LongNamesComeFromFieldNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"noCache", "no-cache"},
      {"appRoot", "app-root"},
      {"env", "env"},
      {"maxConcurrentDownloads", "max-concurrent-downloads"},
      {"ipv4Subnet", "ipv4-subnet"},
      {"initImage", "init-image"},
  };
  // A dash goes before each capital, which becomes lower case; digits start no new word, so
  // "ipv4Subnet" gives "ipv4-subnet".
  for (const auto& [field, name] : cases) EXPECT_EQ(ArgumentParser::kebabCase(field), name) << field;
  EXPECT_EQ(ArgumentParser::Name::derivedLong().spelling("envFile"), "--env-file");
  EXPECT_EQ(ArgumentParser::Name::derivedShort().spelling("envFile"), "-e");
  // A name written out in full is used as it stands, whatever the field is called.
  EXPECT_EQ(ArgumentParser::Name("--cwd").spelling("ignored"), "--cwd");
}

// One line per declaration: kind, names, value name, section, default.
std::vector<std::string> summary(const std::vector<ArgumentDefinition>& definitions) {
  std::vector<std::string> lines;
  for (const ArgumentDefinition& d : definitions) {
    // A repeating option "arch" with the default "arm64" comes out as "arch: option --arch <arch>
    // ... =arm64". Parts that do not apply are left out.
    std::string line = d.fieldName + ":";
    line += d.kind == ArgumentKind::flag     ? " flag"
            : d.kind == ArgumentKind::option ? " option"
                                             : " positional";
    for (const std::string& name : d.names) line += " " + name;
    // "!" marks the names that switch a flag off, as in "!--disable-cache".
    for (const std::string& name : d.invertedNames) line += " !" + name;
    // Flags take no value, so a value name would mean nothing for them.
    if (d.kind != ArgumentKind::flag) line += " <" + d.valueName + ">";
    if (d.repeating) line += " ...";
    if (!d.sectionTitle.empty()) line += " [" + d.sectionTitle + "]";
    // The default is optional: without one there is no "=" part, which differs from a default of
    // empty text.
    if (d.defaultText) line += " =" + *d.defaultText;
    for (const std::string& value : d.allValues) line += " |" + value;
    lines.push_back(line);
  }
  return lines;
}

TEST(ArgumentParserDeclarations, DefinitionsFollowFieldOrderWithDefaultsFromTheDefaultValue) {
  EXPECT_EQ(summary(ArgumentParser::definitions<sample::Options>()),
            (std::vector<std::string>{
                "env: option -e --env <env> ...",
                "uid: option --uid <uid>",
                "interactive: flag -i --interactive",
                "tty: flag -t --tty",
                "cwd: option -w --workdir --cwd <dir>",
                "count: option -c --count <count> =3",
                "arch: option --arch <arch> ... =arm64",
                "colour: option --colour <colour> =red |red |green",
                "cache: flag --enable-cache !--disable-cache",
                "kernel: option --kernel <kernel>",
                "timeout: option --timeout <timeout>",
                "tags: option --tag <tag> ... [Inner options]",
                "domain: option --domain <domain> [Inner options]",
                "noInner: flag --no-inner",
            }));
}

}  // namespace
