/*
 * Checks how configuration text in TOML is decoded into C++ records, and the exact error for
 * everything that does not fit. Small record types, each with a coding that names its fields,
 * serve as decoding targets. A test turns TOML text into a snapshot, decodes it as one of these
 * types, and compares either the values or the kind, path and wording of the error. Some tests
 * drive the lower-level containers directly, and others plug in strategies that take over the
 * reading of one type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ContainerPersistence/ConfigSnapshotDecoder.h"
#include "ContainerPersistence/MemorySize.h"
#include "ContainerPersistence/URL.h"

using namespace ContainerPersistence;
using Kind = JSONCoding::DecodingError::Kind;

namespace {

// Builds a new reader with a single layer for each text, so no value from one case can show up in
// another.
ConfigSnapshot snapshotOf(const std::string& toml) {
  ConfigReader reader;
  reader.addTOMLLayer(toml, "test.toml");
  return reader.snapshot();
}

// Has one required and one optional field, so a table without cpus is an error and one without
// memory is not.
struct BuildSettings {
  std::int64_t cpus = 0;
  std::optional<MemorySize> memory;
};

// Puts the required field one level down, which gives the dotted key "build.cpus".
struct Settings {
  BuildSettings build;
};

// Differs from Settings only in that the record itself is optional, to show that this does not
// excuse its required field.
struct OptionalBuild {
  std::optional<BuildSettings> build;
};

// Optional fields of three kinds, one of which (size) parses its own text and can fail in its own
// way.
struct Loose {
  std::optional<std::int64_t> count;
  std::optional<std::string> name;
  std::optional<MemorySize> size;
};

// An optional record with nothing required inside, the counterpart to OptionalBuild.
struct OptionalLoose {
  std::optional<Loose> loose;
};

// Every number type is optional here, so one test can set all of them and another can leave them
// all out.
struct Widths {
  std::optional<std::int8_t> int8;
  std::optional<std::int16_t> int16;
  std::optional<std::int32_t> int32;
  std::optional<std::int64_t> int64;
  std::optional<std::uint8_t> uint8;
  std::optional<std::uint32_t> uint32;
  std::optional<std::uint64_t> uint64;
  std::optional<float> single;
  std::optional<double> number;
  std::optional<bool> flag;
};

// A required number narrower than 64 bits, for the range check on the path without an optional.
struct RequiredWidth {
  std::int32_t value = 0;
};

// Covers the four element types that the decoder accepts in arrays.
struct Lists {
  std::optional<std::vector<std::string>> names;
  std::optional<std::vector<std::int64_t>> numbers;
  std::optional<std::vector<double>> ratios;
  std::optional<std::vector<bool>> flags;
};

// An array of records, which TOML can express but this decoder refuses.
struct RecordList {
  std::vector<BuildSettings> builds;
};

// A map with free keys, which the decoder refuses as well.
struct WithDictionary {
  std::map<std::string, std::int64_t> limits;
};

// The URL can be read by a strategy or by its own coding, and the two word their errors
// differently.
struct Download {
  std::optional<URL> url;
};

// A value type read only through strategies.
struct Tag {
  std::string text;
};

// Wraps the tag in a field so that it is read under the key "tag", where a strategy can step in.
struct Tagged {
  Tag tag;
};

}  // namespace

// Specializations of a template from a named namespace cannot stand inside the unnamed one, which
// is therefore closed here and opened again below. They must also come before the first decode
// that would instantiate them. For records, the base class works from the list that fields()
// returns, which ties each key to a member.
template <>
struct JSONCoding::Coding<BuildSettings> : JSONCoding::RecordCoding<BuildSettings> {
  static constexpr auto fields() {
    return std::tuple{field("cpus", &BuildSettings::cpus), field("memory", &BuildSettings::memory)};
  }
};
template <>
struct JSONCoding::Coding<Settings> : JSONCoding::RecordCoding<Settings> {
  static constexpr auto fields() { return std::tuple{field("build", &Settings::build)}; }
};
template <>
struct JSONCoding::Coding<OptionalBuild> : JSONCoding::RecordCoding<OptionalBuild> {
  static constexpr auto fields() { return std::tuple{field("build", &OptionalBuild::build)}; }
};
template <>
struct JSONCoding::Coding<Loose> : JSONCoding::RecordCoding<Loose> {
  static constexpr auto fields() {
    return std::tuple{field("count", &Loose::count), field("name", &Loose::name),
                      field("size", &Loose::size)};
  }
};
template <>
struct JSONCoding::Coding<OptionalLoose> : JSONCoding::RecordCoding<OptionalLoose> {
  static constexpr auto fields() { return std::tuple{field("loose", &OptionalLoose::loose)}; }
};
template <>
struct JSONCoding::Coding<Widths> : JSONCoding::RecordCoding<Widths> {
  static constexpr auto fields() {
    return std::tuple{field("int8", &Widths::int8),     field("int16", &Widths::int16),
                      field("int32", &Widths::int32),   field("int64", &Widths::int64),
                      field("uint8", &Widths::uint8),   field("uint32", &Widths::uint32),
                      field("uint64", &Widths::uint64), field("single", &Widths::single),
                      field("number", &Widths::number), field("flag", &Widths::flag)};
  }
};
template <>
struct JSONCoding::Coding<RequiredWidth> : JSONCoding::RecordCoding<RequiredWidth> {
  static constexpr auto fields() { return std::tuple{field("value", &RequiredWidth::value)}; }
};
template <>
struct JSONCoding::Coding<Lists> : JSONCoding::RecordCoding<Lists> {
  static constexpr auto fields() {
    return std::tuple{field("names", &Lists::names), field("numbers", &Lists::numbers),
                      field("ratios", &Lists::ratios), field("flags", &Lists::flags)};
  }
};
template <>
struct JSONCoding::Coding<RecordList> : JSONCoding::RecordCoding<RecordList> {
  static constexpr auto fields() { return std::tuple{field("builds", &RecordList::builds)}; }
};
template <>
struct JSONCoding::Coding<WithDictionary> : JSONCoding::RecordCoding<WithDictionary> {
  static constexpr auto fields() { return std::tuple{field("limits", &WithDictionary::limits)}; }
};
template <>
struct JSONCoding::Coding<Download> : JSONCoding::RecordCoding<Download> {
  static constexpr auto fields() { return std::tuple{field("url", &Download::url)}; }
};
template <>
struct JSONCoding::Coding<Tagged> : JSONCoding::RecordCoding<Tagged> {
  static constexpr auto fields() { return std::tuple{field("tag", &Tagged::tag)}; }
};
// Reads and writes the bare text instead of a record, so a tag decoded without a strategy comes
// back with no prefix.
template <>
struct JSONCoding::Coding<Tag> {
  static void encode(Encoder& e, const Tag& tag) { e.json() = tag.text; }
  static Tag decode(const Decoder& d) { return Tag{d.decode<std::string>()}; }
};

namespace {

// Reads the text at the tag's own key and puts a prefix before it, so the result shows which
// strategy ran. It decodes a string, not a Tag, and so does not ask for its own type again. Value
// names the type it takes over.
struct UpperTag {
  using Value = Tag;
  Tag decode(const ConfigSnapshotDecoderImpl& d) const { return Tag{"upper:" + d.decode<std::string>()}; }
};
// The rival for the same type, alike except for the prefix.
struct LowerTag {
  using Value = Tag;
  Tag decode(const ConfigSnapshotDecoderImpl& d) const { return Tag{"lower:" + d.decode<std::string>()}; }
};

// The three parts of a decoding error that are compared; the path lists the keys from the root and
// is empty at the top level.
struct Expected {
  Kind kind;
  JSONCoding::CodingPath path;
  std::string text;
};

// Decodes the text as T and expects a DecodingError with exactly these parts. Errors of other
// types are not caught here, so they leave the helper and fail the test.
template <class T>
void expectFailure(const ConfigSnapshotDecoder& decoder, const std::string& toml, const Expected& expected) {
  // Adds the TOML text to each failure message, which tells apart the many calls within one test.
  SCOPED_TRACE(toml);
  try {
    decoder.decode<T>(snapshotOf(toml));
    ADD_FAILURE() << "decoded without an error";
  } catch (const JSONCoding::DecodingError& error) {
    EXPECT_EQ(error.kind(), expected.kind);
    EXPECT_EQ(error.codingPath(), expected.path);
    EXPECT_EQ(error.debugDescription(), expected.text);
  }
}

TEST(ConfigSnapshotDecoder, NestedFieldsReadDottedKeys) {
  // The table header and the key join to "build.cpus". The size is compared by value, not by its
  // text: 2g and 2048m are the same amount, as 2 times 1024 is 2048.
  auto settings =
      ConfigSnapshotDecoder().decode<Settings>(snapshotOf("[build]\ncpus = 6\nmemory = \"2g\"\n"));
  EXPECT_EQ(settings.build.cpus, 6);
  EXPECT_EQ(settings.build.memory, MemorySize("2048m"));

  // A dotted key without a table header must reach the same field; the optional memory stays
  // absent.
  auto dotted = ConfigSnapshotDecoder().decode<Settings>(snapshotOf("build.cpus = 3\n"));
  EXPECT_EQ(dotted.build.cpus, 3);
  EXPECT_EQ(dotted.build.memory, std::nullopt);
}

TEST(ConfigSnapshotDecoder, MissingAndMistypedValues) {
  ConfigSnapshotDecoder decoder;
  // For a missing value the path ends at the enclosing record, here "build", while the message
  // gives the full key.
  expectFailure<Settings>(decoder, "[build]\nmemory = \"1g\"\n",
                          {Kind::keyNotFound, {"build"}, "No value found for key \"build.cpus\""});
  // A required value of another kind counts as missing.
  expectFailure<Settings>(decoder, "[build]\ncpus = \"four\"\n",
                          {Kind::keyNotFound, {"build"}, "No value found for key \"build.cpus\""});
  // An optional field of the wrong kind is an error and does not read as absent. The path now
  // includes the field itself, unlike the one for a missing key.
  expectFailure<Loose>(
      decoder, "count = \"four\"\n",
      {Kind::typeMismatch, {"count"}, "Expected Int at \"count\" but found a value of a different type."});
  expectFailure<Loose>(
      decoder, "name = 4\n",
      {Kind::typeMismatch, {"name"}, "Expected String at \"name\" but found a value of a different type."});
  expectFailure<Widths>(
      decoder, "flag = \"yes\"\n",
      {Kind::typeMismatch, {"flag"}, "Expected Bool at \"flag\" but found a value of a different type."});
  expectFailure<Widths>(decoder, "single = \"x\"\n",
                        {Kind::typeMismatch,
                         {"single"},
                         "Expected Float at \"single\" but found a value of a different type."});
}

TEST(ConfigSnapshotDecoder, OptionalValuesThatAreAbsent) {
  ConfigSnapshotDecoder decoder;
  // An empty file is valid input for a record whose fields are all optional.
  auto loose = decoder.decode<Loose>(snapshotOf(""));
  EXPECT_EQ(loose.count, std::nullopt);
  EXPECT_EQ(loose.name, std::nullopt);
  EXPECT_EQ(loose.size, std::nullopt);

  // Every integer width, not only Int, reads as absent when its key is.
  auto widths = decoder.decode<Widths>(snapshotOf("other = 1\n"));
  EXPECT_EQ(widths.int8, std::nullopt);
  EXPECT_EQ(widths.int32, std::nullopt);
  EXPECT_EQ(widths.uint64, std::nullopt);
  EXPECT_EQ(widths.single, std::nullopt);

  // An absent table still decodes the nested record: its optional fields
  // are absent, and a missing required field names its own key.
  auto optionalLoose = decoder.decode<OptionalLoose>(snapshotOf(""));
  ASSERT_TRUE(optionalLoose.loose.has_value());
  EXPECT_EQ(optionalLoose.loose->count, std::nullopt);
  // For the same reason the missing cpus is reported although the record around it is optional.
  expectFailure<OptionalBuild>(decoder, "",
                               {Kind::keyNotFound, {"build"}, "No value found for key \"build.cpus\""});
}

TEST(ConfigSnapshotDecoder, IntegerWidthsAndFloats) {
  ConfigSnapshotDecoder decoder;
  // Most values sit on a limit of their type: -128 for int8, 32767 for int16, 255 for uint8 and
  // 4294967295 for uint32. The whole number 3 is also accepted for a double.
  auto widths =
      decoder.decode<Widths>(snapshotOf("int8 = -128\nint16 = 32767\nint32 = -5\nint64 = "
                                        "9223372036854775807\nuint8 = 255\nuint32 = 4294967295\n"
                                        "uint64 = 0\nsingle = 0.1\nnumber = 3\nflag = true\n"));
  EXPECT_EQ(widths.int8, -128);
  EXPECT_EQ(widths.int16, 32767);
  EXPECT_EQ(widths.int32, -5);
  EXPECT_EQ(widths.int64, INT64_MAX);
  EXPECT_EQ(widths.uint8, 255);
  EXPECT_EQ(widths.uint32, 4294967295u);
  EXPECT_EQ(widths.uint64, 0u);
  // Compared with the float literal, because 0.1 rounded to a float differs from the double 0.1.
  EXPECT_EQ(widths.single, 0.1f);
  EXPECT_EQ(widths.number, 3.0);
  EXPECT_EQ(widths.flag, true);

  // Values just past a limit, such as -32769 and 256, must be refused and not wrapped around. The
  // fraction 1.5 is not rounded for an integer field; it counts as a value of another kind.
  const std::pair<std::string, Expected> cases[] = {
      {"int8 = 300\n", {Kind::typeMismatch, {"int8"}, "Value 300 does not fit in Int8."}},
      {"int16 = -32769\n", {Kind::typeMismatch, {"int16"}, "Value -32769 does not fit in Int16."}},
      {"uint64 = -1\n", {Kind::typeMismatch, {"uint64"}, "Value -1 does not fit in UInt64."}},
      {"uint8 = 256\n", {Kind::typeMismatch, {"uint8"}, "Value 256 does not fit in UInt8."}},
      {"int32 = 1.5\n",
       {Kind::typeMismatch, {"int32"}, "Expected Int32 at \"int32\" but found a value of a different type."}},
  };
  for (const auto& [toml, expected] : cases) expectFailure<Widths>(decoder, toml, expected);
  // 2147483648 is one more than the largest Int32. A required number that is out of range is a
  // mismatch, while one of the wrong kind counts as missing.
  expectFailure<RequiredWidth>(decoder, "value = 2147483648\n",
                               {Kind::typeMismatch, {"value"}, "Value 2147483648 does not fit in Int32."});
  // The field belongs to the root record, so the path is empty and only the message names the key.
  expectFailure<RequiredWidth>(decoder, "", {Kind::keyNotFound, {}, "No value found for key \"value\""});
}

TEST(ConfigSnapshotDecoder, ScalarArrays) {
  ConfigSnapshotDecoder decoder;
  // The ratios mix 0.5 with the whole number 2, which is read as 2.0 in a list of doubles.
  auto lists = decoder.decode<Lists>(snapshotOf(
      "names = [\"a\", \"b\", \"c\"]\nnumbers = [1, -2]\nratios = [0.5, 2]\nflags = [true, false]\n"));
  EXPECT_EQ(lists.names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lists.numbers, (std::vector<std::int64_t>{1, -2}));
  EXPECT_EQ(lists.ratios, (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(lists.flags, (std::vector<bool>{true, false}));

  // An empty array is an empty list; a missing one is absent, and a mixed one
  // is a value of another kind, not an absent one.
  auto sparse = decoder.decode<Lists>(snapshotOf("names = []\n"));
  EXPECT_EQ(sparse.names, std::vector<std::string>{});
  EXPECT_EQ(sparse.numbers, std::nullopt);
  EXPECT_EQ(sparse.flags, std::nullopt);
  // One element of another kind spoils the whole list; the error names the list and not the
  // position of the element.
  expectFailure<Lists>(decoder, "numbers = [1, \"two\"]\n",
                       {Kind::typeMismatch,
                        {"numbers"},
                        "Expected Array<Int> at \"numbers\" but found a value of a different type."});

  // The message names the C++ record type and lists the element types that are supported, so it
  // changes if the record is renamed.
  expectFailure<RecordList>(
      decoder, "[[builds]]\ncpus = 1\n",
      {Kind::dataCorrupted,
       {"builds"},
       "ConfigSnapshotDecoder does not support decoding arrays of BuildSettings. Only arrays of "
       "primitive types (String, Int, Double, Bool) are supported."});
}

// Reads an array step by step through the container that list decoding would otherwise hide, and
// follows its count and index.
TEST(ConfigSnapshotDecoder, UnkeyedContainerReadsInOrderUntilTheEnd) {
  auto snapshot = snapshotOf("names = [\"a\", \"b\", \"c\"]\nnumbers = [1, 300]\n");
  // A default context carries no strategies; the decoder is built by hand here because the public
  // one does not hand out its containers.
  auto context = std::make_shared<const detail::DecoderContext>();
  ConfigSnapshotDecoderImpl decoder(snapshot, {}, context);

  auto names = decoder.container().nestedUnkeyedContainer("names");
  // The element type is known only at the first decode, so until then the count is unset and the
  // container does not claim to be at its end. After "a" has been read the count is 3.
  EXPECT_EQ(names.count(), std::nullopt);
  EXPECT_FALSE(names.isAtEnd());
  EXPECT_EQ(names.decode<std::string>(), "a");
  EXPECT_EQ(names.count(), 3u);
  EXPECT_EQ(names.decode<std::string>(), "b");
  EXPECT_EQ(names.decodeIfPresent<std::string>(), "c");
  EXPECT_TRUE(names.isAtEnd());
  // At the end the optional read gives nullopt, whereas the plain read below throws valueNotFound
  // with the index and the count.
  EXPECT_EQ(names.decodeIfPresent<std::string>(), std::nullopt);
  try {
    names.decode<std::string>();
    ADD_FAILURE() << "read past the end";
  } catch (const JSONCoding::DecodingError& error) {
    EXPECT_EQ(error.kind(), Kind::valueNotFound);
    EXPECT_EQ(error.debugDescription(), "Unkeyed container is at end (index 3, count 3).");
  }

  // The array holds 1 and 300: the first fits in eight bits and the second does not.
  auto numbers = decoder.container().nestedUnkeyedContainer("numbers");
  EXPECT_EQ(numbers.decode<std::uint8_t>(), 1);
  EXPECT_THROW(numbers.decode<std::uint8_t>(), JSONCoding::DecodingError);
  EXPECT_EQ(numbers.currentIndex(), 2u);  // a failed range check still moves on

  // A new container is needed, since the one above has already read this key as strings. Asking
  // for integers first finds no integer array under the key.
  auto wrongKind = decoder.container().nestedUnkeyedContainer("names");
  try {
    wrongKind.decode<std::int64_t>();
    ADD_FAILURE() << "read integers from texts";
  } catch (const JSONCoding::DecodingError& error) {
    EXPECT_EQ(error.debugDescription(), "No int array found for key \"names\"");
  }
}

// Each shape the decoder cannot handle must fail with a message of its own, and not return an
// empty or partial value.
TEST(ConfigSnapshotDecoder, UnsupportedShapes) {
  ConfigSnapshotDecoder decoder;
  expectFailure<WithDictionary>(decoder, "[limits]\na = 1\n",
                                {Kind::typeMismatch,
                                 {"limits"},
                                 "ConfigSnapshotDecoder does not support decoding dictionaries (got "
                                 "Dictionary<String, Int>). Represent dynamic "
                                 "keys as nested structs with known property names."});
  // Here the dictionary is the whole document and not a field, so the error path is empty.
  expectFailure<std::map<std::string, std::string>>(
      decoder, "a = \"b\"\n",
      {Kind::typeMismatch,
       {},
       "ConfigSnapshotDecoder does not support decoding dictionaries (got Dictionary<String, String>). "
       "Represent "
       "dynamic keys as nested structs with known property names."});

  auto snapshot = snapshotOf("");
  // Starts below a path of its own over an empty snapshot; the refusals that follow do not depend
  // on any configured value.
  ConfigSnapshotDecoderImpl impl(snapshot, {"root"}, std::make_shared<const detail::DecoderContext>());
  auto keyed = impl.container();
  EXPECT_TRUE(keyed.allKeys().empty());
  // The container says yes to a key that is not there and denies that it is nil, so neither call
  // can be used to test whether a key is present.
  EXPECT_TRUE(keyed.contains("anything"));
  EXPECT_FALSE(keyed.decodeNil("anything"));

  auto unkeyed = impl.unkeyedContainer();
  // Pairs each unsupported call with its full message. The lambdas hold references to the two
  // containers above, which must live until the loop has run.
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { keyed.superDecoder(); }, "ConfigSnapshotDecoder does not support superDecoder()."},
      {[&] { keyed.superDecoder("k"); }, "ConfigSnapshotDecoder does not support superDecoder(forKey:)."},
      {[&] { unkeyed.nestedContainer(); },
       "ConfigSnapshotDecoder does not support nested containers inside arrays."},
      {[&] { unkeyed.nestedUnkeyedContainer(); }, "ConfigSnapshotDecoder does not support nested arrays."},
      {[&] { unkeyed.superDecoder(); }, "ConfigSnapshotDecoder does not support superDecoder()."},
  };
  for (const auto& [call, text] : refusals) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const JSONCoding::DecodingError& error) {
      EXPECT_EQ(error.kind(), Kind::dataCorrupted);
      EXPECT_EQ(error.debugDescription(), text);
    }
  }
}

TEST(ConfigSnapshotDecoder, URLStrategy) {
  // The strategy replaces the URL's own reading. Valid and absent values behave as expected, and
  // its error quotes the rejected text, which the default reading at the end of this test leaves
  // out.
  ConfigSnapshotDecoder decoder(URLConfigDecodingStrategy{});
  EXPECT_EQ(
      decoder.decode<Download>(snapshotOf("url = \"https://example.com/a.tar\"\n")).url->absoluteString(),
      "https://example.com/a.tar");
  EXPECT_EQ(decoder.decode<Download>(snapshotOf("")).url, std::nullopt);
  expectFailure<Download>(decoder, "url = \"not a url\"\n",
                          {Kind::dataCorrupted, {"url"}, "Invalid URL string: \"not a url\"."});
  // Without the strategy the URL's own JSON reading is used.
  expectFailure<Download>(ConfigSnapshotDecoder(), "url = \"not a url\"\n",
                          {Kind::dataCorrupted, {"url"}, "Invalid URL string."});
}

// The same two strategies are given in both orders, and the prefix shows that the last one wins.
// With none, the text comes back unchanged from the tag's own coding.
TEST(ConfigSnapshotDecoder, LaterStrategyForATypeWins) {
  auto snapshot = snapshotOf("tag = \"x\"\n");
  EXPECT_EQ(ConfigSnapshotDecoder(UpperTag{}, LowerTag{}).decode<Tagged>(snapshot).tag.text, "lower:x");
  EXPECT_EQ(ConfigSnapshotDecoder(LowerTag{}, UpperTag{}).decode<Tagged>(snapshot).tag.text, "upper:x");
  EXPECT_EQ(ConfigSnapshotDecoder().decode<Tagged>(snapshot).tag.text, "x");

  // Registered for Tag but returns an int inside the any. The decoder must notice the wrong type
  // and report a mismatch at the field.
  AnyConfigDecodingStrategy wrongType{typeid(Tag),
                                      [](const ConfigSnapshotDecoderImpl&) { return std::any(7); }};
  expectFailure<Tagged>(ConfigSnapshotDecoder({wrongType}), "tag = \"x\"\n",
                        {Kind::typeMismatch, {"tag"}, "Strategy returned value of unexpected type for Tag."});
}

TEST(ConfigSnapshotDecoder, ErrorsOfARecordsOwnReadingPassThrough) {
  // The key is present and holds a string, but "12x" is no valid size. The parse error reaches the
  // caller as it is, not wrapped in a DecodingError, so callers that catch only the latter will
  // miss it.
  EXPECT_THROW(ConfigSnapshotDecoder().decode<Loose>(snapshotOf("size = \"12x\"\n")),
               Measurement::ParseError);
}

}  // namespace
