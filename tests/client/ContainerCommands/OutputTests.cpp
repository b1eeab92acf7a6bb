/*
 * Turns a list of records into a table, quiet lines, JSON, YAML or TOML and checks the text, then
 * checks what reaches standard output when a render succeeds or throws. A small record type
 * supplies both table cells and a field-by-field coding, so the same sample rows can feed the
 * different renderers. Short results are compared with literal text. Long ones go through a Python
 * process that parses them and writes them back as JSON with sorted keys, so documents in
 * different formats can be compared as plain strings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ContainerCommands/Output/Output.h"
#include "TestSupport.h"

namespace {

using namespace ContainerCommands;

// Mixes text, an optional, a date, a list, a map, an integer, a boolean and a floating-point
// number, so one record exercises many encodings. The default initializers let a test name just
// the fields it cares about.
struct Row {
  std::string id{};
  std::string state{};
  std::optional<std::string> note{};
  JSONCoding::Date created{};
  std::vector<std::string> tags{};
  std::map<std::string, std::string> labels{};
  std::int64_t size = 0;
  bool running = false;
  double ratio = 0;

  // Static because the header is needed without a row: an empty list still renders as "ID  STATE".
  static std::vector<std::string> tableHeader() { return {"ID", "STATE"}; }
  std::vector<std::string> tableRow() const { return {id, state}; }
  std::string quietValue() const { return id; }
};

}  // namespace

// Makes the record encodable. A field added to the struct reaches the JSON, YAML and TOML texts
// only if it is listed here too.
template <>
struct JSONCoding::Coding<Row> : JSONCoding::RecordCoding<Row> {
  // The order of this tuple shows in the output: YAML and JSON without options follow it, while
  // the JSON presets and TOML sort the keys. Reordering it changes the texts those tests expect.
  static constexpr auto fields() {
    return std::tuple{
        field("id", &Row::id),           field("state", &Row::state),     field("note", &Row::note),
        field("created", &Row::created), field("tags", &Row::tags),       field("labels", &Row::labels),
        field("size", &Row::size),       field("running", &Row::running), field("ratio", &Row::ratio)};
  }
};

namespace {

// 2024-05-01T10:20:30Z
const JSONCoding::Date created = JSONCoding::Date::fromUnixSeconds(1714558830);

// Texts a YAML or TOML writer must not let a reader take for anything else.
const std::vector<std::string> awkwardTexts = {
    "true",      "No",           "yes",       "off",          "~",        "null",       "",
    "123",       "-1",           "+1",        "0x1F",         "1e3",      ".inf",       "2024-01-01",
    "a: b",      "- x",          "#hash",     "key=value",    "'single'", "\"double\"", "@at",
    "*star",     "&amp",         "!bang",     "%pct",         "{brace}",  "[bracket]",  "  leading",
    "trailing ", "line1\nline2", "tab\there", "naïve ü 日本", "<<"};

// The two rows complement each other: the first has no note but full tags and labels, the second
// has a note and leaves both containers empty. The largest 64-bit integer, 9223372036854775807,
// would lose digits if a writer or reader passed it through a double.
std::vector<Row> sampleRows() {
  Row first{.id = "abc",
            .state = "running",
            .created = created,
            .tags = awkwardTexts,
            .labels = {{"z.key", "last"}, {"a.key", "first"}, {"com.example/role", "x"}},
            .size = std::numeric_limits<std::int64_t>::max(),
            .running = true,
            .ratio = 0.25};
  // Unquoted, "a: note" would read as a mapping in YAML. The ratio 1e20 lies beyond the 64-bit
  // integer range, so it has to stay a floating-point number in each format.
  Row second{.id = "def", .state = "stopped", .note = "a: note", .created = created, .ratio = 1e20};
  return {first, second};
}

// Each document as an outside reader (python3's json, yaml or tomllib)
// reads it, written back as JSON with sorted keys. One interpreter reads
// them all: starting one takes a while.
std::vector<std::string> readBack(const std::vector<std::pair<std::string, std::string>>& documents) {
  // Needs tomllib (Python 3.11 or later) and the PyYAML package. Escaping to ASCII also keeps line
  // feeds inside texts escaped, so each document fills exactly one output line. A date written
  // without quotes would be parsed into a date object, which json.dumps refuses, so the script
  // would fail.
  const std::string script =
      "import sys, json, tomllib, yaml\n"
      "readers = {'json': json.loads, 'yaml': yaml.safe_load, 'toml': tomllib.loads}\n"
      "for reader, text in json.loads(sys.stdin.buffer.read().decode('utf-8')):\n"
      "    value = readers[reader](text)\n"
      "    print(json.dumps(value, sort_keys=True, ensure_ascii=True))\n";
  // Documents travel as [reader, text] pairs inside one JSON array, because the texts contain line
  // feeds and could not be separated by lines.
  JSONCoding::Json input = JSONCoding::Json::array();
  for (const auto& [reader, text] : documents) input.push_back({reader, text});
  const testsupport::CommandResult result = testsupport::runCommand({"python3", "-c", script}, input.dump());
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits at line feeds without adding an empty last entry: "a\nb\n" gives "a" and "b", then
  // start equals the size and the loop ends. A last line without a line feed is kept, since substr
  // cuts the oversized count at the end of the text.
  while (start < result.standardOutput.size()) {
    const std::size_t end = result.standardOutput.find('\n', start);
    lines.push_back(result.standardOutput.substr(start, end - start));
    start = end == std::string::npos ? result.standardOutput.size() : end + 1;
  }
  EXPECT_EQ(lines.size(), documents.size()) << result.standardOutput;
  // The expectations above do not stop the test, and the caller indexes the result by document.
  // Filling up with empty strings turns a failed interpreter into mismatches instead of reads past
  // the end.
  lines.resize(documents.size());
  return lines;
}

TEST(TableOutput, PadsEveryColumnButTheLast) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> rows;
    int spacing;
    std::string expected;
  };
  // A column is as wide as its longest cell plus the spacing: "abc" is 3 wide, so with spacing 2
  // "ID" is filled up to 5. A row's own last cell gets no padding, as "aaaa" shows, but an empty
  // last cell still leaves the padding of the cell before it. An accented "e" made of two code
  // points counts as one, so the 3 characters of "été" get 3 spaces under "NAME".
  const std::vector<Case> cases = {
      {"no rows", {}, 2, ""},
      {"header and one row", {{"ID", "STATE"}, {"abc", "running"}}, 2, "ID   STATE\nabc  running"},
      {"a wide cell widens its column for every row",
       {{"ID", "STATE", "IP"}, {"a-long-identifier", "running", "10.0.0.2"}, {"b", "stopped", ""}},
       2,
       "ID                 STATE    IP\na-long-identifier  running  10.0.0.2\nb                  stopped  "},
      {"the last column is never padded",
       {{"A", "B"}, {"x", "a much longer cell"}},
       3,
       "A   B\nx   a much longer cell"},
      {"shorter rows end early", {{"A", "B", "C"}, {"aaaa"}, {"b", "c"}}, 1, "A    B C\naaaa\nb    c"},
      {"widths count user-perceived characters",
       {{"NAME", "X"}, {"e\u0301te\u0301", "1"}, {"日本", "2"}},
       2,
       "NAME  X\ne\u0301te\u0301   1\n日本    2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((TableOutput{.rows = c.rows, .spacing = c.spacing}.format()), c.expected) << c.name;
  }
}

TEST(ListRendering, TableAndQuietListsComeFromTheRows) {
  const std::vector<Row> rows = sampleRows();
  // The rendered text has no line feed at its end; printing adds it.
  EXPECT_EQ(Output::renderTable(rows), "ID   STATE\nabc  running\ndef  stopped");
  EXPECT_EQ(Output::renderList(rows, true), "abc\ndef");
  EXPECT_EQ(Output::renderList(rows, false), Output::renderTable(rows));
  EXPECT_EQ(Output::renderList(std::vector<Row>{}, true), "");
  EXPECT_EQ(Output::renderTable(std::vector<Row>{}), "ID  STATE");
}

// Neither preset keeps "/" unescaped.
TEST(ListRendering, JSONPresetsSortKeysAndWriteISODates) {
  // The note is unset, and neither text below has a "note" key, whereas the empty labels map is
  // written as {}.
  const Row row{
      .id = "abc", .state = "running", .created = created, .tags = {"a/b"}, .size = 2, .ratio = 0.5};
  EXPECT_EQ(Output::renderJSON(row, JSONOptions::compact),
            "{\"created\":\"2024-05-01T10:20:30Z\",\"id\":\"abc\",\"labels\":{},\"ratio\":0.5,"
            "\"running\":false,\"size\":2,\"state\":\"running\",\"tags\":[\"a\\/b\"]}");
  // The pretty form puts a space on both sides of the colon and keeps an empty map on one line.
  EXPECT_EQ(Output::renderJSON(std::vector<Row>{row}, JSONOptions::pretty),
            "[\n"
            "  {\n"
            "    \"created\" : \"2024-05-01T10:20:30Z\",\n"
            "    \"id\" : \"abc\",\n"
            "    \"labels\" : {},\n"
            "    \"ratio\" : 0.5,\n"
            "    \"running\" : false,\n"
            "    \"size\" : 2,\n"
            "    \"state\" : \"running\",\n"
            "    \"tags\" : [\n"
            "      \"a\\/b\"\n"
            "    ]\n"
            "  }\n"
            "]");
  // Without options: record order, and dates as the record form writes them.
  EXPECT_EQ(Output::renderJSON(Row{.created = JSONCoding::Date{10}}, JSONOptions{}),
            "{\"id\":\"\",\"state\":\"\",\"created\":10,\"tags\":[],\"labels\":{},\"size\":0,"
            "\"running\":false,\"ratio\":0}");
}

TEST(ListRendering, OutsideReadersReadEveryFormatAsTheSameDocument) {
  const std::vector<Row> rows = sampleRows();
  const std::vector<std::string> read = readBack({
      {"json", Output::renderJSON(rows, JSONOptions::compact)},
      {"json", Output::renderJSON(rows, JSONOptions::pretty)},
      {"yaml", Output::renderYAML(rows)},
      {"toml", Output::renderTOML(rows)},
      {"toml", Output::renderTOML(rows[0])},
      {"json", Output::renderJSON(rows[0], JSONOptions::compact)},
  });
  // The compact JSON is the yardstick for the other formats. The two assertions below pin its
  // content first, because a failed read-back gives empty strings that would all compare equal.
  const std::string& expected = read[0];
  ASSERT_NE(expected.find("\"2024-05-01T10:20:30Z\""), std::string::npos) << expected;
  ASSERT_NE(expected.find("\"line1\\nline2\""), std::string::npos) << expected;
  EXPECT_EQ(read[1], expected);
  EXPECT_EQ(read[2], expected) << Output::renderYAML(rows);
  // TOML has no array at the top level, so a list goes under the key "items". The space after the
  // colon is how json.dumps writes a key.
  EXPECT_EQ(read[3], "{\"items\": " + expected + "}") << Output::renderTOML(rows);
  // A record on its own is a TOML document without the "items" key.
  EXPECT_EQ(read[4], read[5]);
}

TEST(ListRendering, TOMLKeysAreSortedAndYAMLKeysKeepTheRecordOrder) {
  const Row row{.id = "abc", .state = "running", .created = created, .size = 3};
  // Compares where each key first appears instead of the whole text, so this test fixes the order
  // and leaves the quoting to the read-back test.
  const std::string toml = Output::renderTOML(row);
  EXPECT_LT(toml.find("created = "), toml.find("id = ")) << toml;
  EXPECT_LT(toml.find("id = "), toml.find("ratio = ")) << toml;
  EXPECT_LT(toml.find("size = "), toml.find("state = ")) << toml;
  const std::string yaml = Output::renderYAML(row);
  EXPECT_LT(yaml.find("id:"), yaml.find("state:")) << yaml;
  EXPECT_LT(yaml.find("state:"), yaml.find("created:")) << yaml;
  EXPECT_LT(yaml.find("created:"), yaml.find("ratio:")) << yaml;
}

TEST(ListRendering, ValuesWithoutATOMLFormAreErrors) {
  // TOML has no null, so an absent element of a list cannot be written.
  EXPECT_THROW(Output::renderTOML(std::vector<std::optional<std::string>>{std::nullopt}),
               std::invalid_argument);
  // 18446744073709551615 is above the signed 64-bit maximum of 9223372036854775807, the range TOML
  // integers are expected to fit.
  EXPECT_THROW(Output::renderTOML(
                   std::map<std::string, std::uint64_t>{{"big", std::numeric_limits<std::uint64_t>::max()}}),
               std::invalid_argument);
  EXPECT_THROW(Output::renderTOML(std::string("a scalar is no document")), std::invalid_argument);
}

// What a render call writes to standard output, and whether it failed.
struct Printed {
  std::string output;
  // Set when the call threw; output then still holds whatever was written before the exception.
  bool failed = false;
};

// Catches the exception inside the capture, so the capture is ended on that path too and does not
// run on into the next test.
template <class Render>
Printed printed(Render render) {
  Printed result;
  testing::internal::CaptureStdout();
  try {
    render();
  } catch (const std::exception&) {
    result.failed = true;
  }
  result.output = testing::internal::GetCapturedStdout();
  return result;
}

TEST(ListRendering, RenderPrintsTheChosenFormatWithOneLineFeed) {
  const std::vector<Row> none;
  const std::vector<Row> rows = sampleRows();
  // Holds the rows by reference, so both vectors above must outlive the cases.
  struct Case {
    const char* name;
    const std::vector<Row>& rows;
    ListFormat format;
    bool quiet;
    std::string expected;
  };
  // Text that is not empty gets one line feed and empty text gets none, so a script reading an
  // empty quiet list sees no blank line.
  const std::vector<Case> cases = {
      {"empty table: the header alone", none, ListFormat::table, false, "ID  STATE\n"},
      {"empty quiet list: nothing at all", none, ListFormat::table, true, ""},
      {"empty JSON list", none, ListFormat::json, false, "[]\n"},
      {"empty TOML list", none, ListFormat::toml, false, "items = []\n"},
      {"empty YAML list", none, ListFormat::yaml, false, "[]\n"},
      {"quiet table", rows, ListFormat::table, true, "abc\ndef\n"},
      {"quiet changes nothing but the table", rows, ListFormat::json, true,
       Output::renderJSON(rows, JSONOptions::compact) + "\n"},
  };
  for (const Case& c : cases) {
    const Printed result =
        printed([&] { Output::render(c.rows, c.rows, c.format, c.quiet, JSONOptions::compact); });
    EXPECT_FALSE(result.failed) << c.name;
    EXPECT_EQ(result.output, c.expected) << c.name;
  }
}

TEST(ListRendering, AFailedRenderPrintsNothing) {
  // The null element makes the TOML encoding throw, which has to happen before the first byte is
  // written.
  const std::vector<std::optional<std::string>> payload{std::nullopt};
  bool tableAsked = false;
  const Printed failed = printed([&] {
    Output::render(payload, ListFormat::toml, JSONOptions::compact, [&] {
      // Records whether the table text was requested; building it for another format would be
      // wasted work.
      tableAsked = true;
      return std::string("table");
    });
  });
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.output, "");
  EXPECT_FALSE(tableAsked);
  // Here the payload is just a number, since the table format takes its text from the callback. An
  // empty table text prints no line feed either.
  const Printed emptyTable = printed(
      [] { Output::render(1, ListFormat::table, JSONOptions::compact, [] { return std::string(); }); });
  EXPECT_FALSE(emptyTable.failed);
  EXPECT_EQ(emptyTable.output, "");
}

}  // namespace
