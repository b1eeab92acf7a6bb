/*
 * Exercises the JSON layer through a sample record: describing a type by its fields, decoding,
 * encoding, error reports, writer styles, dates and integer ranges. A Coding specialization lists
 * the keys and members of a type, and decode and encode both work from that list. Failures arrive
 * as DecodingError with a kind and the path to the offending value.
 */
#include <gtest/gtest.h>

#include <array>

#include "JSONCoding/JSONCoding.h"

namespace {

using namespace JSONCoding;

enum class Color { red, darkBlue };

struct Inner {
  std::string name;
  // Optional so that an absent list and an empty one stay distinct: the first is not written, the
  // second is written as [].
  std::optional<std::vector<std::string>> tags;
};

struct Record {
  std::string id;
  std::uint8_t small = 0;
  std::optional<std::int64_t> count;
  bool enabled = true;
  std::map<std::string, std::string> labels;
  Color color = Color::red;
  Inner inner;
  Date created;
};

}  // namespace

// The specializations belong to a named namespace, so the unnamed one is closed before them and
// reopened after. They must come before the first decode or encode of their type.
template <>
struct JSONCoding::Coding<Color> : EnumCoding<Color> {
  static constexpr std::string_view typeName = "Color";
  static constexpr std::array cases{std::pair{Color::red, std::string_view("red")},
                                    std::pair{Color::darkBlue, std::string_view("dark-blue")}};
};

template <>
struct JSONCoding::Coding<Inner> : RecordCoding<Inner> {
  static constexpr auto fields() { return std::tuple{field("name", &Inner::name), field("tags", &Inner::tags)}; }
};

template <>
struct JSONCoding::Coding<Record> : RecordCoding<Record> {
  static constexpr auto fields() {
    // The order here is the order of the encoded keys. A defaulted field may be absent, in which
    // case the member keeps its initial value, yet it is always written. An empty optional is left
    // out when encoding.
    return std::tuple{field("id", &Record::id),
                      field("small", &Record::small),
                      field("count", &Record::count),
                      field("enabled", &Record::enabled, Presence::defaulted),
                      field("labels", &Record::labels, Presence::defaulted),
                      field("color", &Record::color),
                      field("inner", &Record::inner),
                      field("created", &Record::created)};
  }
};

