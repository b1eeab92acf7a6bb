// The builder protocol's messages and service as generated from
// BuildProtocol.proto, under one short name for the code that uses them.
#pragma once

#include "ContainerBuild/BuildProtocol.grpc.pb.h"
#include "ContainerBuild/BuildProtocol.pb.h"

namespace ContainerBuild {

namespace proto = com::veduv::container::build::v1;

}  // namespace ContainerBuild
