/*
 * Checks how messages become frames of bytes and how a reader takes them apart again. Some tests
 * encode a message, flatten the frame into plain bytes and feed these to a FrameReader; others
 * build frames by hand, to say things the encoder would not. A reader is driven in a fixed order:
 * descriptors are added first, bytes follow through feed, and next then gives a frame, gives
 * nothing or throws FrameError. No socket is involved, so where a read ends is up to the test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "xpc/Connection.h"
#include "xpc/Wire.h"

using namespace xpc;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the frame's pieces into one run of bytes, starting at offset 0. At most 256 pieces are
// asked for; a frame of more would come out short, which the size check in the round-trip test
// would show.
Bytes flatten(const OutgoingFrame& frame) {
  Bytes bytes;
  iovec pieces[256];
  std::size_t count = frame.iovecs(0, pieces, 256);
  for (std::size_t i = 0; i < count; ++i) {
    const auto* p = static_cast<const std::uint8_t*>(pieces[i].iov_base);
    bytes.insert(bytes.end(), p, p + pieces[i].iov_len);
  }
  return bytes;
}

// Stands in for one read from a socket. The bytes count as received only after commit, so the copy
// has to lie between prepare and commit.
void feed(FrameReader& reader, const std::uint8_t* bytes, std::size_t length) {
  auto space = reader.prepare(length);
  std::memcpy(space.data(), bytes, length);
  reader.commit(length);
}

// Lowest byte first: 258 becomes 2, 1, 0, 0.
void putU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A frame built by hand: header fields and a body as given.
Bytes rawFrame(std::uint8_t kind, std::uint32_t descriptors, const Bytes& body,
               std::uint32_t lengthDelta = 0) {
  // The length field does not count its own four bytes. The header written here has 4 + 1 + 8 + 4
  // = 17, so a five-byte body gives 13 + 5 = 18. lengthDelta is added unsigned and may wrap: -10
  // with an empty body gives 3.
  Bytes frame;
  putU32(frame, static_cast<std::uint32_t>(kFrameHeaderSize - 4 + body.size()) + lengthDelta);
  frame.push_back(kind);
  for (int i = 0; i < 8; ++i) frame.push_back(0);
  putU32(frame, descriptors);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Holds negative numbers, the largest uint64, empty and large data, and a dictionary inside an
// array. With a negative fd the descriptor is left out, and the frame can be read without handing
// one over.
xpc_object_t sampleMessage(int fd) {
  auto message = xpc_dictionary_create_empty();
  xpc_dictionary_set_string(message, "string", "hello");
  xpc_dictionary_set_bool(message, "bool", true);
  xpc_dictionary_set_int64(message, "int64", -42);
  xpc_dictionary_set_uint64(message, "uint64", UINT64_MAX);
  xpc_dictionary_set_date(message, "date", -1);
  xpc_dictionary_set_data(message, "empty", nullptr, 0);
  Bytes large(100 * 1024);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i);
  xpc_dictionary_set_data(message, "large", large.data(), large.size());
  auto nested = xpc_dictionary_create_empty();
  xpc_dictionary_set_string(nested, "inner", "value");
  xpc_object_t elements[] = {xpc_int64_create(1), nested};
  xpc_dictionary_set_value(message, "array", xpc_array_create(elements, 2));
  if (fd >= 0) xpc_dictionary_set_value(message, "fd", xpc_fd_create(fd));
  return message;
}

TEST(XPCFrames, RoundTripInAnyChunking) {
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 30}) {
    SCOPED_TRACE(chunk);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    auto message = sampleMessage(pipe[1]);
    auto frame = encodeFrame(FrameKind::request, 0, message);
    frame.setRequestId(99);
    Bytes bytes = flatten(frame);
    ASSERT_EQ(bytes.size(), frame.size());
    ASSERT_EQ(frame.descriptors().size(), 1u);

    FrameReader reader;
    reader.addDescriptor(VantrelOS::UniqueDescriptor(::dup(frame.descriptors()[0])));
    std::optional<Frame> decoded;
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
      // The frame may come out only with its last byte. This check runs before each further chunk,
      // so a frame handed out early fails here; the chunk of 1 << 30 is cut to the frame's size
      // and goes in at once.
      EXPECT_FALSE(decoded);
      feed(reader, bytes.data() + offset, std::min(chunk, bytes.size() - offset));
      decoded = reader.next();
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, FrameKind::request);
    EXPECT_EQ(decoded->id, 99u);
    // Descriptors compare by identity, so compare the rest and the fd apart.
    int received = xpc_dictionary_dup_fd(decoded->body, "fd");
    ASSERT_GE(received, 0);
    ASSERT_EQ(::write(received, "z", 1), 1);
    ::close(received);
    char byte = 0;
    ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'z');
    xpc_dictionary_set_value(message, "fd", nullptr);
    xpc_dictionary_set_value(decoded->body, "fd", nullptr);
    EXPECT_TRUE(xpc_equal(message, decoded->body));
    EXPECT_FALSE(reader.next());
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
}

TEST(XPCFrames, BackToBackFramesInOneRead) {
  auto first = xpc_dictionary_create_empty();
  xpc_dictionary_set_int64(first, "n", 1);
  auto second = xpc_dictionary_create_empty();
  xpc_dictionary_set_int64(second, "n", 2);
  Bytes bytes = flatten(encodeFrame(FrameKind::message, 0, first));
  Bytes more = flatten(encodeFrame(FrameKind::reply, 5, second));
  bytes.insert(bytes.end(), more.begin(), more.end());

  FrameReader reader;
  feed(reader, bytes.data(), bytes.size());
  // The first next must leave the second frame's bytes in the reader, since nothing is fed between
  // the calls.
  auto a = reader.next();
  auto b = reader.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(xpc_dictionary_get_int64(a->body, "n"), 1);
  EXPECT_EQ(b->kind, FrameKind::reply);
  EXPECT_EQ(b->id, 5u);
  EXPECT_EQ(xpc_dictionary_get_int64(b->body, "n"), 2);
  EXPECT_FALSE(reader.next());
}

TEST(XPCFrames, RefusesWhatCannotTravel) {
  for (const xpc_object_t& value :
       std::vector<xpc_object_t>{XPC_ERROR_CONNECTION_INVALID(), xpc_connection_create(nullptr, nullptr)}) {
    auto message = xpc_dictionary_create_empty();
    xpc_dictionary_set_value(message, "bad", value);
    // The refusal comes while encoding, before there is a frame to send. An error object and a
    // connection are refused as values, and below a string is refused as the body.
    EXPECT_THROW(encodeFrame(FrameKind::message, 0, message), std::invalid_argument);
  }
  EXPECT_THROW(encodeFrame(FrameKind::message, 0, xpc_string_create("not a dictionary")),
               std::invalid_argument);
}

TEST(XPCFrames, MalformedFramesAreErrors) {
  const Bytes emptyDictionary = {9, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes frame;
  };
  Bytes deep;
  // Runs from 0 to kMaxNestingDepth + 1 inclusive, which makes kMaxNestingDepth + 2 arrays of one
  // element, each inside the one before.
  for (std::size_t i = 0; i <= kMaxNestingDepth + 1; ++i) deep.insert(deep.end(), {8, 1, 0, 0, 0});
  deep.push_back(0);
  // A dictionary body is the byte 9, a count, then for each entry a key length, the key and a
  // tagged value; counts and lengths are four bytes, lowest first. In "string beyond the frame", 9
  // 1 0 0 0 announces one entry, 1 0 0 0 'k' is its key, and 5 200 0 0 0 claims 200 bytes where
  // one is left. The first case feeds four bytes only, so the length has to be refused before the
  // rest of the header comes.
  const Case cases[] = {
      {"length over the limit",
       [] {
         Bytes b;
         putU32(b, static_cast<std::uint32_t>(kMaxFrameSize + 1));
         return b;
       }()},
      {"length shorter than the header", rawFrame(1, 0, {}, static_cast<std::uint32_t>(-10))},
      {"unknown kind", rawFrame(7, 0, emptyDictionary)},
      {"body not a dictionary", rawFrame(1, 0, {2, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"unknown tag", rawFrame(1, 0, {9, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 99})},
      {"count beyond the frame", rawFrame(1, 0, {9, 255, 255, 255, 0})},
      {"string beyond the frame", rawFrame(1, 0, {9, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 5, 200, 0, 0, 0, 'x'})},
      {"NUL inside a string", rawFrame(1, 0, {9, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 5, 2, 0, 0, 0, 'x', 0})},
      {"bad boolean", rawFrame(1, 0, {9, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 1, 2})},
      {"descriptor index out of range", rawFrame(1, 0, {9, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 7, 0, 0, 0, 0})},
      {"descriptors that never came", rawFrame(1, 3, emptyDictionary)},
      {"trailing bytes", rawFrame(1, 0, {9, 0, 0, 0, 0, 0})},
      {"nested too deeply", rawFrame(1, 0,
                                     [&] {
                                       Bytes b = {9, 1, 0, 0, 0, 1, 0, 0, 0, 'k'};
                                       b.insert(b.end(), deep.begin(), deep.end());
                                       return b;
                                     }())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    feed(reader, c.frame.data(), c.frame.size());
    EXPECT_THROW(reader.next(), FrameError);
  }
}

// A frame's descriptors come with its first bytes. Any others a peer sends
// are refused, as soon as the frame they came with shows they are too many.
TEST(XPCFrames, DescriptorsNoFrameDeclaresAreRefused) {
  const Bytes emptyDictionary = {9, 0, 0, 0, 0};
  auto devNull = [] { return VantrelOS::UniqueDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t descriptors;
  };
  const Bytes declaresOne = rawFrame(1, 1, emptyDictionary);
  // The last two cases stop short of a whole frame. With the header in, its count of one is known
  // and two descriptors are already too many; with two bytes not even the length is complete, so
  // only the general limit can decide.
  const Case cases[] = {
      {"a frame that declares none", rawFrame(1, 0, emptyDictionary), 1},
      {"more than the frame declares", declaresOne, 2},
      {"more than declared, before the body arrives",
       Bytes(declaresOne.begin(), declaresOne.begin() + static_cast<long>(kFrameHeaderSize)), 2},
      {"more than any frame carries, before the header arrives",
       Bytes(declaresOne.begin(), declaresOne.begin() + 2), kMaxFramesDescriptors + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    for (std::size_t i = 0; i < c.descriptors; ++i) reader.addDescriptor(devNull());
    feed(reader, c.bytes.data(), c.bytes.size());
    // Loops because a whole frame may be handed out first and the leftover descriptor be refused
    // by a later call.
    EXPECT_THROW(while (reader.next()){}, FrameError);
  }

  // Descriptors of the next frame may come in the same read as the end of
  // the one before; they wait for their frame.
  Bytes both = rawFrame(1, 0, emptyDictionary);
  both.insert(both.end(), declaresOne.begin(), declaresOne.end());
  FrameReader reader;
  reader.addDescriptor(devNull());
  // Each frame has 17 + 5 = 22 bytes, so 41 of 44 arrive: the first is complete and declares no
  // descriptor, the second lacks its last three bytes. The descriptor is held until the second
  // frame is read.
  feed(reader, both.data(), both.size() - 3);
  ASSERT_TRUE(reader.next());
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.heldDescriptors(), 1u);
  feed(reader, both.data() + both.size() - 3, 3);
  ASSERT_TRUE(reader.next());
  EXPECT_EQ(reader.heldDescriptors(), 0u);
}

// Seeded random and damaged frames: every one is read as a frame, reported as
// malformed, or waited on as incomplete; nothing crashes or loops.
TEST(XPCFrames, RandomAndTruncatedFramesNeverCrash) {
  std::mt19937 random(20261217);
  auto valid = flatten(encodeFrame(FrameKind::request, 3, sampleMessage(-1)));
  std::size_t frames = 0, errors = 0, incomplete = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes;
    switch (round % 4) {
      case 0: {  // truncated
        // The remainder is below the full size, so at least one byte is missing, and the input may
        // be empty.
        bytes.assign(valid.begin(), valid.begin() + static_cast<long>(random() % valid.size()));
        break;
      }
      case 1: {  // a few bytes flipped, mostly in the header and start of the body
        bytes = valid;
        for (int flips = 1 + random() % 4; flips > 0; --flips) {
          std::size_t at = random() % std::min<std::size_t>(bytes.size(), 200);
          bytes[at] = static_cast<std::uint8_t>(random());
        }
        break;
      }
      case 2: {  // random body under a plausible header
        Bytes body(random() % 64);
        // Values from 0 to 11 often hit the tags used above and keep counts small, so decoding
        // gets further than with full-range bytes.
        for (auto& b : body) b = static_cast<std::uint8_t>(random() % 12);
        bytes = rawFrame(static_cast<std::uint8_t>(1 + random() % 3), 0, body);
        break;
      }
      default: {  // noise
        bytes.resize(random() % 128);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        break;
      }
    }
    FrameReader reader;
    feed(reader, bytes.data(), bytes.size());
    try {
      while (reader.next()) ++frames;
      // Counts a round that ended without an error, also when whole frames used up its bytes. An
      // exception of another type is not caught and fails the test.
      ++incomplete;
    } catch (const FrameError&) {
      ++errors;
    }
  }
  // Each kind of outcome turns up, so the cases above do reach the decoder.
  EXPECT_GT(frames, 0u);
  EXPECT_GT(errors, 0u);
  EXPECT_GT(incomplete, 0u);
}

}  // namespace
