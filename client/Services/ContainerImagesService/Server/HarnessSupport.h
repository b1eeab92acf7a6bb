// What the route handlers of the images service share: reading request
// values, and turning a table of member handlers into the XPC server's routes.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ContainerXPC/MessageJSON.h"
#include "ContainerXPC/XPCMessage.h"
#include "ContainerXPC/XPCServer.h"
#include "VantrelError/VantrelError.h"

namespace ContainerImagesService {

// The string under the key; invalidArgument `missing` when absent.
inline std::string requiredString(const ContainerXPC::XPCMessage& request, std::string_view key,
                                  const char* missing) {
  auto value = request.string(key);
  if (!value) throw VantrelError(VantrelError::Code::invalidArgument, missing);
  return std::move(*value);
}

// The record under the key; invalidArgument `missing` when absent, the
// decoder's error when it does not decode.
template <class Record>
Record requiredRecord(const ContainerXPC::XPCMessage& request, std::string_view key, const char* missing) {
  const auto data = request.dataNoCopy(key);
  if (!data) throw VantrelError(VantrelError::Code::invalidArgument, missing);
  return ContainerXPC::decodeJSON<Record>(*data);
}

template <class Record>
std::optional<Record> optionalRecord(const ContainerXPC::XPCMessage& request, std::string_view key) {
  const auto data = request.dataNoCopy(key);
  if (!data) return std::nullopt;
  return ContainerXPC::decodeJSON<Record>(*data);
}

// The routes of a harness, from pairs of route and member handler. A handler
// that takes a stop token gets that of the requester's connection. The
// handlers refer to the harness, which must outlive the server.
template <class Harness, class Handler, std::size_t count>
std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routeTable(
    Harness& harness, const std::pair<std::string_view, Handler> (&table)[count]) {
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes;
  for (const auto& [route, handler] : table)
    routes.emplace(route, [&harness, handler](
                              const ContainerXPC::XPCMessage& request,
                              const std::shared_ptr<ContainerXPC::XPCServerSession>& session) {
      if constexpr (std::is_invocable_v<Handler, Harness&, const ContainerXPC::XPCMessage&, std::stop_token>)
        return (harness.*handler)(request, session->stopToken());
      else
        return (harness.*handler)(request);
    });
  return routes;
}

}  // namespace ContainerImagesService