namespace {

// Keys stand in the order of the field list and without spaces, so encoding the decoded record
// must give back this very text.
const char* fullRecord =
    R"({"id":"a/b","small":7,"count":-3,"enabled":false,"labels":{"k":"v"},"color":"dark-blue",)"
    R"("inner":{"name":"n","tags":[]},"created":725846400.5})";

TEST(JSONCodingRecord, RoundTripKeepsOrderAndEmptyLists) {
  auto record = decode<Record>(fullRecord);
  EXPECT_EQ(record.id, "a/b");
  EXPECT_EQ(record.count, -3);
  EXPECT_EQ(record.color, Color::darkBlue);
  ASSERT_TRUE(record.inner.tags.has_value());
  EXPECT_TRUE(record.inner.tags->empty());
  EXPECT_EQ(record.created.secondsSinceReferenceDate, 725846400.5);
  EXPECT_EQ(encode(record), fullRecord);
}

TEST(JSONCodingRecord, AbsentAndNullOptionalsAndDefaults) {
  // Covers an explicit null for an optional, absent optionals, absent defaulted fields and an
  // unknown key, which is ignored. None of the null, absent optional or unknown entries comes back
  // in the output.
  auto record = decode<Record>(
      R"({"id":"x","small":1,"count":null,"color":"red","inner":{"name":"n"},"created":0,"unknown":[1]})");
  EXPECT_FALSE(record.count.has_value());
  EXPECT_TRUE(record.enabled);
  EXPECT_FALSE(record.inner.tags.has_value());
  EXPECT_EQ(encode(record),
            R"({"id":"x","small":1,"enabled":true,"labels":{},"color":"red","inner":{"name":"n"},"created":0})");
}

TEST(JSONCodingRecord, DecodingErrorsNameKindAndPath) {
  struct Case {
    std::string text;
    DecodingError::Kind kind;
    CodingPath path;
  };
  using K = DecodingError::Kind;
  // A missing key is reported at the path of its container, so the path is empty for "id". Null
  // where a value is needed is valueNotFound and a wrong JSON type is typeMismatch. The right type
  // with an unusable value, such as 256 or 1.5 for eight bits or "Red" for "red", is
  // dataCorrupted, as is text that does not parse. List elements appear in the path as "Index 0".
  std::vector<Case> cases = {
      {R"({"small":1,"color":"red","inner":{"name":"n"},"created":0})", K::keyNotFound, {}},
      {R"({"id":null,"small":1,"color":"red","inner":{"name":"n"},"created":0})", K::valueNotFound, {"id"}},
      {R"({"id":3,"small":1,"color":"red","inner":{"name":"n"},"created":0})", K::typeMismatch, {"id"}},
      {R"({"id":"x","small":256,"color":"red","inner":{"name":"n"},"created":0})", K::dataCorrupted, {"small"}},
      {R"({"id":"x","small":-1,"color":"red","inner":{"name":"n"},"created":0})", K::dataCorrupted, {"small"}},
      {R"({"id":"x","small":1.5,"color":"red","inner":{"name":"n"},"created":0})", K::dataCorrupted, {"small"}},
      {R"({"id":"x","small":1,"color":"Red","inner":{"name":"n"},"created":0})", K::dataCorrupted, {"color"}},
      {R"({"id":"x","small":1,"color":"red","inner":{"name":"n","tags":[1]},"created":0})", K::typeMismatch,
       {"inner", "tags", "Index 0"}},
      {R"({"id":"x","small":1,"color":"red","inner":[],"created":0})", K::typeMismatch, {"inner"}},
      {R"([1,2])", K::typeMismatch, {}},
      {R"({"id":"x",)", K::dataCorrupted, {}},
  };
  for (const auto& c : cases) {
    try {
      decode<Record>(c.text);
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text << " -> " << e.description();
      EXPECT_EQ(e.codingPath(), c.path) << c.text << " -> " << e.description();
    }
  }
}

TEST(JSONCodingRecord, SingleKeyEnumerationNeedsExactlyOneKey) {
  // Without a list of case names any key counts, so both no key and two keys are refused.
  for (const char* text : {"{}", R"({"a":1,"b":2})"}) {
    try {
      Json value = parse(text);
      Decoder(value, Options{}).singleKey("Choice");
      ADD_FAILURE() << text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
      EXPECT_EQ(e.debugDescription(), "Invalid number of keys found, expected one.");
    }
  }
  Json choice = parse(R"({"tcp":{"_0":5}})");
  auto [key, payload] = Decoder(choice, Options{}).singleKey("Choice");
  EXPECT_EQ(key, "tcp");
  // The returned payload is a decoder for the value under the key, ready for its own fields.
  EXPECT_EQ(payload.decode<int>("_0"), 5);
}

TEST(JSONCodingRecord, SingleKeyAmongCaseNamesIgnoresOtherMembers) {
  struct Case {
    const char* text;
    const char* key;  // nullptr: refused
  };
  // Only the listed names are counted and exactly one must be present. "note" is skipped, two
  // listed names are refused, and "TCP" does not match because letter case counts.
  const Case cases[] = {
      {R"({"tcp":{},"note":1})", "tcp"},
      {R"({"note":1,"udp":{"x":2}})", "udp"},
      {R"({"note":1})", nullptr},
      {"{}", nullptr},
      {R"({"tcp":{},"udp":{}})", nullptr},
      {R"({"TCP":{}})", nullptr},
  };
  for (const auto& c : cases) {
    Json value = parse(c.text);
    // Starts with a path of its own, so that the check below shows the chosen key being appended
    // to it.
    Decoder decoder(value, Options{}, {"proto"});
    if (c.key) {
      auto [key, payload] = decoder.singleKey("Choice", {"tcp", "udp"});
      EXPECT_EQ(key, c.key) << c.text;
      EXPECT_EQ(payload.codingPath(), (CodingPath{"proto", c.key})) << c.text;
      continue;
    }
    try {
      decoder.singleKey("Choice", {"tcp", "udp"});
      ADD_FAILURE() << c.text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch) << c.text;
      EXPECT_EQ(e.debugDescription(), "Invalid number of keys found, expected one.") << c.text;
    }
  }
}

