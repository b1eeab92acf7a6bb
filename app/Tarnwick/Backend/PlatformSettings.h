// Where the platform's releases are published and the digest of the release
// archive this build installs: settings of the build.
#pragma once

namespace PlatformSettings {

// Followed by "<release>/container-<release>-<arch>.tar.gz".
extern const char* const downloadPrefix;
// The release archive's SHA-256 in lower-case hexadecimal; empty when the
// build was given none, and then no download can be installed.
extern const char* const archiveSHA256;
// The page that lists the releases.
extern const char* const releasesPage;

}  // namespace PlatformSettings
