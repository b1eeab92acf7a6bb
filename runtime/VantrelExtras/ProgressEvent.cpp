/*
 * Maps each kind of progress event to its fixed text name.
 */
#include "VantrelExtras/ProgressEvent.h"

namespace VantrelExtras {

std::string_view ProgressEvent::event() const {
  switch (kind_) {
    case Kind::addItems:
      return "add-items";
    case Kind::addTotalItems:
      return "add-total-items";
    case Kind::addSize:
      return "add-size";
    case Kind::addTotalSize:
      return "add-total-size";
  }
  // Reached only if kind_ holds none of the four enumerators.
  return "add-items";
}

}  // namespace VantrelExtras
