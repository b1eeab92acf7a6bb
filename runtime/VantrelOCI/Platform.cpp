/*
 * Builds platform values from "os/arch[/variant]" text, from JSON and from the host's uname, then
 * compares, hashes and prints them. Text and host names pass through normalizeArch before they are
 * stored, while the constructor and the JSON decoder keep the name as given. For that reason
 * equality, hashing, printing and encoding read the name through architecture(), which normalises
 * it again. Equality and hashValue() must treat the arm64 default variant alike, or equal
 * platforms would land in different hash buckets.
 */
#include "VantrelOCI/Platform.h"

#include <sys/utsname.h>

#include <array>

#include "VantrelError/VantrelError.h"

namespace VantrelOCI {

namespace {

[[noreturn]] void refuse(std::string message) {
  throw VantrelError(VantrelError::Code::invalidArgument, std::move(message));
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> candidates) {
  for (auto candidate : candidates)
    if (text == candidate) return true;
  return false;
}

// The variant stored for a variant part given after an architecture part
// (as written), or nothing when that pair is refused. The outer optional is
// "accepted", the inner one the stored variant.
std::optional<std::optional<std::string>> acceptedVariant(std::string_view architecture,
                                                          std::string_view variant) {
  if (architecture == "arm") {
    // The explicit inner optional makes the outer one engaged, which is what from() tests for
    // acceptance.
    if (isOneOf(variant, {"v5", "v6", "v7", "v8"})) return std::optional<std::string>(std::string(variant));
  } else if (architecture == "armhf") {
    if (variant == "v7") return std::optional<std::string>("v7");
  } else if (architecture == "armel") {
    if (variant == "v6") return std::optional<std::string>("v6");
  } else if (isOneOf(architecture, {"aarch64", "arm64"})) {
    // Both spellings are stored as "v8", so "arm64/8" and "arm64/v8" give equal platforms.
    if (isOneOf(variant, {"v8", "8"})) return std::optional<std::string>("v8");
  } else if (isOneOf(architecture, {"x86_64", "x86-64", "amd64"})) {
    // Accepted but stored as absent: "linux/amd64/v1" equals "linux/amd64". Returning std::nullopt
    // here would mean refusal instead.
    if (variant == "v1") return std::optional<std::string>();
  }
  // Reached by an unlisted variant such as "amd64/v2" and by a variant on an architecture without
  // a branch, such as "riscv64/v1".
  return std::nullopt;
}

// For arm64 an absent variant means v8.
std::optional<std::string> comparableVariant(const std::string& architecture,
                                             const std::optional<std::string>& variant) {
  // Expects the normalised name; "aarch64" would miss this branch and lose the default.
  if (architecture == "arm64") return variant.value_or("v8");
  return variant;
}

}  // namespace

NormalizedArchitecture normalizeArch(std::string_view architecture) {
  // Names are compared exactly, so "ARM64" falls through to the last line and stays as it is.
  if (isOneOf(architecture, {"aarch64", "arm64"})) return {"arm64", "v8"};
  if (isOneOf(architecture, {"x86_64", "x86-64", "amd64"})) return {"amd64", std::nullopt};
  if (isOneOf(architecture, {"arm", "armhf", "armel"})) return {"arm", "v7"};
  return {std::string(architecture), std::nullopt};
}

// The parameters hide the members of the same name, so each std::move takes from the parameter. No
// pairing of variant and architecture is checked here; only from() does that.
Platform::Platform(std::string arch, std::string os, std::optional<std::string> osVersion,
                   std::optional<std::vector<std::string>> osFeatures, std::optional<std::string> variant)
    : osVersion(std::move(osVersion)),
      osFeatures(std::move(osFeatures)),
      variant(std::move(variant)),
      architecture_(std::move(arch)),
      os_(std::move(os)) {}

Platform Platform::from(std::string_view text) {
  // At most two pieces, empty ones dropped: skip leading slashes, the first
  // piece runs to the next slash, the second is everything after it.
  std::size_t start = text.find_first_not_of('/');
  // Taken for an empty text and for one made of slashes alone.
  if (start == std::string_view::npos) refuse("missing OS in " + std::string(text));
  std::size_t slash = text.find('/', start);
  std::string_view os =
      text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  // With a trailing slash, as in "linux/", substr starts at the end of the text and yields an
  // empty piece, which is refused below as a missing architecture.
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);

  if (!isOneOf(os, {"linux", "windows", "darwin"})) refuse("unknown OS in " + std::string(os));
  if (rest.empty()) refuse("missing architecture in " + std::string(text));

  std::size_t variantSlash = rest.find('/');
  // Without a second slash the count is npos, so the whole rest is the architecture.
  std::string_view architecturePart = rest.substr(0, variantSlash);
  NormalizedArchitecture normalized = normalizeArch(architecturePart);
  if (variantSlash == std::string_view::npos)
    return Platform(normalized.architecture, std::string(os), std::nullopt, std::nullopt,
                    normalized.defaultVariant);

