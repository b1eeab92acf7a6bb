// Option groups embedded in a command: titled groups become help sections,
// the untitled DNS group joins its surrounding management section.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "Services/ContainerAPIService/Client/Flags/Logging.h"
#include "Services/ContainerAPIService/Client/Flags/Management.h"
#include "Services/ContainerAPIService/Client/Flags/Process.h"
#include "Services/ContainerAPIService/Client/Flags/Resource.h"

namespace {

namespace Flags = ContainerAPIClient::Flags;

// A small command with three titled groups and one untitled group, laid out so that the tests can
// look at both the help text and the parsed fields.
struct RunLike : ArgumentParser::ParsableCommand {
  static ArgumentParser::CommandConfiguration configuration() {
    return {.commandName = "run", .abstract = "Run a container"};
  }
  Flags::Process processFlags;
  Flags::Resource resourceFlags;
  Flags::Management managementFlags;
  Flags::Logging logOptions;
  std::string image;
  std::vector<std::string> arguments;

  // The tests rely on this order: the titled groups must appear in the help as they are declared
  // here, and the image must come before the arguments that follow it.
  void declare(ArgumentParser::Declarations& d) {
    d.group(processFlags, {.title = "Process options"});
    d.group(resourceFlags, {.title = "Resource options"});
    d.group(managementFlags, {.title = "Management options"});
    d.group(logOptions);
    d.argument(image, "image", {.help = "Image name"});
    // Passthrough capture takes the words after the image as they are, so the "-l" in "alpine ls
    // -l" ends up here and isn't looked up as an option of the command.
    d.argument(arguments, "arguments",
               {.help = "Container init process arguments",
                .required = false,
                .parsing = ArgumentParser::ArrayParsing::captureForPassthrough});
  }
  void run() override {}
};

// The lines of one section of the help, without its heading.
std::vector<std::string> section(const std::string& help, const std::string& heading) {
  std::vector<std::string> lines;
  // The newline in front makes the heading match a whole line. Without it, "OPTIONS:" would
  // already be found at the end of "PROCESS OPTIONS:".
  std::size_t start = help.find("\n" + heading + "\n");
  if (start == std::string::npos) return lines;
  // Skips the heading and the two newlines around it.
  start += heading.size() + 2;
  const std::size_t end = help.find("\n\n", start);
  // A section ends at the first blank line, or at the end of the help if none follows.
  std::string body = help.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The bound is inclusive, so a body ending in a newline gives a last empty line: "a\n" becomes
  // "a" and "".
  for (std::size_t at = 0; at <= body.size();) {
    const std::size_t next = body.find('\n', at);
    lines.push_back(body.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return lines;
}

TEST(EmbeddedOptionGroups, HelpSectionsFollowTheGroups) {
  const std::string help = ArgumentParser::helpMessage({ArgumentParser::command<RunLike>()});
  // Compares just the part before the arguments section, which shows the required image in angle
  // brackets and the optional arguments in square ones.
  EXPECT_EQ(help.substr(0, help.find("\n\nARGUMENTS:")),
            "OVERVIEW: Run a container\n\nUSAGE: run [<options>] <image> [<arguments> ...]");
  EXPECT_EQ(section(help, "RESOURCE OPTIONS:"),
            (std::vector<std::string>{
                "  -c, --cpus <cpus>       Number of CPUs to allocate to the container",
                "  -m, --memory <memory>   Amount of memory (1MiByte granularity), with optional",
                "                          K, M, G, T, or P suffix",
            }));
  const std::vector<std::string> management = section(help, "MANAGEMENT OPTIONS:");
  // Looks for the --detach line instead of comparing the whole section, because what matters is
  // that the DNS options come right after it.
  const auto detach = std::find(management.begin(), management.end(),
                                "  -d, --detach            Run the container and detach from the process");
  ASSERT_NE(detach, management.end());
  // Makes sure that detach + 5 below doesn't go past the end: --detach itself and four DNS lines.
  ASSERT_GE(management.end() - detach, 5);
  EXPECT_EQ(std::vector<std::string>(detach + 1, detach + 5),
            (std::vector<std::string>{
                "  --dns <ip>              DNS nameserver IP address",
                "  --dns-domain <domain>   Default DNS domain",
                "  --dns-option <option>   DNS options",
                "  --dns-search <domain>   DNS search domains",
            }));
  // The untitled logging group has no titled section around it, so --debug is listed with --help.
  EXPECT_EQ(section(help, "OPTIONS:"),
            (std::vector<std::string>{
                "  --debug                 Enable debug output [environment: CONTAINER_DEBUG]",
                "  -h, --help              Show help information.",
            }));
  // A missing heading gives npos, the largest position, so the first comparison fails if this one
  // is absent.
  const std::size_t process = help.find("PROCESS OPTIONS:");
  EXPECT_LT(process, help.find("RESOURCE OPTIONS:"));
  EXPECT_LT(help.find("RESOURCE OPTIONS:"), help.find("MANAGEMENT OPTIONS:"));
  EXPECT_LT(help.find("MANAGEMENT OPTIONS:"), help.find("\nOPTIONS:"));
}

TEST(EmbeddedOptionGroups, ACommandLineFillsEveryGroupAndValidatesManagement) {
  // "-it" sets two flags at once, and the options are spread over the four groups in one list.
  const RunLike run = ArgumentParser::parse<RunLike>(
      {"-it", "-c", "2", "--rm", "-p", "80:80", "--dns", "192.0.2.1", "--debug", "alpine", "ls", "-l"});
  EXPECT_TRUE(run.processFlags.interactive && run.processFlags.tty);
  EXPECT_EQ(run.resourceFlags.cpus, 2);
  EXPECT_TRUE(run.managementFlags.remove);
  EXPECT_EQ(run.managementFlags.publishPorts, std::vector<std::string>{"80:80"});
  EXPECT_EQ(run.managementFlags.dns.nameservers, std::vector<std::string>{"192.0.2.1"});
  EXPECT_TRUE(run.logOptions.debug);
  EXPECT_EQ(run.image, "alpine");
  EXPECT_EQ(run.arguments, (std::vector<std::string>{"ls", "-l"}));
  // The conflict lies inside the embedded management group, so this shows that its validation also
  // runs when the group is part of a command.
  EXPECT_THROW(ArgumentParser::parse<RunLike>({"--no-dns", "--dns-domain", "x", "alpine"}),
               ArgumentParser::ValidationError);
}

}  // namespace
