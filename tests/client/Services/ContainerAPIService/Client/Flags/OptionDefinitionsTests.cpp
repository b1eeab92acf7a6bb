// Every option group declares exactly the spellings, kinds, value names and
// help texts its users see; the decoding keys are the field names, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Services/ContainerAPIService/Client/Flags/DNS.h"
#include "Services/ContainerAPIService/Client/Flags/ImageFetch.h"
#include "Services/ContainerAPIService/Client/Flags/Logging.h"
#include "Services/ContainerAPIService/Client/Flags/Management.h"
#include "Services/ContainerAPIService/Client/Flags/Process.h"
#include "Services/ContainerAPIService/Client/Flags/Progress.h"
#include "Services/ContainerAPIService/Client/Flags/Registry.h"
#include "Services/ContainerAPIService/Client/Flags/Resource.h"

namespace {

namespace Flags = ContainerAPIClient::Flags;
using ArgumentParser::ArgumentDefinition;
using ArgumentParser::ArgumentKind;

// "field | kind | spellings | <value> | help", plus "| file" for file completion.
template <class Group>
std::vector<std::string> summary() {
  // Flattens each definition into one line of text, so that a whole group can be compared at once
  // and a mismatch shows the affected option in readable form. The order of the lines is the order
  // of the definitions, which makes a moved field fail as well.
  std::vector<std::string> lines;
  for (const ArgumentDefinition& d : ArgumentParser::definitions<Group>()) {
    std::string line = d.fieldName + " |";
    // The flag test comes first, so repeating is looked at only for definitions that take values.
    line += d.kind == ArgumentKind::flag ? " flag |" : d.repeating ? " repeatable |" : " single |";
    // Spellings keep their declared order, so "--volume -v" and "-v --volume" count as different.
    for (const std::string& name : d.names) line += " " + name;
    // The value column is left out for flags: "tty | flag | -t --tty | Open a TTY with the
    // process" has four columns, while cpus has five.
    if (d.kind == ArgumentKind::option) line += " | <" + d.valueName + ">";
    line += " | " + d.help;
    if (d.completion == ArgumentParser::Completion::file) line += " | file";
    // Covers properties that have no column of their own. A hidden option, a section title or an
    // inverted name adds this word, which appears in no expected list, so the comparison fails
    // instead of passing unnoticed.
    if (d.hidden || !d.sectionTitle.empty() || !d.invertedNames.empty()) line += " | unexpected";
    lines.push_back(line);
  }
  return lines;
}

// The first column is the field name and the third what users type, and the two can differ:
// envFile is spelled --env-file. The value name is separate again, as cwd with its three spellings
// shows <dir>.
TEST(OptionGroupDefinitions, Process) {
  EXPECT_EQ(
      summary<Flags::Process>(),
      (std::vector<std::string>{
          "env | repeatable | -e --env | <env> | Set environment variables (key=value, or just key to "
          "inherit from host)",
          "envFile | repeatable | --env-file | <env-file> | Read in a file of environment variables "
          "(key=value format, ignores # comments and blank lines)",
          "gid | single | --gid | <gid> | Set the group ID for the process",
          "interactive | flag | -i --interactive | Keep the standard input open even if not attached",
          "tty | flag | -t --tty | Open a TTY with the process",
          "user | single | -u --user | <user> | Set the user for the process (format: name|uid[:gid])",
          "uid | single | --uid | <uid> | Set the user ID for the process",
          "cwd | single | -w --workdir --cwd | <dir> | Set the initial working directory inside the "
          "container",
          "ulimits | repeatable | --ulimit | <limit> | Set resource limits (format: <type>=<soft>[:<hard>])",
      }));
}

// Default texts aren't part of a summary line, so this comparison wouldn't notice one being added
// to cpus or memory.
TEST(OptionGroupDefinitions, Resource) {
  EXPECT_EQ(
      summary<Flags::Resource>(),
      (std::vector<std::string>{
          "cpus | single | -c --cpus | <cpus> | Number of CPUs to allocate to the container",
          "memory | single | -m --memory | <memory> | Amount of memory (1MiByte granularity), with optional "
          "K, M, G, T, or P suffix",
      }));
}

// The four definitions of the nested DNS group stand in place between detach and entrypoint. They
// keep their own field names, such as nameservers and domain, with no prefix for the group that
// holds them. Adding an option to Management or DNS therefore means adding its line here at the
// matching position. Of these options, kernel alone offers file completion, which is why its line
// ends in "| file"; cidfile, although it also takes a path, doesn't.
TEST(OptionGroupDefinitions, Management) {
  EXPECT_EQ(
      summary<Flags::Management>(),
      (std::vector<std::string>{
          "arch | single | -a --arch | <arch> | Set arch if image can target multiple architectures",
          "capAdd | repeatable | --cap-add | <cap> | Add a Linux capability (e.g. CAP_NET_RAW, or ALL)",
          "capDrop | repeatable | --cap-drop | <cap> | Drop a Linux capability (e.g. CAP_NET_RAW, or ALL)",
          "cidfile | single | --cidfile | <cidfile> | Write the container ID to the path provided",
          "detach | flag | -d --detach | Run the container and detach from the process",
          "nameservers | repeatable | --dns | <ip> | DNS nameserver IP address",
          "domain | single | --dns-domain | <domain> | Default DNS domain",
          "options | repeatable | --dns-option | <option> | DNS options",
          "searchDomains | repeatable | --dns-search | <domain> | DNS search domains",
          "entrypoint | single | --entrypoint | <cmd> | Override the entrypoint of the image",
          "useInit | flag | --init | Run an init process inside the container that forwards signals and "
          "reaps "
          "processes",
          "initImage | single | --init-image | <image> | Use a custom init image instead of the default",
          "kernel | single | -k --kernel | <path> | Set a custom kernel path | file",
          "kernelArgs | repeatable | --kernel-arg | <arg> | Append a raw boot argument to the kernel command "
          "line "
          "(repeatable).",
          "labels | repeatable | -l --label | <label> | Add a key=value label to the container",
          "maskedPaths | repeatable | --masked-path | <path> | [EXPERIMENTAL] Hide a path inside the "
          "container, in "
          "addition to the runtime defaults (or NONE to clear prior values and the defaults)",
          "mounts | repeatable | --mount | <mount> | Add a mount to the container (format: "
          "type=<>,source=<>,target=<>,readonly)",
          "name | single | --name | <name> | Use the specified name as the container ID",
          "networks | repeatable | --network | <network> | Attach the container to a network (format: "
          "<name>[,mac=XX:XX:XX:XX:XX:XX][,mtu=VALUE])",
          "dnsDisabled | flag | --no-dns | Do not configure DNS in the container",
          "os | single | --os | <os> | Set OS if image can target multiple operating systems",
          "publishPorts | repeatable | -p --publish | <spec> | Publish a port from container to host "
          "(format: "
          "[host-ip:]host-port:container-port[/protocol])",
          "platform | single | --platform | <platform> | Platform for the image if it's multi-platform. This "
          "takes precedence over --os and --arch [environment: CONTAINER_DEFAULT_PLATFORM]",
          "publishSockets | repeatable | --publish-socket | <spec> | Publish a socket from container to host "
          "(format: host_path:container_path)",
          "readOnly | flag | --read-only | Mount the container's root filesystem as read-only",
          "readonlyPaths | repeatable | --read-only-path | <path> | [EXPERIMENTAL] Mark a path inside the "
          "container read-only, in addition to the runtime defaults (or NONE to clear prior values and the "
          "defaults)",
          "remove | flag | --rm --remove | Remove the container after it stops",
          "rosetta | flag | --rosetta | Enable Rosetta in the container",
          "runtime | single | --runtime | <runtime> | Set the runtime handler for the container (default: "
          "container-runtime-linux)",
          "ssh | flag | --ssh | Forward SSH agent socket to container",
          "shmSize | single | --shm-size | <shm-size> | Size of /dev/shm (e.g. 64M, 1G)",
          "tmpFs | repeatable | --tmpfs | <tmpfs> | Add a tmpfs mount to the container at the given path",
          "virtualization | flag | --virtualization | Expose virtualization capabilities to the container "
          "(requires host and guest support)",
          "volumes | repeatable | --volume -v | <volume> | Bind mount a volume into the container",
      }));
}

TEST(OptionGroupDefinitions, SmallGroups) {
  // A count is enough here, because the four lines are spelled out in the Management test, which
  // includes this group.
  EXPECT_EQ(summary<Flags::DNS>().size(), 4u);
  EXPECT_EQ(summary<Flags::Registry>(),
            (std::vector<std::string>{
                "scheme | single | --scheme | <scheme> | Scheme to use when connecting to the "
                "container registry. One of (http, https)"}));
  EXPECT_EQ(summary<Flags::Logging>(),
            (std::vector<std::string>{
                "debug | flag | --debug | Enable debug output [environment: CONTAINER_DEBUG]"}));
  // The value name here is the same as the long spelling, unlike --progress below, whose value is
  // shown as <type>.
  EXPECT_EQ(
      summary<Flags::ImageFetch>(),
      (std::vector<std::string>{"maxConcurrentDownloads | single | --max-concurrent-downloads | "
                                "<max-concurrent-downloads> | Maximum number of concurrent downloads"}));
  // The help text lists the accepted names by hand. A new progress type therefore needs a change
  // to this text as well as to the conversion from text.
  EXPECT_EQ(
      summary<Flags::Progress>(),
      (std::vector<std::string>{
          "progress | single | --progress | <type> | Progress type (format: auto|none|ansi|plain|color)"}));
}

// Checks the default texts, which the summaries leave out. These are the values that the help can
// show for an option, so they have to agree with what parsing an empty list gives.
TEST(OptionGroupDefinitions, HelpShowsTheDefaultsOfTheDefaultValues) {
  // Gives "field=default" for definitions that carry a default text and skips the others, so
  // comparing the whole list also proves that no further field of the group has one.
  auto defaults = [](const std::vector<ArgumentDefinition>& definitions) {
    std::vector<std::string> shown;
    for (const ArgumentDefinition& d : definitions)
      if (d.defaultText) shown.push_back(d.fieldName + "=" + *d.defaultText);
    return shown;
  };
  // The default of --arch is the machine's own architecture, so the expected text is built at run
  // time: "arch=arm64" on an arm64 host, "arch=amd64" on an x86_64 one.
  const std::string host(ContainerAPIClient::Arch::hostArchitecture().rawValue());
  EXPECT_EQ(defaults(ArgumentParser::definitions<Flags::Management>()),
            (std::vector<std::string>{"arch=" + host, "os=linux"}));
  EXPECT_EQ(defaults(ArgumentParser::definitions<Flags::Progress>()),
            (std::vector<std::string>{"progress=auto"}));
  // The same 3 is written in GroupArguments.cpp, where it decides whether the option is printed,
  // and in the parsing tests. A new default has to be changed in those places too.
  EXPECT_EQ(defaults(ArgumentParser::definitions<Flags::ImageFetch>()),
            (std::vector<std::string>{"maxConcurrentDownloads=3"}));
  // This default is also repeated in GroupArguments.cpp, for the same reason.
  EXPECT_EQ(defaults(ArgumentParser::definitions<Flags::Registry>()),
            (std::vector<std::string>{"scheme=https"}));
  // An unset Process field has no default to show, so one appearing here would change what users
  // read in the help.
  EXPECT_TRUE(defaults(ArgumentParser::definitions<Flags::Process>()).empty());
}

}  // namespace
