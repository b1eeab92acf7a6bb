/*
 * Builds the errors the formatter throws. Factories with a path or number to report go through
 * withPath or withNumber, which keep it beside the message; the others carry only a kind and text.
 * atLayerEntry returns a copy that names a layer entry, and checkFileSize turns the size limit
 * into an error.
 */
#include "VantrelEXT4/Formatter.h"

namespace VantrelEXT4::EXT4 {

Formatter::Error Formatter::Error::withPath(Kind kind, const std::string& path, std::string text) {
  Error error(kind, std::move(text));
  error.path_ = path;
  return error;
}

Formatter::Error Formatter::Error::withNumber(Kind kind, std::uint64_t number, std::string text) {
  Error error(kind, std::move(text));
  error.number_ = number;
  return error;
}

Formatter::Error Formatter::Error::notDirectory(const FilePath& path) {
  return withPath(Kind::notDirectory, path.string(), path.string() + " is not a directory");
}

Formatter::Error Formatter::Error::notFile(const FilePath& path) {
  return withPath(Kind::notFile, path.string(), path.string() + " is not a file");
}

Formatter::Error Formatter::Error::notFound(const FilePath& path) {
  return withPath(Kind::notFound, path.string(), path.string() + " not found");
}

Formatter::Error Formatter::Error::alreadyExists(const FilePath& path) {
  return withPath(Kind::alreadyExists, path.string(), path.string() + " already exists");
}

// The path is the one whose link count is full: a parent directory, or in link also the target
// file.
Formatter::Error Formatter::Error::maximumLinksExceeded(const FilePath& path) {
  return withPath(Kind::maximumLinksExceeded, path.string(),
                  "maximum links exceeded for path: " + path.string());
}

// The limit in the text is fixed, while checkFileSize compares with MaxFileSize; a change to that
// constant needs the text changed too.
Formatter::Error Formatter::Error::fileTooBig(std::uint64_t size) {
  return withNumber(Kind::fileTooBig, size, std::to_string(size) + " exceeds max file size (128 GiB)");
}

// The path is the entry being created, not the link target that was refused.
Formatter::Error Formatter::Error::invalidLink(const FilePath& path) {
  return withPath(Kind::invalidLink, path.string(), "'" + path.string() + "' is an invalid link");
}

// The name goes in the path field, and is quoted so that an empty one still shows.
Formatter::Error Formatter::Error::invalidName(const std::string& name) {
  return withPath(Kind::invalidName, name, "'" + name + "' is an invalid name");
}

Formatter::Error Formatter::Error::cannotCreateHardlinksToDirTarget(const FilePath& path) {
  return withPath(Kind::cannotCreateHardlinksToDirTarget, path.string(),
                  "cannot create hard links to directory target: " + path.string());
}

Formatter::Error Formatter::Error::cannotTruncateFile(const FilePath& path) {
  return withPath(Kind::cannotTruncateFile, path.string(), "cannot truncate file: " + path.string());
}

Formatter::Error Formatter::Error::cannotCreateSparseFile(const FilePath& path) {
  return withPath(Kind::cannotCreateSparseFile, path.string(),
                  "cannot create sparse file at " + path.string());
}

Formatter::Error Formatter::Error::cannotResizeFS(std::uint64_t size) {
  return withNumber(Kind::cannotResizeFS, size,
                    "cannot set filesystem size to " + std::to_string(size) + " bytes");
}

Formatter::Error Formatter::Error::invalidBlockSize(std::uint32_t size) {
  return withNumber(Kind::invalidBlockSize, size,
                    "invalid block size " + std::to_string(size) + ": must be 1024, 2048, or 4096");
}

// The size is in bytes but the minimum in blocks: with 4096-byte blocks, 1024 of them are 4194304
// bytes.
Formatter::Error Formatter::Error::journalTooSmall(std::uint64_t size) {
  return withNumber(Kind::journalTooSmall, size,
                    "requested journal size " + std::to_string(size) +
                        " bytes is too small; minimum is 1024 blocks (JBD2_MIN_JOURNAL_BLOCKS)");
}

Formatter::Error Formatter::Error::unsupportedFiletype() {
  return Error(Kind::unsupportedFiletype, "file type not supported");
}

Formatter::Error Formatter::Error::noSpaceForTrailingDEntry() {
  return Error(Kind::noSpaceForTrailingDEntry, "not enough space for trailing dentry");
}

Formatter::Error Formatter::Error::insufficientSpaceForGroupDescriptorBlocks() {
  return Error(Kind::insufficientSpaceForGroupDescriptorBlocks,
               "not enough space for group descriptor blocks");
}

// The limit comes from maxPathDepth, the constant checkDepth compares with, so text and test
// agree.
Formatter::Error Formatter::Error::pathTooDeep(const FilePath& path) {
  return withPath(Kind::pathTooDeep, path.string(),
                  path.string() + " is nested deeper than " + std::to_string(maxPathDepth) + " directories");
}

// Only the text changes, as in "layer entry x: /a is not a directory"; a second call puts its
// prefix before the first.
Formatter::Error Formatter::Error::atLayerEntry(const std::string& entry) const {
  Error error = *this;
  error.text_ = "layer entry " + entry + ": " + text_;
  return error;
}

// A total equal to MaxFileSize passes. streamFileData calls this with the running total after each
// read, before placing those bytes, so it needs no size in advance.
void checkFileSize(std::uint64_t total) {
  if (total > MaxFileSize) throw Formatter::Error::fileTooBig(total);
}

}  // namespace VantrelEXT4::EXT4
