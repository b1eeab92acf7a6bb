// Client operations report a failure as an internalError with a fixed
// message naming the operation, carrying the failure as its cause.
#pragma once

#include <exception>
#include <string>

#include "VantrelError/VantrelError.h"

namespace ContainerAPIClient {

template <class Work>
auto wrappingErrors(const std::string& message, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    throw VantrelError(VantrelError::Code::internalError, message, std::current_exception());
  }
}

}  // namespace ContainerAPIClient
