/*
 * Converts the pair of operating system and architecture to and from JSON, and its parts to and
 * from text. The rawValue functions and their reverses go through the enum codings declared in the
 * header, and ociPlatform builds on rawValue.
 */
#include "Vantrel/SystemPlatform.h"

#include <cstdio>
#include <cstdlib>

namespace Vantrel {

std::string_view rawValue(SystemPlatform::OS os) {
  return JSONCoding::Coding<SystemPlatform::OS>::name(os);
}

std::string_view rawValue(SystemPlatform::Architecture architecture) {
  return JSONCoding::Coding<SystemPlatform::Architecture>::name(architecture);
}

std::optional<SystemPlatform::OS> osFromRawValue(std::string_view text) {
  return JSONCoding::Coding<SystemPlatform::OS>::fromName(text);
}

std::optional<SystemPlatform::Architecture> architectureFromRawValue(std::string_view text) {
  return JSONCoding::Coding<SystemPlatform::Architecture>::fromName(text);
}

SystemPlatform SystemPlatform::current() {
  const std::string architecture = VantrelOCI::Platform::current().architecture();
  if (architecture == "arm64") return linuxArm;
  if (architecture == "amd64") return linuxAmd;
  std::fprintf(stderr, "Fatal error: unknown architecture\n");
  std::abort();
}

VantrelOCI::Platform SystemPlatform::ociPlatform() const {
  // Architecture comes first here, the reverse of this class's own constructor; both arguments are
  // strings, so a swap would still compile.
  return VantrelOCI::Platform(std::string(rawValue(architecture_)), std::string(rawValue(os_)));
}

}  // namespace Vantrel

// The keys must match those decode reads, or written values no longer load.
void JSONCoding::Coding<Vantrel::SystemPlatform>::encode(Encoder& e, const Vantrel::SystemPlatform& value) {
  e.encode("os", value.os());
  e.encode("architecture", value.architecture());
}

Vantrel::SystemPlatform JSONCoding::Coding<Vantrel::SystemPlatform>::decode(const Decoder& d) {
  d.requireObject();
  auto os = d.decode<Vantrel::SystemPlatform::OS>("os");
  auto architecture = d.decode<Vantrel::SystemPlatform::Architecture>("architecture");
  return Vantrel::SystemPlatform(os, architecture);
}
