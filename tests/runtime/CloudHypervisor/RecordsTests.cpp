/*
 * Checks how the configuration and answer records turn into JSON and back. Golden tests compare
 * records built in C++ with fixture files, and tables then feed in JSON with a member missing,
 * mistyped or at the edge of its range to see whether decoding accepts it. Written JSON is mostly
 * compared as a parsed value through `written`, while direct comparisons with `encode` also pin
 * the text and member order. Refusals pass through `reads`, which turns a DecodingError into
 * false. `fullConfig` and `minimalConfig` mirror two fixture files, so a change on one side needs
 * the same change on the other.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CloudHypervisor/JSONForms.h"
#include "ScriptedMonitor.h"

using namespace CloudHypervisor;
using monitortests::fixture;

namespace {

// Written JSON as an order-insensitive value.
template <class T>
nlohmann::json written(const T& value) {
  // nlohmann::json keeps object members sorted by key, which is what drops the written order. The
  // order of array elements still counts.
  return nlohmann::json::parse(JSONCoding::encode(value));
}

// Only DecodingError counts as a refusal. Another exception type would escape and fail the test,
// so the decoder has to report bad input through its own error. The decoded value is dropped: true
// means the text was accepted, not that the fields hold the right values.
template <class T>
bool reads(const std::string& text) {
  try {
    JSONCoding::decode<T>(text);
    return true;
  } catch (const JSONCoding::DecodingError&) {
    return false;
  }
}

// The second disk leaves direct, iommu, id and pciSegment unset while the first sets them, so one
// golden comparison covers both written and omitted members within the same array.
VmConfig fullConfig() {
  return VmConfig{
      .cpus = {.bootVcpus = 2, .maxVcpus = 4},
      .memory = {.size = 1073741824, .hotplugSize = 536870912, .mergeable = false, .shared = true},
      .payload = {.kernel = "/var/lib/vm/vmlinux",
                  .initramfs = "/var/lib/vm/initrd.img",
                  .cmdline = "console=hvc0 root=/dev/vda rw"},
      .disks =
          std::vector<DiskConfig>{
              {.path = "/var/lib/vm/rootfs.ext4",
               .readonly = false,
               .direct = true,
               .iommu = false,
               .id = "_disk0",
               .pciSegment = 0,
               .imageType = ImageType::raw},
              {.path = "/var/lib/vm/data.qcow2", .readonly = true, .imageType = ImageType::qcow2}},
      .net = std::vector<NetConfig>{{.tap = "vmtap0",
                                     .ip = "192.168.249.1",
                                     .mask = "255.255.255.0",
                                     .mac = "12:34:56:78:9a:bc",
                                     .mtu = 1500,
                                     .numQueues = 2,
                                     .queueSize = 256,
                                     .id = "_net0"}},
      .fs = std::vector<FsConfig>{{.tag = "share0",
                                   .socket = "/run/vm/virtiofsd-share0.sock",
                                   .numQueues = 1,
                                   .queueSize = 1024,
                                   .id = "_fs0",
                                   .pciSegment = 1}},
      .vsock = VsockConfig{.cid = 3, .socket = "/run/vm/vsock.sock", .iommu = false, .id = "_vsock0"},
      .console = {.mode = ConsoleConfig::Mode::Pty},
      .serial = {.mode = ConsoleConfig::Mode::File, .file = "/var/log/vm/serial.log"},
  };
}

// Leaves disks, net, fs and vsock unset. The tests below copy this record and alter one part, and
// GoldenVmConfigurations also spells out its exact text, so a new value here has to be carried
// over there and to the fixture.
VmConfig minimalConfig() {
  return VmConfig{.cpus = {.bootVcpus = 1, .maxVcpus = 1},
                  .memory = {.size = 268435456},
                  .payload = {.kernel = "/boot/vmlinux"},
                  .console = {.mode = ConsoleConfig::Mode::Off},
                  .serial = {.mode = ConsoleConfig::Mode::Socket, .socket = "/run/vm/serial.sock"}};
}

// The minimal configuration's JSON with one member replaced (or removed when
// the replacement is discarded).
std::string minimalWith(const std::string& pointer, const nlohmann::json& replacement) {
  // Starts from the fixture instead of encoding minimalConfig(), so the reading tests do not
  // depend on the encoder being right.
  auto json = nlohmann::json::parse(fixture("vm-config-minimal.json"));
  const nlohmann::json::json_pointer at(pointer);
  // Erasing needs the parent object and the key: "/payload/kernel" splits into "/payload" and
  // "kernel", while "/serial" has the document root as its parent. Assigning through the pointer
  // creates a member that is not there yet, which is how "/disks" and "/vsock" get into a
  // configuration that has neither.
  if (replacement.is_discarded())
    json[at.parent_pointer()].erase(at.back());
  else
    json[at] = replacement;
  return json.dump();
}

// Built from value_t because a default-constructed json is null, and null is itself a replacement
// that the tables use. The marker has to stay distinct from it.
const nlohmann::json removed = nlohmann::json(nlohmann::json::value_t::discarded);

}  // namespace

// Each record is checked in both directions against the fixture. A round trip alone would still
// pass if encoder and decoder agreed on the same wrong member name.
TEST(Records, GoldenVmConfigurations) {
  EXPECT_EQ(written(fullConfig()), nlohmann::json::parse(fixture("vm-config-full.json")));
  EXPECT_EQ(JSONCoding::decode<VmConfig>(fixture("vm-config-full.json")), fullConfig());
  EXPECT_EQ(written(minimalConfig()), nlohmann::json::parse(fixture("vm-config-minimal.json")));
  EXPECT_EQ(JSONCoding::decode<VmConfig>(fixture("vm-config-minimal.json")), minimalConfig());
  // Members are written in declaration order, compact.
  EXPECT_EQ(JSONCoding::encode(minimalConfig()),
            R"({"cpus":{"boot_vcpus":1,"max_vcpus":1},"memory":{"size":268435456},)"
            R"("payload":{"kernel":"/boot/vmlinux"},"console":{"mode":"Off"},)"
            R"("serial":{"mode":"Socket","socket":"/run/vm/serial.sock"}})");
}

// The whole decoded record is compared, so an extra member in a fixture may neither cause a
// refusal nor disturb a known field. A field left unset in the expected record must also come out
// unset.
TEST(Records, GoldenAnswersIgnoreUnknownMembers) {
  const VmInfo expectedInfo{
      .config = {.cpus = {.bootVcpus = 1, .maxVcpus = 2},
                 .memory = {.size = 536870912},
                 .payload = {.kernel = "/boot/vmlinux", .cmdline = "console=ttyS0"},
                 .disks = std::vector<DiskConfig>{{.path = "/var/lib/vm/rootfs.ext4", .id = "_disk0"}},
                 .console = {.mode = ConsoleConfig::Mode::Off},
                 .serial = {.mode = ConsoleConfig::Mode::Tty}},
      .state = VmState::Running,
      .memoryActualSize = 536870912};
  EXPECT_EQ(JSONCoding::decode<VmInfo>(fixture("vm-info.json")), expectedInfo);

  const VmmPingResponse expectedPing{.version = "40.0.0",
                                     .pid = 4242,
                                     .features = std::vector<std::string>{"kvm", "io_uring"},
                                     .buildVersion = "v40.0-12-gabcdef0"};
  EXPECT_EQ(JSONCoding::decode<VmmPingResponse>(fixture("vmm-ping.json")), expectedPing);

  // The cid 4294967295 is 2^32 - 1, the largest value that ReadingDevices accepts, so this answer
  // also shows that it survives inside a nested optional configuration.
  const VmmInfo expectedVmm{
      .version = "40.0.0",
      .pid = 4242,
      .buildVersion = "v40.0",
      .config = VmConfig{.cpus = {.bootVcpus = 1, .maxVcpus = 1},
                         .memory = {.size = 268435456},
                         .payload = {.kernel = "/boot/vmlinux"},
                         .vsock = VsockConfig{.cid = 4294967295u, .socket = "/run/vm/vsock.sock"},
                         .console = {.mode = ConsoleConfig::Mode::Null},
                         .serial = {.mode = ConsoleConfig::Mode::Off}}};
  EXPECT_EQ(JSONCoding::decode<VmmInfo>(fixture("vmm-info.json")), expectedVmm);

  // The parentheses around the expected record keep the preprocessor from splitting the braced
  // initialiser at its comma into a further macro argument.
  EXPECT_EQ(JSONCoding::decode<PciDeviceInfo>(fixture("pci-device-info.json")),
            (PciDeviceInfo{.id = "_disk2", .bdf = "0000:00:06.0"}));

  // What was not kept is not written again.
  EXPECT_EQ(written(expectedInfo).at("config").at("cpus"),
            nlohmann::json::parse(R"({"boot_vcpus":1,"max_vcpus":2})"));
  EXPECT_FALSE(written(expectedInfo).contains("device_tree"));
}

// Three states of an optional member are kept apart here: absent, present with an empty, false or
// zero value, and null in the input. Null collapses into absent; the empty, false and zero values
// must not.
TEST(Records, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
  auto bare = minimalConfig();
  // The minimal serial console carries a socket path, so it is replaced as a whole to leave the
  // mode alone.
  bare.serial = {.mode = ConsoleConfig::Mode::Off};
  std::vector<std::string> keys;
  for (const auto& [key, value] : written(bare).items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"console", "cpus", "memory", "payload", "serial"}));

  // An empty list is a value of its own: it is written as [], reads back as a list with no
  // elements, and makes the record unequal to one that has no disks member.
  auto emptyDisks = minimalConfig();
  emptyDisks.disks = std::vector<DiskConfig>{};
  EXPECT_EQ(written(emptyDisks).at("disks"), nlohmann::json::array());
  const auto readBack = JSONCoding::decode<VmConfig>(JSONCoding::encode(emptyDisks));
  // ASSERT ends the test when the list is absent, since the next line dereferences the optional.
  ASSERT_TRUE(readBack.disks.has_value());
  EXPECT_TRUE(readBack.disks->empty());
  EXPECT_NE(readBack, minimalConfig());

  // The null is not remembered: {"size":5,"hotplug_size":null} decodes to the same record as
  // {"size":5} and is written back in that shorter form.
  const auto memory = JSONCoding::decode<MemoryConfig>(R"({"size":5,"hotplug_size":null})");
  EXPECT_EQ(memory, MemoryConfig{.size = 5});
  EXPECT_EQ(JSONCoding::encode(memory), R"({"size":5})");

  // NetConfig has no required member, so an empty object is a complete record in both directions.
  EXPECT_EQ(JSONCoding::encode(NetConfig{}), "{}");
  EXPECT_EQ(JSONCoding::decode<NetConfig>("{}"), NetConfig{});
  EXPECT_EQ(JSONCoding::encode(DiskConfig{.path = "/d"}), R"({"path":"/d"})");
  // An explicit false is written, while an unset readonly is left out, and the two records compare
  // unequal. Merging them would lose whether the caller had chosen a value.
  EXPECT_EQ(JSONCoding::encode(DiskConfig{.path = "/d", .readonly = false}),
            R"({"path":"/d","readonly":false})");
  EXPECT_NE((DiskConfig{.path = "/d", .readonly = false}), DiskConfig{.path = "/d"});
  EXPECT_EQ(JSONCoding::encode(FsConfig{.tag = "t", .socket = "/s"}), R"({"tag":"t","socket":"/s"})");
  // Null means absent for an optional enum member too, although an unrecognised text in the same
  // place is refused.
  EXPECT_EQ(JSONCoding::decode<DiskConfig>(R"({"path":"/d","image_type":null})"), DiskConfig{.path = "/d"});

  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // this builds an answer with three members, the last of them null.
  const auto info = JSONCoding::decode<VmInfo>(nlohmann::json{
      {"config", nlohmann::json::parse(fixture("vm-config-minimal.json"))},
      {"state", "Paused"},
      {"memory_actual_size", nullptr}}.dump());
  EXPECT_FALSE(info.memoryActualSize.has_value());
  std::vector<std::string> infoKeys;
  for (const auto& [key, value] : written(info).items()) infoKeys.push_back(key);
  EXPECT_EQ(infoKeys, (std::vector<std::string>{"config", "state"}));
  auto sized = info;
  // A reported size of zero must differ from no reported size at all.
  sized.memoryActualSize = 0;
  EXPECT_NE(sized, info);

  EXPECT_EQ(JSONCoding::decode<VmmPingResponse>(R"({"version":"1"})"), VmmPingResponse{.version = "1"});
  // An empty feature list likewise differs from an answer that has no features member.
  EXPECT_NE(JSONCoding::decode<VmmPingResponse>(R"({"version":"1","features":[]})"),
            VmmPingResponse{.version = "1"});
  EXPECT_EQ(JSONCoding::decode<VmmInfo>(R"({"version":"1","pid":7})"), (VmmInfo{.version = "1", .pid = 7}));
}

// The mode is not checked against file or socket: File without a path and Off with a path are both
// written as they stand. Code that relies on a matching pair has to check it for itself.
TEST(Records, ConsoleModeDoesNotTieFileOrSocket) {
  const ConsoleConfig fileless{.mode = ConsoleConfig::Mode::File};
  const ConsoleConfig offWithFile{.mode = ConsoleConfig::Mode::Off, .file = "/f"};
  EXPECT_EQ(JSONCoding::encode(fileless), R"({"mode":"File"})");
  EXPECT_EQ(JSONCoding::encode(offWithFile), R"({"mode":"Off","file":"/f"})");
  EXPECT_EQ(JSONCoding::decode<ConsoleConfig>(JSONCoding::encode(offWithFile)), offWithFile);

  auto a = minimalConfig();
  auto b = minimalConfig();
  EXPECT_EQ(a, b);
  // Both records are in Socket mode here, yet the file still counts in the comparison. Equality
  // does not skip a field because the mode makes no use of it.
  b.serial.file = "/other";
  EXPECT_NE(a, b);
}

TEST(Records, ReadingVmConfigurations) {
  // Each row but the last changes one member of a valid configuration, so that change alone
  // decides the result. Decoding checks presence, type and range but not sense: 64 vCPUs at boot
  // with a maximum of 1, an empty kernel path and a zero size are all accepted. A disk without a
  // path refuses the whole configuration, whereas a null vsock reads as absent.
  const struct {
    std::string name;
    std::string text;
    bool reads;
  } cases[] = {
      {"no serial", minimalWith("/serial", removed), false},
      {"no console", minimalWith("/console", removed), false},
      {"no payload", minimalWith("/payload", removed), false},
      {"no memory", minimalWith("/memory", removed), false},
      {"no cpus", minimalWith("/cpus", removed), false},
      {"serial null", minimalWith("/serial", nullptr), false},
      {"payload without kernel", minimalWith("/payload/kernel", removed), false},
      {"mode in small letters", minimalWith("/console/mode", "off"), false},
      {"mode in capitals", minimalWith("/console/mode", "OFF"), false},
      {"mode not a text", minimalWith("/console/mode", 0), false},
      {"largest size", minimalWith("/memory/size", 18446744073709551615ull), true},
      {"negative size", minimalWith("/memory/size", -1), false},
      {"size as text", minimalWith("/memory/size", "1G"), false},
      {"fraction of vCPUs", minimalWith("/cpus/boot_vcpus", 1.5), false},
      {"more vCPUs at boot than at most", minimalWith("/cpus/boot_vcpus", 64), true},
      {"empty kernel", minimalWith("/payload/kernel", ""), true},
      {"zero size", minimalWith("/memory/size", 0), true},
      {"disks holding a bad disk", minimalWith("/disks", nlohmann::json::array({{{"readonly", true}}})),
       false},
      {"vsock null", minimalWith("/vsock", nullptr), true},
      {"not an object", "[]", false},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which row failed. The
  // struct's own reads field does not hide the function template here.
  for (const auto& c : cases) EXPECT_EQ(reads<VmConfig>(c.text), c.reads) << c.name;

  // Just the mode text changes, so the fixture's socket path stays beside modes such as Off and
  // Tty and must not cause a refusal.
  for (const auto mode : {"Off", "Pty", "Tty", "File", "Socket", "Null"})
    EXPECT_TRUE(reads<VmConfig>(minimalWith("/serial/mode", mode))) << mode;
  // Acceptance alone would not show that the number is intact. 18446744073709551615 is 2^64 - 1: a
  // detour through double would round it up to 2^64, and a signed 64-bit integer could not hold
  // it.
  EXPECT_EQ(JSONCoding::decode<VmConfig>(minimalWith("/memory/size", 18446744073709551615ull)).memory.size,
            18446744073709551615ull);
  EXPECT_EQ(written(JSONCoding::decode<VmConfig>(minimalWith("/memory/size", 18446744073709551615ull))),
            nlohmann::json::parse(minimalWith("/memory/size", 18446744073709551615ull)));
}

TEST(Records, ReadingDevices) {
  // Each row carries its own instance of `reads` as a function pointer, which lets one table cover
  // several record types. The range rows come in pairs around a limit: pci_segment takes 65535 but
  // not 65536, and cid takes 4294967295 but not 4294967296, which must be refused instead of
  // wrapping to 0. Address texts are accepted without a check of their form.
  const struct {
    std::string name;
    bool (*read)(const std::string&);
    std::string text;
    bool reads;
  } cases[] = {
      {"disk without path", reads<DiskConfig>, R"({"readonly":true})", false},
      {"disk path null", reads<DiskConfig>, R"({"path":null})", false},
      {"empty path", reads<DiskConfig>, R"({"path":""})", true},
      {"image type Raw", reads<DiskConfig>, R"({"path":"/d","image_type":"Raw"})", true},
      {"image type raw", reads<DiskConfig>, R"({"path":"/d","image_type":"raw"})", false},
      {"image type UNKNOWN", reads<DiskConfig>, R"({"path":"/d","image_type":"UNKNOWN"})", false},
      {"image type other", reads<DiskConfig>, R"({"path":"/d","image_type":"Vmdk"})", false},
      {"readonly as text", reads<DiskConfig>, R"({"path":"/d","readonly":"yes"})", false},
      {"PCI segment 65535", reads<DiskConfig>, R"({"path":"/d","pci_segment":65535})", true},
      {"PCI segment 65536", reads<DiskConfig>, R"({"path":"/d","pci_segment":65536})", false},
      {"PCI segment -1", reads<FsConfig>, R"({"tag":"t","socket":"/s","pci_segment":-1})", false},
      {"share without socket", reads<FsConfig>, R"({"tag":"t"})", false},
      {"share without tag", reads<FsConfig>, R"({"socket":"/s"})", false},
      {"zero queue size", reads<FsConfig>, R"({"tag":"t","socket":"/s","queue_size":0})", true},
      {"largest cid", reads<VsockConfig>, R"({"cid":4294967295,"socket":"/s"})", true},
      {"cid one more", reads<VsockConfig>, R"({"cid":4294967296,"socket":"/s"})", false},
      {"negative cid", reads<VsockConfig>, R"({"cid":-1,"socket":"/s"})", false},
      {"zero cid", reads<VsockConfig>, R"({"cid":0,"socket":"/s"})", true},
      {"vsock without socket", reads<VsockConfig>, R"({"cid":3})", false},
      {"fraction of MTU", reads<NetConfig>, R"({"mtu":1500.5})", false},
      {"address not checked", reads<NetConfig>, R"({"ip":"not an address","mac":"zz"})", true},
      {"answer without bdf", reads<PciDeviceInfo>, R"({"id":"_disk1"})", false},
      {"answer without id", reads<PciDeviceInfo>, R"({"bdf":"0000:00:05.0"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.reads) << c.name;

  // Ties each JSON text to its enumerator through the record and through the two conversion
  // functions. The list is kept by hand, so a new enumerator goes untested until it gets a row.
  const struct {
    const char* text;
    ImageType type;
  } types[] = {{"Raw", ImageType::raw},
               {"Qcow2", ImageType::qcow2},
               {"FixedVhd", ImageType::fixedVhd},
               {"Vhdx", ImageType::vhdx},
               {"Unknown", ImageType::unknown}};
  for (const auto& t : types) {
    const DiskConfig disk{.path = "/d", .imageType = t.type};
    EXPECT_EQ(written(disk).at("image_type"), t.text);
    EXPECT_EQ(JSONCoding::decode<DiskConfig>(JSONCoding::encode(disk)), disk) << t.text;
    EXPECT_EQ(rawValue(t.type), t.text);
    EXPECT_EQ(imageTypeFromRawValue(t.text), t.type);
  }
  // Lookup is case-sensitive, and a text without a match gives nullopt instead of falling back to
  // ImageType::unknown, which has the text "Unknown".
  EXPECT_EQ(imageTypeFromRawValue("unknown"), std::nullopt);
  EXPECT_EQ(imageTypeFromRawValue("qcow2"), std::nullopt);
}

TEST(Records, ReadingAnswers) {
  const auto config = fixture("vm-config-minimal.json");
  // Both arguments are pasted in as raw JSON. The state brings its own quotes, which lets a row
  // pass 1 or null instead of a text, and extra brings its leading comma: "Created" with
  // ,"memory_actual_size":-1 ends the object as "state":"Created","memory_actual_size":-1}.
  const auto vmInfo = [&](const std::string& state, const std::string& extra = {}) {
    return R"({"config":)" + config + R"(,"state":)" + state + extra + "}";
  };
  // The pid limit is that of a signed 64-bit integer: 9223372036854775807 is read and one more is
  // refused. The config is required in VmInfo but optional in VmmInfo, where null reads as absent
  // while {} counts as present and fails for its missing members.
  const struct {
    std::string name;
    bool (*read)(const std::string&);
    std::string text;
    bool reads;
  } cases[] = {
      {"state Running", reads<VmInfo>, vmInfo(R"("Running")"), true},
      {"state running", reads<VmInfo>, vmInfo(R"("running")"), false},
      {"state not a text", reads<VmInfo>, vmInfo("1"), false},
      {"state null", reads<VmInfo>, vmInfo("null"), false},
      {"no config", reads<VmInfo>, R"({"state":"Created"})", false},
      {"negative memory size", reads<VmInfo>, vmInfo(R"("Created")", R"(,"memory_actual_size":-1)"), false},
      {"memory size fraction", reads<VmInfo>, vmInfo(R"("Created")", R"(,"memory_actual_size":0.5)"), false},
      {"incomplete config", reads<VmInfo>,
       R"({"config":{"cpus":{"boot_vcpus":1,"max_vcpus":1}},"state":"Created"})", false},
      {"ping without version", reads<VmmPingResponse>, R"({"pid":1})", false},
      {"ping version null", reads<VmmPingResponse>, R"({"version":null})", false},
      {"pid past 64 bits", reads<VmmPingResponse>, R"({"version":"1","pid":9223372036854775808})", false},
      {"largest pid", reads<VmmPingResponse>, R"({"version":"1","pid":9223372036854775807})", true},
      {"pid as text", reads<VmmPingResponse>, R"({"version":"1","pid":"1"})", false},
      {"features not texts", reads<VmmPingResponse>, R"({"version":"1","features":["kvm",1]})", false},
      {"features a text", reads<VmmPingResponse>, R"({"version":"1","features":"kvm"})", false},
      {"answer not an object", reads<VmmPingResponse>, R"("1.0")", false},
      {"monitor info config incomplete", reads<VmmInfo>, R"({"version":"1","config":{}})", false},
      {"monitor info config null", reads<VmmInfo>, R"({"version":"1","config":null})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.reads) << c.name;

  const struct {
    const char* text;
    VmState state;
  } states[] = {{"Created", VmState::Created},
                {"Running", VmState::Running},
                {"Shutdown", VmState::Shutdown},
                {"Paused", VmState::Paused},
                {"BreakPoint", VmState::BreakPoint}};
  for (const auto& s : states) {
    // The quotes are added here because vmInfo expects a JSON value, while the conversion
    // functions below take the bare text.
    EXPECT_EQ(JSONCoding::decode<VmInfo>(vmInfo(std::string("\"") + s.text + "\"")).state, s.state) << s.text;
    EXPECT_EQ(rawValue(s.state), s.text);
    EXPECT_EQ(vmStateFromRawValue(s.text), s.state);
  }
  // Differs from the accepted "BreakPoint" only in the case of one letter.
  EXPECT_EQ(vmStateFromRawValue("Breakpoint"), std::nullopt);
  EXPECT_EQ(consoleModeFromRawValue("Socket"), ConsoleConfig::Mode::Socket);
  EXPECT_EQ(consoleModeFromRawValue("socket"), std::nullopt);
  // This mode is the text "Null", which is not the same as a JSON null.
  EXPECT_EQ(rawValue(ConsoleConfig::Mode::Null), "Null");
}
