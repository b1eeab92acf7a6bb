// A Mount as the guest sees it once attached: the source becomes the block
// device's name ("/dev/vd<letter>"), the shared directory's tag, or stays the
// mount's own source.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Vantrel/Mount.h"
#include "VantrelExtras/AddressAllocator.h"

namespace Vantrel {

struct AttachedFilesystem {
  std::string type;
  std::string source;
  std::string destination;
  std::vector<std::string> options;

  AttachedFilesystem(std::string type, std::string source, std::string destination,
                     std::vector<std::string> options)
      : type(std::move(type)),
        source(std::move(source)),
        destination(std::move(destination)),
        options(std::move(options)) {}

  // The guest's view of the mount; a block mount takes the lowest free letter
  // of the VM's allocator (its error passes through and no letter is used).
  AttachedFilesystem(const Mount& mount, VantrelExtras::AddressAllocator<char>& allocator);

  friend bool operator==(const AttachedFilesystem&, const AttachedFilesystem&) = default;
};

}  // namespace Vantrel
