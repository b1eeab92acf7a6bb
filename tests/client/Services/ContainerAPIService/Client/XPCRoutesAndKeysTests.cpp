/*
 * Pins the tables of XPC route names and message keys: their sizes, their order at a few
 * positions, and the lookup from text to name. A changed or moved entry shows up here as a failed
 * comparison.
 */
#include <gtest/gtest.h>

#include <set>

#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

using namespace ContainerAPIClient;

namespace {

// A set drops duplicates, so a result smaller than the table means that a name occurs twice.
template <std::size_t count>
std::set<std::string_view> distinct(const std::array<std::string_view, count>& names) {
  return {names.begin(), names.end()};
}

TEST(XPCRoutesAndKeys, TheTablesHoldEveryNameOnceInDeclarationOrder) {
  EXPECT_EQ(XPCRoute::all.size(), 36u);
  EXPECT_EQ(distinct(XPCRoute::all).size(), 36u);
  EXPECT_EQ(XPCRoute::all.front(), "containerList");
  // A position in the middle catches an entry inserted or moved before it, which the first and
  // last names would miss.
  EXPECT_EQ(XPCRoute::all[19], "pluginLoad");
  EXPECT_EQ(XPCRoute::all.back(), "getDefaultKernel");

  EXPECT_EQ(XPCKeys::all.size(), 82u);
  EXPECT_EQ(distinct(XPCKeys::all).size(), 82u);
  EXPECT_EQ(XPCKeys::all.front(), "route");
  EXPECT_EQ(XPCKeys::all[31], "stdin");
  EXPECT_EQ(XPCKeys::all.back(), "createParents");
  EXPECT_EQ(XPCKeys::stdout, "stdout");
  EXPECT_EQ(XPCKeys::progressUpdateSetTotalSize, "progressUpdateSetTotalSize");
}

TEST(XPCRoutesAndKeys, OnlyExactTextsNameARouteOrKey) {
  EXPECT_EQ(XPCRoute::fromRawValue("containerDial"), XPCRoute::containerDial);
  EXPECT_EQ(XPCKeys::fromRawValue("kernelTarURL"), XPCKeys::kernelTarURL);
  // Case, a trailing space and the empty text all count as differences, and "route" is a key but
  // no route.
  for (const char* text : {"ContainerList", "containerlist", "containerList ", "", "route"})
    EXPECT_EQ(XPCRoute::fromRawValue(text), std::nullopt) << text;
  for (const char* text : {"ID", "kernelTarUrl", "com.veduv.container.xpc.route", "ping "})
    EXPECT_EQ(XPCKeys::fromRawValue(text), std::nullopt) << text;
  static_assert(XPCRoute::fromRawValue("ping") == "ping", "usable at compile time");
}

}  // namespace
