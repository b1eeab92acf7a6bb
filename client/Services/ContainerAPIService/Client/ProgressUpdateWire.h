// How progress events travel on the progress side channel: each message is
// one dictionary with at most one value per kind of event, under the key of
// its kind, a string for the text kinds and an int64 for the counting ones.
// The listening end reads the keys in this table's order, which is the order
// of the kinds; `custom` events have no key and never travel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"
#include "TerminalProgress/ProgressUpdateEvent.h"

namespace ContainerAPIClient {

using TerminalProgress::ProgressUpdateEvent;
using ProgressKind = ProgressUpdateEvent::Kind;

struct ProgressUpdateKey {
  ProgressKind kind;
  std::string_view key;
  // Exactly one of the two makes the event of this kind.
  ProgressUpdateEvent (*fromText)(std::string);
  ProgressUpdateEvent (*fromValue)(std::int64_t);
};

// clang-format off
inline constexpr std::array<ProgressUpdateKey, 15> progressUpdateKeys{{
    {ProgressKind::setDescription, XPCKeys::progressUpdateSetDescription, &ProgressUpdateEvent::setDescription, nullptr},
    {ProgressKind::setSubDescription, XPCKeys::progressUpdateSetSubDescription, &ProgressUpdateEvent::setSubDescription, nullptr},
    {ProgressKind::setItemsName, XPCKeys::progressUpdateSetItemsName, &ProgressUpdateEvent::setItemsName, nullptr},
    {ProgressKind::addTasks, XPCKeys::progressUpdateAddTasks, nullptr, &ProgressUpdateEvent::addTasks},
    {ProgressKind::setTasks, XPCKeys::progressUpdateSetTasks, nullptr, &ProgressUpdateEvent::setTasks},
    {ProgressKind::addTotalTasks, XPCKeys::progressUpdateAddTotalTasks, nullptr, &ProgressUpdateEvent::addTotalTasks},
    {ProgressKind::setTotalTasks, XPCKeys::progressUpdateSetTotalTasks, nullptr, &ProgressUpdateEvent::setTotalTasks},
    {ProgressKind::addItems, XPCKeys::progressUpdateAddItems, nullptr, &ProgressUpdateEvent::addItems},
    {ProgressKind::setItems, XPCKeys::progressUpdateSetItems, nullptr, &ProgressUpdateEvent::setItems},
    {ProgressKind::addTotalItems, XPCKeys::progressUpdateAddTotalItems, nullptr, &ProgressUpdateEvent::addTotalItems},
    {ProgressKind::setTotalItems, XPCKeys::progressUpdateSetTotalItems, nullptr, &ProgressUpdateEvent::setTotalItems},
    {ProgressKind::addSize, XPCKeys::progressUpdateAddSize, nullptr, &ProgressUpdateEvent::addSize},
    {ProgressKind::setSize, XPCKeys::progressUpdateSetSize, nullptr, &ProgressUpdateEvent::setSize},
    {ProgressKind::addTotalSize, XPCKeys::progressUpdateAddTotalSize, nullptr, &ProgressUpdateEvent::addTotalSize},
    {ProgressKind::setTotalSize, XPCKeys::progressUpdateSetTotalSize, nullptr, &ProgressUpdateEvent::setTotalSize},
}};
// clang-format on

}  // namespace ContainerAPIClient