TEST(JSONCodingWriter, Styles) {
  Json value = parse(R"({"z":"a/b","a":[1,2.5,3.0,{}],"m":{"y":true,"b":null},"e":[]})");
  // The default style keeps the keys in their original order and leaves slashes alone; 3.0 is
  // written as 3.
  EXPECT_EQ(write(value), R"({"z":"a/b","a":[1,2.5,3,{}],"m":{"y":true,"b":null},"e":[]})");
  // Sorts the keys at each level and escapes the slash, so the order in which members were added
  // does not change the text. List elements keep their order.
  EXPECT_EQ(write(value, WriteStyle::contentAddressed()),
            R"({"a":[1,2.5,3,{}],"e":[],"m":{"b":null,"y":true},"z":"a\/b"})");
  // Two spaces per level and a space on both sides of the colon, with empty lists and objects kept
  // on one line.
  EXPECT_EQ(write(value, WriteStyle::prettyPrinted()),
            "{\n  \"z\" : \"a/b\",\n  \"a\" : [\n    1,\n    2.5,\n    3,\n    {}\n  ],\n"
            "  \"m\" : {\n    \"y\" : true,\n    \"b\" : null\n  },\n  \"e\" : []\n}");
}

TEST(JSONCodingWriter, StringsAndNumbers) {
  EXPECT_EQ(write(Json("tab\there \"q\" \x01 é")), "\"tab\\there \\\"q\\\" \\u0001 é\"");
  EXPECT_EQ(write(Json(0.1)), "0.1");
  EXPECT_EQ(write(Json(-2.0)), "-2");
  // 1e20 is beyond the 64-bit integers, so it is not written as a whole number by way of one; the
  // JSON library's own text is expected.
  EXPECT_EQ(write(Json(1e20)), Json(1e20).dump());
  // The largest unsigned 64-bit value must not pass through a double or a signed integer, which
  // would change its digits.
  EXPECT_EQ(write(Json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
}

TEST(JSONCodingDate, ReferenceSecondsAndISO8601) {
  Date date = Date::fromUnixSeconds(1714558830);  // 2024-05-01T10:20:30Z
  // 978307200 is the Unix time of 2001-01-01T00:00:00Z, the zero point of the stored seconds. The
  // date is therefore held as 736251630.
  EXPECT_EQ(date.secondsSinceReferenceDate, 1714558830 - 978307200);
  Options iso{DateStrategy::iso8601};
  EXPECT_EQ(encode(date, {}, iso), "\"2024-05-01T10:20:30Z\"");
  // 12:20:30 at two hours ahead of UTC is 10:20:30Z, the same instant.
  EXPECT_EQ(decode<Date>("\"2024-05-01T12:20:30+02:00\"", iso), date);
  EXPECT_EQ(decode<Date>("\"2024-05-01T10:20:30.250Z\"", iso).unixSeconds(), 1714558830.25);
  EXPECT_THROW(decode<Date>("\"yesterday\"", iso), DecodingError);
  // Without the ISO option a plain number is seconds since the reference date, so 0 is the start
  // of 2001.
  EXPECT_EQ(decode<Date>("0").unixSeconds(), 978307200.0);
}

TEST(JSONCodingIntegers, Ranges) {
  EXPECT_EQ(decode<std::uint64_t>("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // A number written with a fraction is accepted when its value is whole.
  EXPECT_EQ(decode<std::int32_t>("2.0"), 2);
  // One above the largest signed 64-bit value; it must be refused, not wrapped to a negative
  // number.
  EXPECT_THROW(decode<std::int64_t>("9223372036854775808"), DecodingError);
  EXPECT_THROW(decode<std::uint32_t>("4294967296"), DecodingError);
  EXPECT_THROW(decode<std::uint64_t>("-1"), DecodingError);
  EXPECT_THROW(decode<int>("\"1\""), DecodingError);
  EXPECT_THROW(decode<bool>("1"), DecodingError);
}

}  // namespace
