#include "VantrelExtras/UniqueTemporaryDirectory.h"

#include <uuid/uuid.h>

namespace VantrelExtras {

std::filesystem::path uniqueTemporaryDirectory(bool create) {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  auto directory = std::filesystem::temp_directory_path() / text;
  if (create) std::filesystem::create_directories(directory);
  return directory;
}

}  // namespace VantrelExtras
