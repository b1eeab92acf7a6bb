#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "TestSupport.h"
#include "VantrelOS/UniqueDescriptor.h"

using VantrelOS::UniqueDescriptor;

namespace {

using testsupport::isOpen;

int openDevNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// Each descriptor is closed exactly once, by whichever owner holds it last;
// a moved-from or released owner closes nothing (a second close could hit a
// descriptor another thread has just been given).
TEST(UniqueDescriptor, ClosesOnceByItsLastOwner) {
  const int fd = openDevNull();
  {
    UniqueDescriptor first(fd);
    UniqueDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), fd);
    UniqueDescriptor third;
    third = std::move(second);
    EXPECT_EQ(third.get(), fd);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueDescriptor, ResetClosesTheOldAndReleaseGivesUpOwnership) {
  const int old = openDevNull();
  const int replacement = openDevNull();
  {
    UniqueDescriptor owner(old);
    owner.reset(replacement);
    EXPECT_FALSE(isOpen(old));
    EXPECT_EQ(owner.release(), replacement);
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_TRUE(isOpen(replacement));
  ::close(replacement);
}

}  // namespace
