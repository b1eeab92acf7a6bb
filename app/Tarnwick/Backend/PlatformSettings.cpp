/*
 * Fixes the download prefix, archive digest and releases page from macros set at build time, and
 * hands the page to ContainerBinary.
 */
#include "Tarnwick/Backend/PlatformSettings.h"

#include "Tarnwick/Backend/ContainerBinary.h"

namespace PlatformSettings {

const char* const downloadPrefix = NARVO_PLATFORM_DOWNLOAD_URL;
const char* const archiveSHA256 = NARVO_PLATFORM_ARCHIVE_SHA256;
const char* const releasesPage = NARVO_PLATFORM_RELEASES_URL;

}  // namespace PlatformSettings

const char* ContainerBinary::releasesPage() {
  return PlatformSettings::releasesPage;
}
