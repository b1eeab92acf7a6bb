// The kind of file an archive member or a file-system object is.
#pragma once

namespace VantrelArchive {

enum class FileResourceType {
  namedPipe,
  characterSpecial,
  directory,
  blockSpecial,
  regular,
  symbolicLink,
  socket,
  unknown,
};

}  // namespace VantrelArchive
