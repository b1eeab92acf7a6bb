/*
 * Wraps lower-level file calls and rethrows their failures as std::system_error, with the file
 * concerned as the message.
 */
#include "ContainerPersistence/AtomicFile.h"

#include <system_error>

#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/WholeFile.h"

namespace ContainerPersistence {

namespace {

// The number is taken as an errno value; the category it came with is dropped.
[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
  try {
    // The directory is synced too, because flushing the file alone does not make the rename
    // durable.
    VantrelOS::replaceFileAtomically(path, content, {.mode = 0644, .syncDirectory = true});
  } catch (const VantrelOS::AtomicFileError& error) {
    // Only a failed rename is reported under the target's name; other steps name the temporary
    // file.
    const auto& named = error.step() == VantrelOS::AtomicFileError::Step::rename ? path : error.temporary();
    fail(error.code().value(), named.string());
  }
}

namespace detail {

std::string readWholeFile(const std::filesystem::path& file) {
  try {
    return VantrelOS::readWholeFile(file);
  } catch (const std::system_error& error) {
    fail(error.code().value(), file.string());
  }
}

}  // namespace detail

}  // namespace ContainerPersistence