  std::string_view variantPart = rest.substr(variantSlash + 1);
  // Takes the architecture as written, because the allowed variants depend on the spelling:
  // "arm/v6" is accepted, "armhf/v6" is not.
  auto stored = acceptedVariant(architecturePart, variantPart);
  if (!stored) refuse("invalid variant " + std::string(variantPart));
  return Platform(normalized.architecture, std::string(os), std::nullopt, std::nullopt, *stored);
}

Platform Platform::current() {
  struct utsname name {};
  if (uname(&name) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  NormalizedArchitecture normalized = normalizeArch(name.machine);
  // The OS is fixed to "linux" whatever system uname reports; only the machine name is used.
  return Platform(normalized.architecture, "linux", std::nullopt, std::nullopt, normalized.defaultVariant);
}

std::string Platform::architecture() const {
  return normalizeArch(architecture_).architecture;
}

std::string Platform::description() const {
  std::string arch = architecture();
  std::string text = os_ + "/" + arch;
  // An arm platform with v7 prints "linux/arm/v7", while "linux/aarch64" prints "linux/arm64".
  if (variant && !(arch == "arm64" && *variant == "v8")) text += "/" + *variant;
  return text;
}

bool operator==(const Platform& a, const Platform& b) {
  if (a.os_ != b.os_) return false;
  std::string architecture = a.architecture();
  if (architecture != b.architecture()) return false;
  // Only arm64 gets a default here: arm64 without a variant equals arm64 v8, but arm without a
  // variant differs from arm v7.
  return comparableVariant(architecture, a.variant) == comparableVariant(architecture, b.variant);
}

bool Platform::matches(const Platform& asked, const Platform& offered) {
  if (asked.os_ != offered.os_) return false;
  // The one pairing of different names that holds is 386 asked and amd64 offered; the reverse
  // fails, and variants are not consulted.
  if (asked.architecture_ != offered.architecture_)
    return asked.architecture_ == "386" && offered.architecture_ == "amd64";
  // Needs both variants. An offered v7 serves an asked v6, but an offered v6 does not serve an
  // asked v7.
  if (offered.architecture_ == "arm" && asked.variant && offered.variant) {
    const std::string& served = *offered.variant;
    if (served == "v8") return isOneOf(*asked.variant, {"v5", "v6", "v7", "v8"});
    if (served == "v7") return isOneOf(*asked.variant, {"v5", "v6", "v7"});
    if (served == "v6") return isOneOf(*asked.variant, {"v5", "v6"});
  }
  // Also decides for arm when a variant is missing or the offered one is not listed above, such as
  // v5, which then serves only v5.
  return asked == offered;
}

std::size_t Platform::hashValue() const {
  auto combine = [](std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  std::hash<std::string> text;
  std::string arch = architecture();
  std::size_t seed = combine(text(os_), text(arch));
  if (arch == "arm64") return combine(seed, text(variant.value_or("v8")));
  // The 1 or 0 mixed in first keeps a present variant apart from an absent one.
  if (variant) return combine(combine(seed, 1), text(*variant));
  return combine(seed, 0);
}

std::function<bool(const Platform&)> createPlatformMatcher(const std::optional<Platform>& wanted) {
  if (!wanted) return [](const Platform&) { return true; };
  // The lambda holds its own copy, so the matcher may outlive the argument. It tests equality, not
  // matches(): an amd64 candidate fails when 386 is wanted.
  return [wanted = *wanted](const Platform& candidate) { return wanted == candidate; };
}

}  // namespace VantrelOCI

// OS version and features are not written, so they do not survive encoding and decoding.
void JSONCoding::Coding<VantrelOCI::Platform>::encode(Encoder& e, const VantrelOCI::Platform& value) {
  e.encode("os", value.os());
  e.encode("architecture", value.architecture());
  e.encodeIfPresent("variant", value.variant);
}

// Architecture is checked first, so an object lacking both members reports the architecture. No
// default variant is filled in: arm without a variant stays without one, unlike "linux/arm" given
// to from(), which gets v7.
VantrelOCI::Platform JSONCoding::Coding<VantrelOCI::Platform>::decode(const Decoder& d) {
  d.requireObject();
  auto architecture = d.decodeIfPresent<std::string>("architecture");
  if (!architecture) throw VantrelError(VantrelError::Code::invalidArgument, "missing architecture");
  auto os = d.decodeIfPresent<std::string>("os");
  if (!os) throw VantrelError(VantrelError::Code::invalidArgument, "missing OS");
  return VantrelOCI::Platform(std::move(*architecture), std::move(*os), std::nullopt, std::nullopt,
                              d.decodeIfPresent<std::string>("variant"));
}
