/*
 * Registers the options for creating and managing a container with the argument parser, then
 * checks a rule that spans several of them. declare() ties each member to its flag names, help
 * text and, for the kernel, a conversion; the DNS options come in as a nested group. validate()
 * reads the members that parsing fills, so it has meaning only after parsing.
 */
#include "Services/ContainerAPIService/Client/Flags/Management.h"

#include "ArgumentParser/Declarations.h"
#include "ArgumentParser/Errors.h"
#include "ContainerResource/Filesystem.h"

namespace ContainerAPIClient::Flags {

using ArgumentParser::Name;

namespace {

// Relative to the working directory at the moment of parsing.
std::string absoluteKernelPath(std::string_view text) {
  // Needs no captured state, so it can be handed to the parser as a plain function.
  return ContainerResource::absoluteFilePath(text);
}

}  // namespace

void Management::declare(ArgumentParser::Declarations& d) {
  d.option(arch, "arch",
           {.names = Name::shortAndLong(), .help = "Set arch if image can target multiple architectures"});
  d.option(capAdd, "capAdd",
           {.names = {"--cap-add"},
            .valueName = "cap",
            .help = "Add a Linux capability (e.g. CAP_NET_RAW, or ALL)"});
  d.option(capDrop, "capDrop",
           {.names = {"--cap-drop"},
            .valueName = "cap",
            .help = "Drop a Linux capability (e.g. CAP_NET_RAW, or ALL)"});
  // Where no names are listed, as here, the flag's name is left to the parser, which has the
  // member's name as text to work from.
  d.option(cidfile, "cidfile", {.help = "Write the container ID to the path provided"});
  d.flag(detach, "detach",
         {.names = Name::shortAndLong(), .help = "Run the container and detach from the process"});
  // Adds the options that DNS declares for itself; validate() later reads their values back from
  // this same member.
  d.group(dns);
  d.option(entrypoint, "entrypoint", {.valueName = "cmd", .help = "Override the entrypoint of the image"});
  d.flag(useInit, "useInit",
         {.names = {"--init"},
          .help = "Run an init process inside the container that forwards signals and reaps processes"});
  d.option(initImage, "initImage",
           {.valueName = "image", .help = "Use a custom init image instead of the default"});
  // The transform makes the stored path absolute during parsing, so a later change of working
  // directory does not alter which file it means.
  d.option(kernel, "kernel",
           {.names = Name::shortAndLong(),
            .valueName = "path",
            .help = "Set a custom kernel path",
            .completion = ArgumentParser::Completion::file,
            .transform = absoluteKernelPath});
  d.option(kernelArgs, "kernelArgs",
           {.names = {"--kernel-arg"},
            .valueName = "arg",
            .help = "Append a raw boot argument to the kernel command line (repeatable)."});
  // The short form is derived from the member's name, but the long one is written out because the
  // flag is singular and the member plural.
  d.option(labels, "labels",
           {.names = {Name::derivedShort(), "--label"}, .help = "Add a key=value label to the container"});
  // No transform is given, so NONE is not interpreted here; its clearing effect, and the order of
  // values it depends on, are up to the code that reads the list. The same goes for readonlyPaths.
  d.option(
      maskedPaths, "maskedPaths",
      {.names = {"--masked-path"},
       .valueName = "path",
       .help =
           "[EXPERIMENTAL] Hide a path inside the container, in addition to the runtime defaults (or NONE "
           "to clear prior values and the defaults)"});
  d.option(mounts, "mounts",
           {.names = {"--mount"},
            .help = "Add a mount to the container (format: type=<>,source=<>,target=<>,readonly)"});
  d.option(name, "name", {.help = "Use the specified name as the container ID"});
  d.option(
      networks, "networks",
      {.names = {"--network"},
       .help = "Attach the container to a network (format: <name>[,mac=XX:XX:XX:XX:XX:XX][,mtu=VALUE])"});
  // The flag turns DNS off, so the member is true when --no-dns is given. It conflicts with every
  // option of the dns group, which validate() enforces.
  d.flag(dnsDisabled, "dnsDisabled",
         {.names = {"--no-dns"}, .help = "Do not configure DNS in the container"});
  d.option(os, "os", {.help = "Set OS if image can target multiple operating systems"});
  // -p means publish. The platform option begins with the same letter and so must not be given a
  // derived short name.
  d.option(publishPorts, "publishPorts",
           {.names = {"-p", "--publish"},
            .valueName = "spec",
            .help = "Publish a port from container to host (format: "
                    "[host-ip:]host-port:container-port[/protocol])"});
  // The variable named in the help is not read by this declaration; DefaultPlatform looks it up
  // when it resolves the platform.
  d.option(
      platform, "platform",
      {.help = "Platform for the image if it's multi-platform. This takes precedence over --os and --arch "
               "[environment: CONTAINER_DEFAULT_PLATFORM]"});
  d.option(publishSockets, "publishSockets",
           {.names = {"--publish-socket"},
            .valueName = "spec",
            .help = "Publish a socket from container to host (format: host_path:container_path)"});
  d.flag(readOnly, "readOnly", {.help = "Mount the container's root filesystem as read-only"});
  d.option(readonlyPaths, "readonlyPaths",
           {.names = {"--read-only-path"},
            .valueName = "path",
            .help = "[EXPERIMENTAL] Mark a path inside the container read-only, in addition to the runtime "
                    "defaults (or NONE to clear prior values and the defaults)"});
  // Both spellings, --rm and the long form derived from "remove", set the same member.
  d.flag(remove, "remove",
         {.names = {"--rm", Name::derivedLong()}, .help = "Remove the container after it stops"});
  d.flag(rosetta, "rosetta", {.help = "Enable Rosetta in the container"});
  // The default runtime appears here only as help text; this call sets no value.
  d.option(runtime, "runtime",
           {.help = "Set the runtime handler for the container (default: container-runtime-linux)"});
  d.flag(ssh, "ssh", {.help = "Forward SSH agent socket to container"});
  d.option(shmSize, "shmSize", {.names = {"--shm-size"}, .help = "Size of /dev/shm (e.g. 64M, 1G)"});
  d.option(tmpFs, "tmpFs",
           {.names = {"--tmpfs"}, .help = "Add a tmpfs mount to the container at the given path"});
  d.flag(virtualization, "virtualization",
         {.help = "Expose virtualization capabilities to the container (requires host and guest support)"});
  // The derived short form takes the initial of "volumes", which virtualization shares, so that
  // flag has to stay without a short form.
  d.option(volumes, "volumes",
           {.names = {"--volume", Name::derivedShort()}, .help = "Bind mount a volume into the container"});
}

// Rejects --no-dns together with any DNS setting, a conflict that no single declaration above can
// express.
void Management::validate() const {
  if (!dnsDisabled) return;
  // One setting is enough to fail: --no-dns with a single --dns-search value throws, while
  // --no-dns alone passes. The domain is tested for presence, not content, so even an empty
  // --dns-domain value conflicts.
  if (!dns.nameservers.empty() || dns.domain || !dns.options.empty() || !dns.searchDomains.empty())
    throw ArgumentParser::ValidationError(
        "`--no-dns` cannot be used with DNS configuration flags (`--dns`, `--dns-domain`, `--dns-option`, "
        "`--dns-search`)");
}

}  // namespace ContainerAPIClient::Flags
