/*
 * Has libuuid draw a random UUID and formats it in the requested letter case.
 */
#include "VantrelExtras/UUIDText.h"

#include <uuid/uuid.h>

namespace VantrelExtras {

std::string randomUUIDText(UUIDLetters letters) {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // Room for 36 characters and the terminating NUL.
  char text[37];
  if (letters == UUIDLetters::lower)
    uuid_unparse_lower(uuid, text);
  else
    uuid_unparse_upper(uuid, text);
  return text;
}

}  // namespace VantrelExtras
