/*
 * Checks how XPCMessage stores, shares and returns values in its XPC dictionary, without a running
 * service. Most cases build a message from a route name, write through a setter and read back
 * through the typed getters, dropping to the raw dictionary where the stored XPC type or a missing
 * key matters. The error cases follow a VantrelError into its JSON payload and, separately, from a
 * payload back to a thrown error. The descriptor cases follow ownership: a setter empties the
 * caller's handle, and readers receive duplicates.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "ContainerXPC/XPCMessage.h"
#include "TestSupport.h"
#include "xpc/xpc.h"

using namespace ContainerXPC;
using namespace xpc;

namespace {

std::string errorPayload(const XPCMessage& message) {
  auto bytes = message.data(XPCMessage::errorKey);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

// Returns a copy, so the error outlives the handler. If error() returns normally, the
// runtime_error escapes and fails the calling test instead of handing back a made-up value.
VantrelError thrownBy(const XPCMessage& message) {
  try {
    message.error();
  } catch (const VantrelError& error) {
    return error;
  }
  throw std::runtime_error("nothing thrown");
}

// Counts the entries of /proc/self/fd, which exists on Linux. The descriptor that the iterator
// opens to read the directory is counted too, so the result is meaningful as a comparison between
// two calls, not as an absolute number.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(XPCMessage, NewRequestHoldsOnlyTheRoute) {
  XPCMessage message("containerCreate");
  EXPECT_EQ(xpc_dictionary_get_count(message.underlying()), 1u);
  EXPECT_STREQ(xpc_dictionary_get_string(message.underlying(), "com.veduv.container.xpc.route"),
               "containerCreate");
  EXPECT_FALSE(message.isErrorType());
}

TEST(XPCMessage, AbsentAndMistypedValuesReadAsDefaults) {
  XPCMessage message("r");
  message.set("text", "value");
  // "absent" covers a missing key and "text" a key holding a string, the wrong type for the
  // getters in the loop. string() is checked outside because it would succeed for "text".
  for (const char* key : {"absent", "text"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(message.boolean(key));
    EXPECT_EQ(message.uint64(key), 0u);
    EXPECT_EQ(message.int64(key), 0);
    EXPECT_EQ(message.date(key).unixSeconds(), 0.0);
    EXPECT_FALSE(message.data(key));
    EXPECT_FALSE(message.fileHandle(key));
  }
  EXPECT_FALSE(message.string("absent"));
  EXPECT_EQ(message.endpoint("absent"), nullptr);
}

TEST(XPCMessage, ValuesReadBackAndCopiesShareThem) {
  XPCMessage message("r");
  // The copy is made before any value is set, so finding the values through the original shows one
  // shared dictionary rather than duplicated contents.
  XPCMessage copy = message;
  copy.set("s", std::string("text"));
  copy.set("b", true);
  // UINT64_MAX does not fit in a signed 64-bit integer, so a detour through int64 would show up
  // here.
  copy.set("u", std::uint64_t{UINT64_MAX});
  copy.set("i", std::int64_t{-9});
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  copy.set("d", bytes);
  copy.set("empty", std::vector<std::uint8_t>{});
  EXPECT_EQ(message.string("s"), "text");
  EXPECT_TRUE(message.boolean("b"));
  EXPECT_EQ(message.uint64("u"), UINT64_MAX);
  EXPECT_EQ(message.int64("i"), -9);
  EXPECT_EQ(message.data("d"), bytes);
  // An empty vector must come back as a present value of zero bytes; an empty optional would
  // compare unequal.
  EXPECT_EQ(message.data("empty"), std::vector<std::uint8_t>{});
  auto view = message.dataNoCopy("d");
  ASSERT_TRUE(view);
  EXPECT_EQ(std::vector<std::uint8_t>(view->begin(), view->end()), bytes);
  EXPECT_TRUE(message == copy);
  EXPECT_FALSE(message == XPCMessage("r"));
}

// Encoded records go into a message as they are: a large text's own buffer
// becomes the data value, and every size reads back as data, not as a string.
TEST(XPCMessage, TextTakenOverIsDataWithoutACopy) {
  // Size 0 must still yield a present view. Five characters usually sit inside the std::string
  // object itself, so their address cannot survive the move; the address is therefore compared for
  // 100,000 characters alone.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{100'000}}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    // A different last byte (size 5 gives "xxxxy") exposes truncated or shifted contents. back()
    // on an empty string is undefined, hence the guard.
    if (size > 0) text.back() = 'y';
    // Both the expected text and the buffer address have to be taken before the move gives the
    // string away.
    const std::string expected = text;
    const char* buffer = text.data();
    XPCMessage message("r");
    message.setData("json", std::move(text));
    EXPECT_FALSE(message.string("json"));
    auto view = message.dataNoCopy("json");
    ASSERT_TRUE(view);
    EXPECT_EQ(std::string(view->begin(), view->end()), expected);
    if (size == 100'000) EXPECT_EQ(reinterpret_cast<const char*>(view->data()), buffer);
  }
}

TEST(XPCMessage, DatesKeepMicrosecondPrecision) {
  XPCMessage message("r");
  // A double near 1.77e9 moves in steps of about 2.4e-7, so the last decimals are lost before XPC
  // is involved. The 1e-6 tolerance allows about four such steps.
  const auto date = JSONCoding::Date::fromUnixSeconds(1'765'432'109.123456789);
  message.set("when", date);
  EXPECT_NEAR(message.date("when").unixSeconds(), date.unixSeconds(), 1e-6);
  // Out of the range of nanoseconds in 64 bits: refused, the key stays empty.
  message.set("when", JSONCoding::Date::fromUnixSeconds(1e11));
  // 1e11 seconds is 1e20 nanoseconds, above the signed 64-bit limit of about 9.2e18. The key held
  // a valid date until then, so null shows that a refused date also removes the earlier value.
  EXPECT_EQ(xpc_dictionary_get_value(message.underlying(), "when"), nullptr);
}

TEST(XPCMessage, RefusedDateIsLoggedToStandardError) {
  testsupport::CapturedStandardStreams captured;
  XPCMessage message("r");
  message.set("when", JSONCoding::Date::fromUnixSeconds(1e11));
  EXPECT_EQ(captured.output(), "");
  EXPECT_NE(captured.error().find("date for key when is outside the range an XPC date can hold; not stored"),
            std::string::npos)
      << captured.error();
}

TEST(XPCMessage, StoredErrorIsCompactJSON) {
  XPCMessage plain("r");
  plain.set(VantrelError(VantrelError::Code::notFound, "no such container \"web\""));
  EXPECT_EQ(errorPayload(plain), R"({"code":"notFound","message":"no such container \"web\""})");

  XPCMessage withCause("r");
  withCause.set(VantrelError(VantrelError::Code::internalError, "cannot start",
                             VantrelError(VantrelError::Code::timeout, "agent")));
  // The cause is flattened into the message text as its code and quoted message, so the payload
  // keeps just two fields. The x delimiter is needed because the text contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(errorPayload(withCause),
            R"x({"code":"internalError","message":"cannot start (cause: \"timeout: \"agent\"\")"})x");
}

TEST(XPCMessage, ErrorRebuildsThePayload) {
  XPCMessage none("r");
  EXPECT_NO_THROW(none.error());

  struct Case {
    const char* payload;
    VantrelError::Code code;
    const char* message;
  };
  // Field order and extra fields do not matter, and an unfamiliar code becomes unknown while its
  // message is kept. A missing message or a code that is not a string makes the whole payload
  // malformed, reported as internalError.
  const Case cases[] = {
      {R"({"code":"notFound","message":"gone"})", VantrelError::Code::notFound, "gone"},
      {R"({"message":"m","code":"exists","extra":1})", VantrelError::Code::exists, "m"},
      {R"({"code":"fromANewerPeer","message":"m"})", VantrelError::Code::unknown, "m"},
      {"not json", VantrelError::Code::internalError, "received a malformed error payload from the XPC peer"},
      {R"({"code":"notFound"})", VantrelError::Code::internalError,
       "received a malformed error payload from the XPC peer"},
      {R"({"code":4,"message":"m"})", VantrelError::Code::internalError,
       "received a malformed error payload from the XPC peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    XPCMessage reply("r");
    reply.set(XPCMessage::errorKey,
              std::span(reinterpret_cast<const std::uint8_t*>(c.payload), std::strlen(c.payload)));
    VantrelError error = thrownBy(reply);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(error.cause);
  }
}

TEST(XPCMessage, ErrorObjectsAreRecognised) {
  XPCMessage message(XPC_ERROR_CONNECTION_INTERRUPTED());
  EXPECT_TRUE(message.isErrorType());
  EXPECT_EQ(message.errorKeyDescription(), "Connection interrupted");
  // error() stays quiet for a connection error object, so callers must test isErrorType() as well.
  EXPECT_NO_THROW(message.error());
  EXPECT_FALSE(XPCMessage("r").errorKeyDescription());
}

TEST(XPCMessage, ReplyNeedsAReceivedRequest) {
  try {
    // This message was built locally and never received, so there is no request to answer.
    XPCMessage("r").reply();
    FAIL() << "no error";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidState);
  }
}

TEST(XPCMessage, MessageTakesTheDescriptorAndReadersGetDuplicates) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "f", "x");
  VantrelOS::FileHandle handle(::open((directory / "f").c_str(), O_RDONLY | O_CLOEXEC), true);
  // The number and the fstat result must be taken before set(), after which the handle reports -1.
  const int original = handle.fileDescriptor();
  struct stat expected {};
  ASSERT_EQ(::fstat(original, &expected), 0);

  XPCMessage message("r");
  message.set("fd", handle);
  EXPECT_EQ(handle.fileDescriptor(), -1);

  auto first = message.fileHandle("fd");
  auto second = message.fileHandle("fd");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->fileDescriptor(), second->fileDescriptor());
  struct stat actual {};
  ASSERT_EQ(::fstat(first->fileDescriptor(), &actual), 0);
  // Different descriptor numbers with the same inode show that the readers' duplicates refer to
  // the original file.
  EXPECT_EQ(actual.st_ino, expected.st_ino);
}

TEST(XPCMessage, FileHandlesReadsTheFirstTwo) {
  auto handles = [](int count) {
    std::vector<VantrelOS::FileHandle> list;
    for (int i = 0; i < count; ++i) list.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC), true);
    return list;
  };
  XPCMessage message("r");
  message.set("three", handles(3));
  message.set("one", handles(1));
  auto pair = message.fileHandles("three");
  ASSERT_TRUE(pair);
  EXPECT_GE((*pair)[0].fileDescriptor(), 0);
  EXPECT_GE((*pair)[1].fileDescriptor(), 0);
  // A list of one gives no result at all rather than a partly filled pair.
  EXPECT_FALSE(message.fileHandles("one"));
  EXPECT_FALSE(message.fileHandles("absent"));
}

TEST(XPCMessage, FileHandlesClosesTheFirstDuplicateWhenTheSecondFails) {
  XPCMessage message("r");
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The descriptor at index 0 can be duplicated and the string at index 1 cannot, which forces the
  // failure halfway. xpc_fd_create duplicates fd, so the local one can be closed at once.
  xpc_object_t elements[] = {xpc_fd_create(fd), xpc_string_create("not a descriptor")};
  ::close(fd);
  message.set("pair", xpc_array_create(elements, 2));
  // Counted after the message has taken the array, so the descriptor it holds is in both counts
  // and a difference would be a leaked duplicate.
  const auto before = openDescriptorCount();
  EXPECT_FALSE(message.fileHandles("pair"));
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(XPCMessage, HandleListSetterStopsAtAHandleThatCannotBeWrapped) {
  VantrelOS::FileHandle good(::open("/dev/null", O_RDONLY | O_CLOEXEC), true);
  VantrelOS::FileHandle closed(::open("/dev/null", O_RDONLY | O_CLOEXEC), true);
  closed.close();
  XPCMessage message("r");
  try {
    // The vector holds copies, yet good reads -1 afterwards, so copies of a handle share its
    // state. Handles ahead of the failing one are already consumed when the error is thrown; the
    // caller does not get them back.
    message.set("fds", std::vector<VantrelOS::FileHandle>{good, closed});
    FAIL() << "no error";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::internalError);
    EXPECT_EQ(error.message, "failed to create xpc fd for -1");
  }
  EXPECT_EQ(good.fileDescriptor(), -1);
  EXPECT_EQ(message.endpoint("fds"), nullptr);
}

TEST(XPCMessage, IntegersOfEveryWidthKeepTheirSignedness) {
  XPCMessage message("r");
  message.set("int", 7);
  message.set("negative", std::int32_t{-3});
  message.set("port", std::uint32_t{8088});
  message.set("columns", std::uint16_t{120});
  // bool is an integral type in C++, so it could easily be stored as a number; the type check
  // below pins it to an XPC boolean.
  message.set("flag", true);
  EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(message.underlying(), "int")), XPC_TYPE_INT64);
  EXPECT_EQ(message.integer("int"), 7);
  EXPECT_EQ(message.int64("negative"), -3);
  EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(message.underlying(), "port")), XPC_TYPE_UINT64);
  EXPECT_EQ(message.uint64("port"), 8088u);
  EXPECT_EQ(message.uint64("columns"), 120u);
  EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(message.underlying(), "flag")), XPC_TYPE_BOOL);
}

TEST(XPCMessage, EndpointReadsOnlyAnEndpoint) {
  // A null name creates an anonymous connection, enough to make an endpoint without a registered
  // service.
  auto listener = xpc_connection_create(nullptr, nullptr);
  XPCMessage message("r");
  message.set("endpoint", xpc_endpoint_create(listener));
  message.set("text", "not an endpoint");
  message.set("pair", xpc_array_create_empty());
  EXPECT_NE(message.endpoint("endpoint"), nullptr);
  EXPECT_EQ(xpc_get_type(message.endpoint("endpoint")), XPC_TYPE_ENDPOINT);
  EXPECT_EQ(message.endpoint("text"), nullptr);
  EXPECT_EQ(message.endpoint("pair"), nullptr);
  xpc_connection_cancel(listener);
}

}  // namespace
