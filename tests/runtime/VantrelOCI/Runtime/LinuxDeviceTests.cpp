/*
 * Pins the JSON form of a device node and of a device cgroup rule, in both directions. Accepted
 * texts go through rewritten and are compared as strings, so the order of members and the absence
 * of unset ones count as much as the values. Refused texts must give the expected kind of error at
 * the expected member path.
 */
#include <gtest/gtest.h>

#include "RecordTesting.h"
#include "VantrelOCI/Runtime/LinuxDevice.h"

namespace {

using namespace VantrelOCI;
using recordtesting::Kind;
using recordtesting::rewritten;

TEST(LinuxDevice, MembersRoundTrip) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Values are not judged here: an empty path, the type "?" and negative numbers all read.
  // 4294967295 is 2^32 - 1, the largest uid that fits; null and unknown members vanish on writing.
  const Case cases[] = {
      {R"({"type":"c","path":"/dev/null","minor":3,"major":1})",
       R"({"path":"/dev/null","type":"c","major":1,"minor":3})"},
      {R"({"path":"/dev/null","type":"c","major":1,"minor":3,"fileMode":null,"uid":null,"gid":null,"extra":1})",
       R"({"path":"/dev/null","type":"c","major":1,"minor":3})"},
      {R"({"path":"","type":"?","major":-1,"minor":-1,"fileMode":438,"uid":4294967295,"gid":0})",
       R"({"path":"","type":"?","major":-1,"minor":-1,"fileMode":438,"uid":4294967295,"gid":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<LinuxDevice>(c.input), c.written) << c.input;
}

TEST(LinuxDevice, ReadingFailures) {
  struct Case {
    const char* input;
    Kind kind;
    const char* path;
  };
  // A number that does not fit its member is dataCorrupted (gid 4294967296 is one past the 32-bit
  // range), while a string in place of a number is typeMismatch. A required member that is null
  // gives valueNotFound, not keyNotFound.
  const Case cases[] = {
      // A FIFO needs no numbers to the standard; here they are required.
      {R"({"path":"/dev/fifo","type":"p"})", Kind::keyNotFound, "major"},
      {R"({"path":"/dev/x","type":"c","major":1})", Kind::keyNotFound, "minor"},
      {R"({"type":"c","major":1,"minor":3})", Kind::keyNotFound, "path"},
      {R"({"path":null,"type":"c","major":1,"minor":3})", Kind::valueNotFound, "path"},
      {R"({"path":"/dev/x","type":"c","major":"1","minor":3})", Kind::typeMismatch, "major"},
      {R"({"path":"/dev/x","type":"c","major":1,"minor":3,"uid":-1})", Kind::dataCorrupted, "uid"},
      {R"({"path":"/dev/x","type":"c","major":1,"minor":3,"gid":4294967296})", Kind::dataCorrupted, "gid"},
      {R"({"path":"/dev/x","type":"c","major":1,"minor":3,"fileMode":1.5})", Kind::dataCorrupted, "fileMode"},
  };
  for (const auto& c : cases) EXPECT_DECODING_FAILURE(LinuxDevice, c.input, c.kind, c.path);
}

TEST(LinuxDeviceCgroup, MembersRoundTrip) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Only allow and type are needed. A minor of -1 is kept as a number, whereas a null major is not
  // written back.
  const Case cases[] = {
      {R"({"allow":false,"type":"a"})", R"({"allow":false,"type":"a"})"},
      {R"({"access":"rwm","minor":-1,"major":5,"type":"c","allow":true})",
       R"({"allow":true,"type":"c","major":5,"minor":-1,"access":"rwm"})"},
      {R"({"allow":true,"type":"b","major":null,"access":null,"unknown":[]})",
       R"({"allow":true,"type":"b"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<LinuxDeviceCgroup>(c.input), c.written) << c.input;
}

TEST(LinuxDeviceCgroup, ReadingFailures) {
  struct Case {
    const char* input;
    Kind kind;
    const char* path;
  };
  // 1.5 is a number but no integer, hence dataCorrupted; 7 is no string at all, hence
  // typeMismatch.
  const Case cases[] = {
      // No type means all types to the standard; here it is required.
      {R"({"allow":false,"access":"rwm"})", Kind::keyNotFound, "type"},
      {R"({"type":"a"})", Kind::keyNotFound, "allow"},
      {R"({"allow":"yes","type":"a"})", Kind::typeMismatch, "allow"},
      {R"({"allow":true,"type":"c","major":1.5})", Kind::dataCorrupted, "major"},
      {R"({"allow":true,"type":"c","access":7})", Kind::typeMismatch, "access"},
  };
  for (const auto& c : cases) EXPECT_DECODING_FAILURE(LinuxDeviceCgroup, c.input, c.kind, c.path);
}

}  // namespace
