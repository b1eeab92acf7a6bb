/*
 * Tests address allocators for integers, IPv4 addresses and block device letters through allocate,
 * reserve, release and disableAllocator. Two hand-out policies are told apart: the indexed one
 * gives the lowest free address, the rotating one the address that has been free longest. Expected
 * failures are caught with thrownBy and compared as whole AllocatorError values, and later calls
 * on the same allocator often show that a refused call left the state alone. The rotating policy
 * is also checked against a model and from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Thrown.h"
#include "VantrelExtras/AddressAllocator.h"

using namespace VantrelExtras;

namespace {

using testsupport::thrownBy;

// Equality has to take in the value an error carries, since the tests below compare complete
// errors: index 7 must not equal index 8.
TEST(AllocatorErrorTest, Messages) {
  const std::vector<std::pair<AllocatorError, std::string>> rows = {
      {AllocatorError::alreadyAllocated("10.0.0.1"), "cannot choose already-allocated address 10.0.0.1"},
      {AllocatorError::invalidAddress("A"), "cannot create index using address A"},
      {AllocatorError::invalidArgument("size"), "invalid argument: size"},
      {AllocatorError::invalidIndex(7), "cannot create address using index 7"},
      {AllocatorError::notAllocated("3"), "cannot free unallocated address 3"},
      {AllocatorError::allocatorDisabled(), "the allocator is shutting down"},
      {AllocatorError::allocatorFull(), "no free indices are available for allocation"},
      {AllocatorError::rangeExceeded(), "cannot create allocator that overflows maximum address value"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.description(), text);
  EXPECT_EQ(AllocatorError::invalidIndex(7), AllocatorError::invalidIndex(7));
  EXPECT_FALSE(AllocatorError::invalidIndex(7) == AllocatorError::invalidIndex(8));
}

// Slots map to 100, 101 and 102. With all three out, releasing 101 makes it the only free one, so
// it must be the next result.
TEST(IndexedAllocatorTest, LowestFreeSlotFirst) {
  auto allocator = UInt32::allocator(100, 3);
  EXPECT_EQ(allocator->allocate(), 100u);
  EXPECT_EQ(allocator->allocate(), 101u);
  EXPECT_EQ(allocator->allocate(), 102u);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->allocate(); }), AllocatorError::allocatorFull());
  allocator->release(101);
  EXPECT_EQ(allocator->allocate(), 101u);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->reserve(101); }),
            AllocatorError::alreadyAllocated("101"));
  allocator->release(100);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->release(100); }), AllocatorError::notAllocated("100"));
  allocator->reserve(100);  // the failed calls changed nothing
  EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->allocate(); }), AllocatorError::allocatorFull());
}

TEST(RotatingAllocatorTest, LongestFreeSlotFirst) {
  auto allocator = UInt32::rotatingAllocator(0, 3);
  EXPECT_EQ(allocator->allocate(), 0u);
  EXPECT_EQ(allocator->allocate(), 1u);
  EXPECT_EQ(allocator->allocate(), 2u);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->allocate(); }), AllocatorError::allocatorFull());
  // The release order decides: 1 went back before 0, so 1 comes out first, where a lowest-first
  // allocator would give 0.
  allocator->release(1);
  allocator->release(0);
  EXPECT_EQ(allocator->allocate(), 1u);
  EXPECT_EQ(allocator->allocate(), 0u);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->reserve(2); }), AllocatorError::alreadyAllocated("2"));
  allocator->release(2);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->release(2); }), AllocatorError::notAllocated("2"));
  allocator->reserve(2);
  EXPECT_FALSE(allocator->disableAllocator());

  // The free list starts as 10, 11, 12, 13; removing 12 must join 11 to 13 and keep the rest in
  // order.
  auto fresh = UInt32::rotatingAllocator(10, 4);
  fresh->reserve(12);  // taken from the middle of the free list
  EXPECT_EQ(fresh->allocate(), 10u);
  EXPECT_EQ(fresh->allocate(), 11u);
  EXPECT_EQ(fresh->allocate(), 13u);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { fresh->allocate(); }), AllocatorError::allocatorFull());
}

// The free list as a model: a random mix of operations must hand out and
// refuse exactly what an explicit ordered list of free indices would.
TEST(RotatingAllocatorTest, MatchesAnExplicitFreeList) {
  // The fixed seed repeats the same operations on every run, so a mismatch can be reproduced.
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t size = 1 + random() % 12;
    auto allocator = UInt32::rotatingAllocator(100, size);
    // The front of the model is the address free longest. Allocation takes the front, reserve
    // removes from anywhere, release adds at the back.
    std::deque<std::uint32_t> model;
    for (std::uint32_t i = 0; i < size; ++i) model.push_back(100 + i);
    for (int step = 0; step < 200; ++step) {
      const std::uint32_t address = 100 + random() % (size + 1);  // sometimes one past the range
      // The iterator serves the reserve and release cases; a step changes the model at most once,
      // so it is not used after it becomes invalid.
      auto inModel = std::find(model.begin(), model.end(), address);
      switch (random() % 3) {
        case 0:
          if (model.empty()) {
            EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->allocate(); }),
                      AllocatorError::allocatorFull());
          } else {
            EXPECT_EQ(allocator->allocate(), model.front());
            model.pop_front();
          }
          break;
        case 1:
          // The range check comes first, because an address outside the range is missing from the
          // model too and would otherwise be expected as already allocated.
          if (address >= 100 + size) {
            EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->reserve(address); }),
                      AllocatorError::invalidAddress(std::to_string(address)));
          } else if (inModel == model.end()) {
            EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->reserve(address); }),
                      AllocatorError::alreadyAllocated(std::to_string(address)));
          } else {
            allocator->reserve(address);
            model.erase(inModel);
          }
          break;
        // Here the model is read the other way round: an address found in it is free, so releasing
        // it must fail.
        default:
          if (address >= 100 + size) {
            EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->release(address); }),
                      AllocatorError::invalidAddress(std::to_string(address)));
          } else if (inModel != model.end()) {
            EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->release(address); }),
                      AllocatorError::notAllocated(std::to_string(address)));
          } else {
            allocator->release(address);
            model.push_back(address);
          }
      }
    }
  }
}

TEST(AllocatorFactoryTest, RangesAndConversions) {
  // One address starting at the maximum still fits; a second would be 4294967296, beyond 32 bits.
  auto top = UInt32::rotatingAllocator(4294967295u, 1);
  EXPECT_EQ(top->allocate(), 4294967295u);
  EXPECT_EQ(thrownBy<AllocatorError>([] { UInt32::rotatingAllocator(4294967295u, 2); }),
            AllocatorError::rangeExceeded());
  // The whole 32-bit range is accepted and costs nothing until used.
  auto whole = UInt32::rotatingAllocator(0, 4294967295u);
  EXPECT_EQ(whole->allocate(), 0u);

  // The range is 10 to 14, so 9 and 15 are the nearest addresses outside and 14 is the last
  // inside.
  auto ten = UInt32::allocator(10, 5);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { ten->reserve(15); }), AllocatorError::invalidAddress("15"));
  EXPECT_EQ(thrownBy<AllocatorError>([&] { ten->reserve(9); }), AllocatorError::invalidAddress("9"));
  EXPECT_EQ(thrownBy<AllocatorError>([&] { ten->release(15); }), AllocatorError::invalidAddress("15"));
  EXPECT_NO_THROW(ten->reserve(14));
  auto rotatingTen = UInt32::rotatingAllocator(10, 5);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { rotatingTen->reserve(15); }),
            AllocatorError::invalidAddress("15"));
  EXPECT_NO_THROW(rotatingTen->reserve(14));

  // 65536 addresses from 0 end exactly at 65535, while the same number from 1 would end at 65536.
  EXPECT_NO_THROW(UInt16::allocator(0, 65536));
  EXPECT_EQ(thrownBy<AllocatorError>([] { UInt16::allocator(1, 65536); }), AllocatorError::rangeExceeded());
  EXPECT_EQ(UInt16::allocator(65535, 1)->allocate(), 65535);
  EXPECT_NO_THROW(UInt32::allocator(4294967295u, 1));
  EXPECT_EQ(thrownBy<AllocatorError>([] { UInt32::allocator(4294967295u, 2); }),
            AllocatorError::rangeExceeded());
  // An integer allocator of size 0 can be made and is full at once, whereas the IPv4 factory below
  // refuses size 0 with rangeExceeded.
  auto empty = UInt32::allocator(5, 0);
  EXPECT_EQ(thrownBy<AllocatorError>([&] { empty->allocate(); }), AllocatorError::allocatorFull());

  EXPECT_EQ(thrownBy<AllocatorError>([] { IPv4Address::allocator(0, 0); }), AllocatorError::rangeExceeded());
  EXPECT_EQ(thrownBy<AllocatorError>([] { IPv4Address::allocator(0xFFFFFFFFu, 2); }),
            AllocatorError::rangeExceeded());
  auto addresses = IPv4Address::allocator(IPv4Address("192.168.64.2").value, 2);
  EXPECT_EQ(addresses->allocate(), IPv4Address("192.168.64.2"));
  EXPECT_EQ(thrownBy<AllocatorError>([&] { addresses->reserve(IPv4Address("192.168.64.2")); }),
            AllocatorError::alreadyAllocated("192.168.64.2"));
  EXPECT_EQ(thrownBy<AllocatorError>([&] { addresses->reserve(IPv4Address("192.168.64.4")); }),
            AllocatorError::invalidAddress("192.168.64.4"));
}

TEST(AllocatorFactoryTest, BlockDeviceLetters) {
  auto letters = Character::blockDeviceTagAllocator();
  EXPECT_EQ(letters->allocate(), 'a');
  EXPECT_EQ(letters->allocate(), 'b');
  for (char bad : {'A', '1'}) {
    auto error = thrownBy<AllocatorError>([&] { letters->reserve(bad); });
    EXPECT_EQ(error.description(), std::string("cannot create index using address ") + bad);
  }
  // With a, b and z gone, 23 of the 26 letters remain. 23 distinct values between c and y can only
  // be that whole run, so the three checks settle the contents.
  letters->reserve('z');
  std::set<char> rest;
  for (int i = 0; i < 23; ++i) rest.insert(letters->allocate());
  EXPECT_EQ(rest.size(), 23u);
  EXPECT_EQ(*rest.begin(), 'c');
  EXPECT_EQ(*rest.rbegin(), 'y');
  EXPECT_EQ(thrownBy<AllocatorError>([&] { letters->allocate(); }), AllocatorError::allocatorFull());
}

TEST(AllocatorDisableTest, OnlyWhenEmptyAndForGood) {
  auto indexed = UInt32::allocator(0, 2);
  auto rotating = UInt32::rotatingAllocator(0, 2);
  // Both pointers must have one static type for the braced list to compile, so the same steps run
  // on either policy through a common interface.
  for (auto* allocator : {indexed.get(), rotating.get()}) {
    auto address = allocator->allocate();
    // A refused disable leaves the allocator in use: the address can still be released, after
    // which the second attempt succeeds.
    EXPECT_FALSE(allocator->disableAllocator());
    allocator->release(address);
    EXPECT_TRUE(allocator->disableAllocator());
    auto error = thrownBy<AllocatorError>([&] { allocator->allocate(); });
    EXPECT_EQ(error, AllocatorError::allocatorDisabled());
    EXPECT_EQ(error.description(), "the allocator is shutting down");
    EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->reserve(1); }), AllocatorError::allocatorDisabled());
    EXPECT_EQ(thrownBy<AllocatorError>([&] { allocator->release(1); }),
              AllocatorError::notAllocated("1"));  // release still runs
  }
}

TEST(AllocatorConversionTest, FailedIndexConversionChangesNothing) {
  // The index-to-address function refuses 0, so allocate fails on the first slot. That slot must
  // not stay taken: reserve, given address 0, still gets it, and the next allocate moves on to 1.
  IndexedAddressAllocator<std::uint32_t> indexed(
      2, [](const std::uint32_t& a) { return std::optional<std::int64_t>(a); },
      [](std::int64_t i) { return i == 0 ? std::nullopt : std::optional<std::uint32_t>(i); });
  EXPECT_EQ(thrownBy<AllocatorError>([&] { indexed.allocate(); }), AllocatorError::invalidIndex(0));
  indexed.reserve(0);  // slot 0 is still free
  EXPECT_EQ(indexed.allocate(), 1u);

  RotatingAddressAllocator rotating(
      2, [](std::uint32_t a) { return std::optional<std::uint32_t>(a); },
      [](std::uint32_t i) { return i == 0 ? std::nullopt : std::optional<std::uint32_t>(i); });
  EXPECT_EQ(thrownBy<AllocatorError>([&] { rotating.allocate(); }), AllocatorError::invalidIndex(0));
  rotating.reserve(0);
  EXPECT_EQ(rotating.allocate(), 1u);
}

TEST(AllocatorConcurrencyTest, ThreadsNeverShareAnAddress) {
  // 4 threads times 1000 calls use up exactly the 4000 addresses, so no allocate should meet a
  // full allocator.
  auto allocator = UInt32::rotatingAllocator(1000, 4000);
  std::vector<std::vector<std::uint32_t>> handedOut(4);
  {
    // Leaving this block joins the jthreads, which makes it valid to read handedOut below. The
    // outer vector is not resized, so the references held by the threads stay good.
    std::vector<std::jthread> threads;
    for (auto& mine : handedOut)
      threads.emplace_back([&allocator, &mine] {
        for (int i = 0; i < 1000; ++i) mine.push_back(allocator->allocate());
      });
  }
  std::set<std::uint32_t> all;
  for (const auto& mine : handedOut) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 1000u);
  EXPECT_EQ(*all.rbegin(), 4999u);
}

}  // namespace
