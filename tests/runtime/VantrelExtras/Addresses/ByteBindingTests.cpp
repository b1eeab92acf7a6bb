/*
 * Tests copying integers, buffers and records into and out of byte buffers at an offset. A copy
 * that fits returns the offset just after it, which the next copy can take as its start; one that
 * does not fit returns an empty optional and leaves the target as it was. Records chain field
 * copies in the same way, but report a failure as a BindError naming the record and the field.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "VantrelExtras/ByteBinding.h"

using namespace VantrelExtras;

namespace {

TEST(ByteBindingTest, ValuesFitOrChangeNothing) {
  struct Row {
    std::size_t length;
    std::ptrdiff_t offset;
    std::optional<std::size_t> size;
    bool fits;
  };
  // A 32-bit value into buffers of various lengths.
  const std::vector<Row> rows = {
      {16, 12, std::nullopt, true},
      {16, 13, std::nullopt, false},
      {16, 0, std::nullopt, true},
      {4, 0, std::nullopt, true},
      {3, 0, std::nullopt, false},
      {0, 0, std::nullopt, false},
      {16, 16, std::nullopt, false},
      {16, -1, std::nullopt, false},
      {16, 8, 8, true},
      {16, 8, 9, false},  // a size larger than the width widens the range that must fit
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.length << " @" << r.offset);
    // The fill value does not occur in 0x01020304, so even a partial write would show.
    Bytes bytes(r.length, 0xEE);
    auto next = copyIn<std::uint32_t>(bytes, 0x01020304u, r.offset, r.size);
    EXPECT_EQ(next.has_value(), r.fits);
    if (r.fits) {
      EXPECT_EQ(*next, r.offset + 4);  // the width, whatever size said
      auto read = copyOut<std::uint32_t>(bytes, r.offset, r.size);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->second, 0x01020304u);
      EXPECT_EQ(read->first, r.offset + 4);
    } else {
      EXPECT_EQ(bytes, Bytes(r.length, 0xEE));
      EXPECT_FALSE((copyOut<std::uint32_t>(bytes, r.offset, r.size)));
    }
  }
}

TEST(ByteBindingTest, HostByteOrderAndWidths) {
  // 1 + 2 + 4 + 8 bytes fill the buffer exactly. The expected text has the low byte first, 0x0102
  // as 0201, so it holds on a little-endian host.
  Bytes bytes(15, 0);
  auto at = copyIn<std::uint8_t>(bytes, 0xAB, 0);
  at = copyIn<std::uint16_t>(bytes, 0x0102, *at);
  at = copyIn<std::int32_t>(bytes, -2, *at);
  at = copyIn<std::uint64_t>(bytes, 0x1122334455667788ull, *at);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 15);
  EXPECT_EQ(hexEncodedString(bytes), "ab0201feffffff8877665544332211");
  auto last = copyOut<std::uint16_t>(bytes, 13);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second, 0x1122);
  EXPECT_FALSE(copyOut<std::uint16_t>(bytes, 14));

  // The view starts at an odd offset, and set writes through to the buffer, again low byte first.
  auto view = VantrelExtras::bind<std::uint16_t>(bytes, 1);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->get(), 0x0102);
  view->set(0xBEEF);
  EXPECT_EQ(bytes[1], 0xEF);
  EXPECT_EQ(bytes[2], 0xBE);
  EXPECT_FALSE(VantrelExtras::bind<std::uint64_t>(bytes, 8));
}

TEST(ByteBindingTest, BufferCopies) {
  Bytes bytes{1, 2, 3};
  // An empty copy at the very end is in range: 3 + 0 is still 3.
  EXPECT_EQ(copyIn(bytes, Bytes{}, 3), 3);
  EXPECT_EQ(copyIn(bytes, Bytes{9, 8}, 1), 3);
  EXPECT_EQ(bytes, (Bytes{1, 9, 8}));
  EXPECT_FALSE(copyIn(bytes, Bytes{7, 7}, 2));
  EXPECT_EQ(bytes, (Bytes{1, 9, 8}));

  Bytes four{5, 5, 5, 5};
  EXPECT_FALSE(copyOut(bytes, four, 0));
  EXPECT_EQ(four, (Bytes{5, 5, 5, 5}));
  Bytes two(2, 0);
  EXPECT_EQ(copyOut(bytes, two, 1), 3);
  EXPECT_EQ(two, (Bytes{9, 8}));
}

TEST(ByteBindingTest, HexText) {
  EXPECT_EQ(hexEncodedString(Bytes{0x00, 0xAB, 0x10}), "00ab10");
  EXPECT_EQ(hexEncodedString(Bytes{}), "");
  Bytes longer{1, 2, 3, 4};
  EXPECT_EQ(hexEncodedString(std::span(longer).subspan(1, 2)), "0203");
}

// A small record, to show how records name the field that did not fit.
struct Pair {
  // Two bytes plus four, the length in the buffer; sizeof(Pair) is usually 8 because of padding.
  static constexpr std::size_t size = 6;
  std::uint16_t first = 0;
  std::uint32_t second = 0;

  // Both methods must go through the fields in the same order, since second starts where first
  // ended.
  std::ptrdiff_t appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const {
    return FieldWriter(bytes, offset, "Pair").write("first", first).write("second", second).offset();
  }
  std::ptrdiff_t bindBuffer(const Bytes& bytes, std::ptrdiff_t offset) {
    return FieldReader(bytes, offset, "Pair").read("first", first).read("second", second).offset();
  }
};
static_assert(Bindable<Pair>);

TEST(BindErrorTest, NamesRecordAndField) {
  EXPECT_EQ(BindError::sendMarshalFailure("RTAttribute", "IFLA_MTU").description(),
            "failed to marshal RTAttribute.IFLA_MTU");
  EXPECT_EQ(BindError::recvMarshalFailure("NetlinkMessageHeader", "pid").description(),
            "failed to unmarshal NetlinkMessageHeader.pid");

  // first takes bytes 0 and 1; second would need 2 to 5, beyond the four available.
  Bytes small(4, 0);
  try {
    Pair{1, 2}.appendBuffer(small, 0);
    ADD_FAILURE() << "wrote past the end";
  } catch (const BindError& e) {
    EXPECT_EQ(e, BindError::sendMarshalFailure("Pair", "second"));
  }
  EXPECT_EQ(small, (Bytes{1, 0, 0, 0}));  // the field that fitted stays written

  Pair read;
  try {
    read.bindBuffer(Bytes{7, 0, 1}, 0);
    ADD_FAILURE() << "read past the end";
  } catch (const BindError& e) {
    EXPECT_EQ(e, BindError::recvMarshalFailure("Pair", "second"));
  }
  EXPECT_EQ(read.first, 7);  // fields read before the failure keep their values
}

}  // namespace
