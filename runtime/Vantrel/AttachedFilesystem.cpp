/*
 * Turns a mount into the form the guest is given: the runtime kind decides how the source is
 * rewritten, while type, destination and options are copied unchanged.
 */
#include "Vantrel/AttachedFilesystem.h"

namespace Vantrel {

namespace {

std::string guestSource(const Mount& mount, VantrelExtras::AddressAllocator<char>& allocator) {
  switch (mount.runtimeOptions().kind()) {
    case Mount::RuntimeOptions::Kind::virtioblk:
      // Each conversion takes a letter, so allocating 'b' gives "/dev/vdb".
      return std::string("/dev/vd") + allocator.allocate();
    case Mount::RuntimeOptions::Kind::virtiofs:
      return hashFilePath(mount.source);
    case Mount::RuntimeOptions::Kind::any:
    case Mount::RuntimeOptions::Kind::shared:
      break;
  }
  return mount.source;
}

}  // namespace

AttachedFilesystem::AttachedFilesystem(const Mount& mount, VantrelExtras::AddressAllocator<char>& allocator)
    : type(mount.type),
      source(guestSource(mount, allocator)),
      destination(mount.destination),
      options(mount.options) {}

}  // namespace Vantrel
