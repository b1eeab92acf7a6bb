// The error payload of a reply: a code name and a message, as compact JSON.
#pragma once

#include <string>
#include <tuple>

#include "JSONCoding/JSONCoding.h"

namespace ContainerXPC {

struct ContainerXPCError {
  std::string code;  // the case name of a VantrelError::Code
  std::string message;
};

}  // namespace ContainerXPC

template <>
struct JSONCoding::Coding<ContainerXPC::ContainerXPCError>
    : JSONCoding::RecordCoding<ContainerXPC::ContainerXPCError> {
  static constexpr auto fields() {
    return std::tuple{field("code", &ContainerXPC::ContainerXPCError::code),
                      field("message", &ContainerXPC::ContainerXPCError::message)};
  }
};
extern template struct JSONCoding::RecordCoding<ContainerXPC::ContainerXPCError>;
