/*
 * Rethrows one stored exception in eight threads and compares the text of what, including a
 * pointer taken before 2000 further calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "VantrelError/VantrelError.h"

namespace {

// One error printed by many threads, as a shared exception is: every text
// they get is whole and stays valid.
TEST(VantrelErrorThreads, WhatOfASharedErrorIsSafeFromEveryThread) {
  const auto shared = std::make_exception_ptr(
      VantrelError(VantrelError::Code::internalError, "disk full", std::runtime_error("write failed")));
  const std::string expected = "internalError: \"disk full\" (cause: \"write failed\")";
  std::vector<std::thread> printers;
  // Each thread counts in its own slot, so the increments need no lock, and the slots are read
  // only after the joins.
  std::vector<int> mismatches(8, 0);
  // t is captured by value because the loop changes it while earlier threads run.
  for (std::size_t t = 0; t < mismatches.size(); ++t)
    printers.emplace_back([&, t] {
      try {
        std::rethrow_exception(shared);
      } catch (const std::exception& error) {
        const char* first = error.what();
        for (int i = 0; i < 2000; ++i)
          if (std::strcmp(error.what(), expected.c_str()) != 0) ++mismatches[t];
        if (std::strcmp(first, expected.c_str()) != 0) ++mismatches[t];
      }
    });
  for (auto& printer : printers) printer.join();
  EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

}  // namespace
