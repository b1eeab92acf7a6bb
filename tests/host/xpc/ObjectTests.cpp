/*
 * Checks xpc objects within one process, with no connection involved: what dictionary setters
 * store and typed getters give back, how values compare, what error objects contain and who owns a
 * wrapped descriptor. Mismatches are expected to yield neutral results such as null, 0, false or
 * -1, so callers can read a message without checking its types first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "xpc/xpc.h"

using namespace xpc;

namespace {

// Each typed getter reads a value of another type like an absent one.
TEST(XPCDictionary, TypedGettersIgnoreValuesOfOtherTypes) {
  auto dictionary = xpc_dictionary_create_empty();
  xpc_dictionary_set_string(dictionary, "string", "text");
  xpc_dictionary_set_bool(dictionary, "bool", true);
  xpc_dictionary_set_int64(dictionary, "int64", -5);
  xpc_dictionary_set_uint64(dictionary, "uint64", 7);
  // Too large for a double to hold exactly, so the comparison below also shows that the date stays
  // a 64-bit integer all the way.
  xpc_dictionary_set_date(dictionary, "date", 1'700'000'000'123'456'789);
  xpc_dictionary_set_data(dictionary, "data", "abc", 3);

  EXPECT_STREQ(xpc_dictionary_get_string(dictionary, "string"), "text");
  EXPECT_TRUE(xpc_dictionary_get_bool(dictionary, "bool"));
  EXPECT_EQ(xpc_dictionary_get_int64(dictionary, "int64"), -5);
  EXPECT_EQ(xpc_dictionary_get_uint64(dictionary, "uint64"), 7u);
  EXPECT_EQ(xpc_dictionary_get_date(dictionary, "date"), 1'700'000'000'123'456'789);
  std::size_t length = 0;
  const void* bytes = xpc_dictionary_get_data(dictionary, "data", &length);
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);

  // For each key the getters of the other types are tried and the matching one is skipped. With
  // "int64", which holds -5, the uint64 getter must give 0 and no converted value; "absent" goes
  // through all six.
  for (const char* key : {"string", "bool", "int64", "uint64", "date", "data", "absent"}) {
    SCOPED_TRACE(key);
    if (std::strcmp(key, "string") != 0) {
      EXPECT_EQ(xpc_dictionary_get_string(dictionary, key), nullptr);
    }
    if (std::strcmp(key, "bool") != 0) {
      EXPECT_FALSE(xpc_dictionary_get_bool(dictionary, key));
    }
    if (std::strcmp(key, "int64") != 0) {
      EXPECT_EQ(xpc_dictionary_get_int64(dictionary, key), 0);
    }
    if (std::strcmp(key, "uint64") != 0) {
      EXPECT_EQ(xpc_dictionary_get_uint64(dictionary, key), 0u);
    }
    if (std::strcmp(key, "date") != 0) {
      EXPECT_EQ(xpc_dictionary_get_date(dictionary, key), 0);
    }
    if (std::strcmp(key, "data") != 0) {
      EXPECT_EQ(xpc_dictionary_get_data(dictionary, key, &length), nullptr);
    }
  }
}

TEST(XPCDictionary, SetterReplacesAndNullValueRemoves) {
  auto dictionary = xpc_dictionary_create_empty();
  xpc_dictionary_set_string(dictionary, "k", "one");
  // The second setter uses another type on the same key, so a count of 1 and the int64 type show
  // that the old value was replaced as a whole.
  xpc_dictionary_set_int64(dictionary, "k", 2);
  EXPECT_EQ(xpc_dictionary_get_count(dictionary), 1u);
  EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(dictionary, "k")), XPC_TYPE_INT64);
  xpc_dictionary_set_value(dictionary, "k", nullptr);
  EXPECT_EQ(xpc_dictionary_get_count(dictionary), 0u);
}

TEST(XPCDictionary, EqualityIsDeep) {
  // Builds a new tree on every call, so two results share no objects and can be equal only by
  // content. The inner number sits in a dictionary within an array, two levels below the top.
  auto make = [](std::int64_t inner) {
    auto dictionary = xpc_dictionary_create_empty();
    auto nested = xpc_dictionary_create_empty();
    xpc_dictionary_set_int64(nested, "n", inner);
    xpc_object_t elements[] = {xpc_string_create("a"), nested};
    xpc_dictionary_set_value(dictionary, "array", xpc_array_create(elements, 2));
    return dictionary;
  };
  EXPECT_TRUE(xpc_equal(make(1), make(1)));
  EXPECT_FALSE(xpc_equal(make(1), make(2)));
  // The type is part of equality: a signed 1 and an unsigned 1 differ.
  EXPECT_FALSE(xpc_equal(xpc_int64_create(1), xpc_uint64_create(1)));
}

TEST(XPCDictionary, ReplyExistsOnlyForReceivedRequests) {
  EXPECT_EQ(xpc_dictionary_create_reply(xpc_dictionary_create_empty()), nullptr);
  EXPECT_EQ(xpc_dictionary_create_reply(xpc_string_create("x")), nullptr);
}

TEST(XPCDictionary, ErrorObjectsCarryFixedDescriptions) {
  EXPECT_EQ(xpc_get_type(XPC_ERROR_CONNECTION_INVALID()), XPC_TYPE_ERROR);
  // An error object is read with the dictionary getter, although its type is XPC_TYPE_ERROR.
  EXPECT_STREQ(xpc_dictionary_get_string(XPC_ERROR_CONNECTION_INVALID(), XPC_ERROR_KEY_DESCRIPTION),
               "Connection invalid");
  EXPECT_STREQ(xpc_dictionary_get_string(XPC_ERROR_CONNECTION_INTERRUPTED(), XPC_ERROR_KEY_DESCRIPTION),
               "Connection interrupted");
}

TEST(XPCDescriptor, WrapsADuplicateAndHandsOutFreshDuplicates) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  auto object = xpc_fd_create(pipe[1]);
  ASSERT_NE(object, nullptr);
  ::close(pipe[1]);  // the object keeps its own copy

  int first = xpc_fd_dup(object);
  int second = xpc_fd_dup(object);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  // The original write end is closed by now, so the byte can reach the pipe only through the
  // object's own duplicate. It has to be written before the read below, which would otherwise
  // block while the object keeps a write end open.
  ASSERT_EQ(::write(first, "x", 1), 1);
  ::close(first);
  ::close(second);
  char byte = 0;
  ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(pipe[0]);

  // Failures come back as values: null for an invalid descriptor, -1 for an object of another type
  // or an index past the end of an array.
  EXPECT_EQ(xpc_fd_create(-1), nullptr);
  EXPECT_EQ(xpc_fd_dup(xpc_string_create("not a descriptor")), -1);
  EXPECT_EQ(xpc_array_dup_fd(xpc_array_create_empty(), 0), -1);
}

}  // namespace
