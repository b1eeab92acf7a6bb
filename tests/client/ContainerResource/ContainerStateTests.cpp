/*
 * Pins the JSON form and derived members of the container state records by decoding and encoding
 * text and comparing it with exact strings. Most tests run a table of inputs through
 * decodeFailure, where "no error" stands for success, so the wording and path of each message are
 * part of what is checked. RuntimeStatus sits at the bottom: snapshots, statuses and list filters
 * each hold one, and its failure text resurfaces in their tables with a path added. A
 * ManagedContainer is built either from a snapshot or from a configuration plus a status, and
 * takes its id and labels from the configuration.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/ManagedContainer.h"
#include "ContainerResource/RuntimeStatus.h"
#include "RecordTestSupport.h"

namespace {

using namespace ContainerResource;

// Spliced into larger JSON texts, so it must stay one complete object with no trailing comma.
// Later tests expect its network "default" and hostname "web", so changing either value means
// changing those checks.
const std::string kAttachment =
    R"({"network":"default","hostname":"web","ipv4Address":"192.168.64.3/24","ipv4Gateway":"192.168.64.1"})";

TEST(RuntimeStatuses, ExactStringsOnly) {
  // The vectors are compared element by element, so adding, dropping or reordering a status fails
  // here, not only a changed set.
  EXPECT_EQ(std::vector<RuntimeStatus>(allRuntimeStatuses.begin(), allRuntimeStatuses.end()),
            (std::vector<RuntimeStatus>{RuntimeStatus::unknown, RuntimeStatus::stopped,
                                        RuntimeStatus::running, RuntimeStatus::stopping}));
  // The quotes turn the raw value into a JSON string, so each status is checked in both directions
  // against the same text.
  for (RuntimeStatus status : allRuntimeStatuses) {
    std::string text = "\"" + std::string(rawValue(status)) + "\"";
    EXPECT_EQ(recordtests::decode<RuntimeStatus>(text), status);
    EXPECT_EQ(recordtests::encode(status), text);
  }
  // Only the fact of a failure matters here: wrong case, empty text, an unlisted word, a number
  // and null must each be refused. The exact message is checked once, below.
  for (const char* text : {"\"Stopped\"", "\"\"", "\"paused\"", "1", "null"})
    EXPECT_NE(recordtests::decodeFailure<RuntimeStatus>(text), "no error") << text;
  EXPECT_EQ(recordtests::decodeFailure<RuntimeStatus>("\"Running\""),
            "decoding: dataCorrupted: Cannot initialize RuntimeStatus from invalid String value Running");
  // The plain lookup reports an unmatched spelling as nullopt, while decoding the same kind of
  // text raises an error.
  EXPECT_EQ(runtimeStatusFromRawValue("stopping"), RuntimeStatus::stopping);
  EXPECT_EQ(runtimeStatusFromRawValue("STOPPING"), std::nullopt);
}

TEST(ContainerSnapshots, MembersAndTheirKeys) {
  // Encoded once and pasted into the cases, so a failure comes from the members around the
  // configuration and not from the configuration itself.
  const std::string configuration = recordtests::encode(recordtests::sampleConfiguration());
  struct Case {
    std::string text;
    std::string failure;
  };
  // A null startedDate is accepted, but networks must be present even when empty. The third case
  // uses "state", the key that ContainerStatus reads, so "status" is reported as missing. In the
  // last case the path "networks.Index 0" names the failing array element, and hostname is the
  // first missing key that gets reported.
  const std::vector<Case> cases = {
      {R"({"configuration":)" + configuration + R"(,"status":"running","networks":[],"startedDate":null})",
       "no error"},
      {R"({"configuration":)" + configuration + R"(,"status":"running"})",
       "decoding: keyNotFound: No value associated with key \"networks\"."},
      {R"({"configuration":)" + configuration + R"(,"state":"running","networks":[]})",
       "decoding: keyNotFound: No value associated with key \"status\"."},
      {R"({"configuration":)" + configuration + R"(,"status":"paused","networks":[]})",
       "decoding: dataCorrupted at status: Cannot initialize RuntimeStatus from invalid String value paused"},
      {R"({"status":"running","networks":[]})",
       "decoding: keyNotFound: No value associated with key \"configuration\"."},
      {R"({"configuration":)" + configuration + R"(,"status":"running","networks":[{"network":"n"}]})",
       "decoding: keyNotFound at networks.Index 0: No value associated with key \"hostname\"."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::decodeFailure<ContainerSnapshot>(c.text), c.failure) << c.text;

  // id() has to read through to the configuration: after configuration.id changes from "one" to
  // "two", a separately stored copy would still answer "one".
  ContainerSnapshot snapshot(recordtests::sampleConfiguration("one"), RuntimeStatus::stopped, {},
                             std::nullopt);
  EXPECT_EQ(snapshot.id(), "one");
  snapshot.configuration.id = "two";
  EXPECT_EQ(snapshot.id(), "two");
  EXPECT_EQ(snapshot.platform(), snapshot.configuration.platform);
  std::string written = recordtests::encode(snapshot);
  // An absent start date leaves the key out altogether instead of writing null.
  EXPECT_EQ(written.find("startedDate"), std::string::npos);
  // The searched text ends with the closing brace, so it also fixes the member order: status, then
  // networks, then nothing more.
  EXPECT_NE(written.find(R"(,"status":"stopped","networks":[]})"), std::string::npos) << written;
}

TEST(ContainerStatuses, RoundTripKeepsAttachmentOrder) {
  // Two attachments with different network names make a change of order visible. The date 10.5 has
  // an exact binary form, so it can be compared with plain equality below.
  std::string text =
      R"({"state":"running","networks":[)" + kAttachment + "," +
      R"({"network":"second","hostname":"h","ipv4Address":"10.0.0.2/8","ipv4Gateway":"10.0.0.1"}],)" +
      R"("startedDate":10.5})";
  auto status = recordtests::decode<ContainerStatus>(text);
  // Stops the test here if the count is wrong, because the next lines index both elements.
  ASSERT_EQ(status.networks().size(), 2u);
  EXPECT_EQ(status.networks()[0].network(), "default");
  EXPECT_EQ(status.networks()[1].network(), "second");
  EXPECT_EQ(status.startedDate()->secondsSinceReferenceDate, 10.5);
  // Encodes and decodes again, so order and date must survive writing as well as reading.
  auto back = recordtests::decode<ContainerStatus>(recordtests::encode(status));
  EXPECT_EQ(back.state(), RuntimeStatus::running);
  EXPECT_EQ(back.networks()[1].network(), "second");
  EXPECT_EQ(back.startedDate(), status.startedDate());

  // The key is "state" here but "status" in ContainerSnapshot, so the JSON of one record can't
  // stand in for the other.
  EXPECT_EQ(recordtests::decodeFailure<ContainerStatus>(R"({"status":"running","networks":[]})"),
            "decoding: keyNotFound: No value associated with key \"state\".");
  // An empty list is still written, since the decoder requires the key, while the missing date is
  // dropped.
  EXPECT_EQ(recordtests::encode(ContainerStatus(RuntimeStatus::unknown, {}, std::nullopt)),
            R"({"state":"unknown","networks":[]})");
}

TEST(ContainerOptionRecords, ConstantsAndTheirJSON) {
  // These strings show which members are optional: signal, rootFsOverride and status vanish when
  // unset, but empty ids and labels are written because reading them back needs both keys.
  EXPECT_EQ(recordtests::encode(ContainerStopOptions::default_), R"({"timeoutInSeconds":5})");
  EXPECT_EQ(recordtests::encode(ContainerCreateOptions::default_), R"({"autoRemove":false})");
  EXPECT_EQ(recordtests::encode(ContainerListFilters::all), R"({"ids":[],"labels":{}})");

  struct Case {
    std::string text;
    std::string failure;
  };
  // The two large numbers sit at the edges of Int32. 2147483648 is one more than the maximum and
  // is refused, while -2147483648 is exactly the minimum and is accepted; no lower limit of zero
  // is applied while decoding.
  const std::vector<Case> stop = {
      {R"({"timeoutInSeconds":5,"signal":null})", "no error"},
      {R"({"signal":"SIGTERM"})",
       "decoding: keyNotFound: No value associated with key \"timeoutInSeconds\"."},
      {R"({"timeoutInSeconds":2147483648})",
       "decoding: dataCorrupted at timeoutInSeconds: Parsed JSON number <2147483648> does not fit in Int32."},
      {R"({"timeoutInSeconds":-2147483648})", "no error"},
  };
  for (const auto& c : stop)
    EXPECT_EQ(recordtests::decodeFailure<ContainerStopOptions>(c.text), c.failure) << c.text;
  // decodeFailure shows only that this text is accepted, so it is decoded again to see that null
  // becomes an empty optional.
  auto stopOptions = recordtests::decode<ContainerStopOptions>(R"({"timeoutInSeconds":5,"signal":null})");
  EXPECT_EQ(stopOptions.timeoutInSeconds, 5);
  EXPECT_EQ(stopOptions.signal, std::nullopt);

  // The last case shows that a supplied override is decoded in full: its type object has no keys,
  // and the error carries the path rootFsOverride.type.
  const std::vector<Case> create = {
      {"{}", "decoding: keyNotFound: No value associated with key \"autoRemove\"."},
      {R"({"autoRemove":true,"rootFsOverride":null})", "no error"},
      {R"({"autoRemove":true,"rootFsOverride":{"type":{},"source":"","destination":"","options":[]}})",
       "decoding: typeMismatch at rootFsOverride.type: Invalid number of keys found, expected one."},
  };
  for (const auto& c : create)
    EXPECT_EQ(recordtests::decodeFailure<ContainerCreateOptions>(c.text), c.failure) << c.text;

  // Status may be absent or null, but a value that is given must match a raw value exactly, so
  // "Running" fails on its capital letter.
  const std::vector<Case> filters = {
      {R"({"ids":[],"labels":{}})", "no error"},
      {R"({"ids":[],"labels":{},"status":null})", "no error"},
      {R"({"labels":{}})", "decoding: keyNotFound: No value associated with key \"ids\"."},
      {R"({"ids":[]})", "decoding: keyNotFound: No value associated with key \"labels\"."},
      {R"({"ids":[],"labels":{},"status":"Running"})",
       "decoding: dataCorrupted at status: Cannot initialize RuntimeStatus from invalid String value "
       "Running"},
  };
  for (const auto& c : filters)
    EXPECT_EQ(recordtests::decodeFailure<ContainerListFilters>(c.text), c.failure) << c.text;
}

TEST(ContainerListFilterPatterns, ExcludeAndWithoutMachines) {
  // The lookahead refuses a text only when the name runs right up to the end. With "machine", the
  // text "machine" is refused but "machine2" passes. An empty name therefore refuses only the
  // empty text.
  EXPECT_EQ(ContainerListFilters::exclude("a.b"), "^(?!a.b$)");
  EXPECT_EQ(ContainerListFilters::exclude(""), "^(?!$)");

  auto all = ContainerListFilters::all.withoutMachines();
  EXPECT_EQ(all.labels,
            (std::map<std::string, std::string>{{"com.veduv.container.plugin", "^(?!machine$)"}}));
  // withoutMachines() must work on a copy: all is a shared constant, and writing the label into it
  // would change what every other user of it lists.
  EXPECT_TRUE(ContainerListFilters::all.labels.empty());

  // The filter already has a pattern under the plugin label, so this covers replacement:
  // "^builder$" gives way to the machine pattern, the two aren't combined, and the unrelated tier
  // label, ids and status carry over.
  ContainerListFilters filter({"a", "b"}, RuntimeStatus::running,
                              {{"com.veduv.container.plugin", "^builder$"}, {"tier", "web"}});
  auto copy = filter.withoutMachines();
  EXPECT_EQ(copy.ids, filter.ids);
  EXPECT_EQ(copy.status, RuntimeStatus::running);
  EXPECT_EQ(copy.labels, (std::map<std::string, std::string>{{"com.veduv.container.plugin", "^(?!machine$)"},
                                                             {"tier", "web"}}));
  EXPECT_EQ(filter.labels.at("com.veduv.container.plugin"), "^builder$");
}

TEST(ManagedContainers, NameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Lengths 2 to 63 pass, so "a" and 64 characters fail on either side. Dot, underscore and hyphen
  // are accepted inside a name but not as its first character. The bytes c3 a9 are one accented
  // letter in UTF-8 and lie outside ASCII. "web\n" catches a pattern whose end anchor also matches
  // before a final newline. The case with a NUL passes its length of 4, because without it the
  // string would stop at "we", which is a valid name.
  const std::vector<Case> cases = {
      {"a1", true},
      {"web.1", true},
      {"My_Container-2", true},
      {std::string(63, 'x'), true},
      {"a", false},
      {"", false},
      {"-web", false},
      {"_web", false},
      {".web", false},
      {"web app", false},
      {"web/app", false},
      {"../etc", false},
      {"..", false},
      {std::string(64, 'x'), false},
      {std::string(10000, 'x'), false},
      {"caf\xc3\xa9", false},
      {"web\n", false},
      {"web\ttab", false},
      {std::string("we\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ManagedContainer::nameValid(c.name), c.valid) << c.name;
}

TEST(ManagedContainers, GeneratedIdsAreLowerCaseUUIDsThatPassTheNameRule) {
  std::string id = ManagedContainer::generateId();
  // 32 hex digits and 4 hyphens make 36 characters. The size must hold before the fixed positions
  // below are indexed.
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], '-') << id;
    else
      EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
  }
  // Index 14 is the first digit of the third group, where a UUID carries its version.
  EXPECT_EQ(id[14], '4') << "version 4";
  EXPECT_TRUE(ManagedContainer::nameValid(id));
  // Two random UUIDs could in theory be equal, but the chance is far too small to make this check
  // unreliable.
  EXPECT_NE(ManagedContainer::generateId(), id);
}

TEST(ManagedContainers, DerivedMembersAndJSON) {
  ContainerConfiguration configuration = recordtests::sampleConfiguration("web-1");
  // Labels are set before the snapshot is built, as the container is expected to report them.
  configuration.labels = {{"tier", "web"}};
  ContainerSnapshot snapshot(configuration, RuntimeStatus::running,
                             {recordtests::decode<Attachment>(kAttachment)}, JSONCoding::Date{42});
  // Building from a snapshot splits it: the configuration is kept, while status, networks and
  // start date are read back through status().
  ManagedContainer container(snapshot);
  EXPECT_EQ(container.id(), "web-1");
  EXPECT_EQ(container.name(), "web-1");
  EXPECT_EQ(container.creationDate(), configuration.creationDate);
  EXPECT_EQ(container.platform(), configuration.platform);
  EXPECT_EQ(container.status().state(), RuntimeStatus::running);
  EXPECT_EQ(container.status().networks().size(), 1u);
  EXPECT_EQ(container.status().startedDate(), JSONCoding::Date{42});
  EXPECT_EQ(container.labels().dictionary(), (ResourceLabels::Map{{"tier", "web"}}));

  // The key differs from the earlier one only in its capital letter. Labels that don't pass the
  // rules give an empty set from labels() instead of an exception, and the raw map stays readable
  // in the configuration.
  configuration.labels = {{"Tier", "web"}};
  ManagedContainer badLabels(configuration, ContainerStatus(RuntimeStatus::stopped, {}, std::nullopt));
  EXPECT_TRUE(badLabels.labels().empty());
  EXPECT_EQ(badLabels.configuration().labels.size(), 1u);

  std::string text = recordtests::encode(container);
  // rfind with position 0 can match only at the very start, so this is a prefix test: id comes
  // first, followed by the configuration.
  EXPECT_EQ(text.rfind(R"({"id":"web-1","configuration":{)", 0), 0u) << text;
  JSONCoding::Json json = JSONCoding::parse(text);
  // The written id is output only. Decoding ignores the altered value and takes "web-1" from the
  // configuration, so the two can't disagree after reading.
  json["id"] = "something-else";
  auto back = recordtests::decode<ManagedContainer>(json.dump());
  EXPECT_EQ(back.id(), "web-1");
  EXPECT_EQ(back.status().networks()[0].hostname(), "web");

  // The altered id is still in place, so the missing status is the only thing that decoding
  // complains about.
  json.erase("status");
  EXPECT_EQ(recordtests::decodeFailure<ManagedContainer>(json.dump()),
            "decoding: keyNotFound: No value associated with key \"status\".");
}

}  // namespace
