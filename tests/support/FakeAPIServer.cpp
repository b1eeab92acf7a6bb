/*
 * Turns the replies a test scripts into a JSON file, runs a child process that serves them, and
 * reads back the requests that process logged. FakeReply methods just fill fields; nothing is
 * opened or sent until the child acts on them. start() serialises the whole script in one go, so
 * answer() has to come before it. Requests come back through requests.jsonl in the scratch
 * directory, one JSON object per line, which requests() polls.
 */
#include "FakeAPIServer.h"

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../host/xpc/XPCTestSupport.h"
#include "VantrelExtras/HexDigit.h"

using nlohmann::json;

namespace testsupport {

namespace {

// Undoes the child's hex coding, two digits per byte: "4142" gives 4*16+1 = 65 and 4*16+2 = 66, so
// "AB". A lone last digit is ignored.
std::string unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t at = 0; at + 1 < text.size(); at += 2)
    bytes.push_back(static_cast<char>(VantrelExtras::hexDigitValue(text[at]) * 16 +
                                      VantrelExtras::hexDigitValue(text[at + 1])));
  return bytes;
}

RecordedValue recordedValue(const json& described) {
  RecordedValue value{
      described.at("type").get<std::string>(), unhex(described.at("text").get<std::string>()), {}};
  if (described.contains("elements"))
    for (const auto& element : described["elements"]) value.elements.push_back(recordedValue(element));
  return value;
}

std::vector<RecordedRequest> readRequests(const std::filesystem::path& path) {
  std::vector<RecordedRequest> requests;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    const json entry = json::parse(line);
    RecordedRequest request;
    request.route = entry.at("route").get<std::string>();
    request.connection = entry.at("connection").get<int>();
    for (const auto& [key, value] : entry.at("values").items()) request.values[key] = recordedValue(value);
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace

// The type tag stored here and in the methods below is matched by name in the child's
// Script::answer(), which throws on a tag it does not know; a new kind of value needs both sides.
FakeReply& FakeReply::string(std::string key, std::string value) {
  values_.push_back({std::move(key), "string", {std::move(value)}});
  return *this;
}

FakeReply& FakeReply::boolean(std::string key, bool value) {
  values_.push_back({std::move(key), "bool", {value ? "true" : "false"}});
  return *this;
}

FakeReply& FakeReply::int64(std::string key, std::int64_t value) {
  values_.push_back({std::move(key), "int64", {std::to_string(value)}});
  return *this;
}

FakeReply& FakeReply::uint64(std::string key, std::uint64_t value) {
  values_.push_back({std::move(key), "uint64", {std::to_string(value)}});
  return *this;
}

// start() puts the bytes into JSON as they are, and nlohmann's dump() throws on invalid UTF-8, so
// they have to be valid UTF-8.
FakeReply& FakeReply::data(std::string key, std::string bytes) {
  values_.push_back({std::move(key), "data", {std::move(bytes)}});
  return *this;
}

FakeReply& FakeReply::fileHolding(std::string key, std::string text) {
  values_.push_back({std::move(key), "fd", {std::move(text)}});
  return *this;
}

FakeReply& FakeReply::filesHolding(std::string key, std::vector<std::string> texts) {
  values_.push_back({std::move(key), "fds", std::move(texts)});
  return *this;
}

FakeReply& FakeReply::openFiles(std::string key, std::vector<std::string> paths) {
  values_.push_back({std::move(key), "openFiles", std::move(paths)});
  return *this;
}

FakeReply& FakeReply::echoSocket(std::string key) {
  values_.push_back({std::move(key), "echoSocket", {}});
  return *this;
}

FakeReply& FakeReply::after(std::chrono::milliseconds delay) {
  delay_ = delay;
  return *this;
}

FakeReply& FakeReply::progress(std::vector<std::pair<std::string, std::int64_t>> counts) {
  progress_.push_back(std::move(counts));
  return *this;
}

// The optional keeps three cases apart: no fake process, one that lets its output go at the end
// (false), and one whose output is held (true).
FakeReply& FakeReply::echoProcess(bool holdOutput) {
  echoProcessHoldingOutput_ = holdOutput;
  return *this;
}

FakeReply& FakeReply::writingFile(std::string pathKey, std::string content) {
  writeFile_ = {std::move(pathKey), std::move(content)};
  return *this;
}

FakeReply& FakeReply::afterProcessEnds() {
  afterProcessEnds_ = true;
  return *this;
}

// Delay, progress and writingFile() still work on an error reply, but values added to it are not
// sent, since the child throws before it builds the message.
FakeReply FakeReply::error(std::string code, std::string message) {
  FakeReply reply;
  reply.error_ = {std::move(code), std::move(message)};
  return reply;
}

// The child exits before it acts on the other settings, so anything chained onto this reply has no
// effect.
FakeReply FakeReply::hangUp() {
  FakeReply reply;
  reply.hangUp_ = true;
  return reply;
}

std::string RecordedRequest::type(const std::string& key) const {
  auto found = values.find(key);
  return found == values.end() ? "" : found->second.type;
}

std::string RecordedRequest::text(const std::string& key) const {
  auto found = values.find(key);
  return found == values.end() ? "" : found->second.text;
}

FakeAPIServer::FakeAPIServer(std::string service) : service_(std::move(service)) {}

// Defined here, where PeerProcess is a complete type, as its unique_ptr needs. process_ is the
// last member and so is destroyed before scratch_, whose files the child uses.
FakeAPIServer::~FakeAPIServer() = default;

void FakeAPIServer::answer(const std::string& route, FakeReply reply) {
  script_.emplace_back(route, std::move(reply));
}

void FakeAPIServer::start() {
  json script = json::array();
  for (const auto& [route, reply] : script_) {
    json values = json::array();
    for (const auto& value : reply.values_)
      values.push_back({{"key", value.key}, {"type", value.type}, {"texts", value.texts}});
    // The child reads these keys, afterProcessEnds and progress with at(), so they must be in
    // every entry; echoProcess, writeFile and error are looked up with contains() and written just
    // when set.
    json entry = {
        {"route", route}, {"delayMs", reply.delay_.count()}, {"hangUp", reply.hangUp_}, {"values", values}};
    if (reply.echoProcessHoldingOutput_)
      entry["echoProcess"] = {{"holdOutput", *reply.echoProcessHoldingOutput_}};
    entry["afterProcessEnds"] = reply.afterProcessEnds_;
    if (reply.writeFile_)
      entry["writeFile"] = {{"pathKey", reply.writeFile_->first}, {"content", reply.writeFile_->second}};
    entry["progress"] = reply.progress_;
    if (reply.error_) entry["error"] = {{"code", reply.error_->first}, {"message", reply.error_->second}};
    script.push_back(std::move(entry));
  }
  writeFile(scratch_ / "script.json", script.dump());
  writeFile(scratch_ / "requests.jsonl", "");
  process_ = std::make_unique<xpctest::PeerProcess>(
      std::vector<std::string>{FAKE_API_SERVER_PROCESS, service_, (scratch_ / "script.json").string(),
                               (scratch_ / "requests.jsonl").string()},
      scratch_ / "server.log");
}

void FakeAPIServer::stop() {
  if (process_) process_->stop();
}

// With count 0 the first read is returned at once. Running out of time is a non-fatal test
// failure, and the shorter list is still returned.
std::vector<RecordedRequest> FakeAPIServer::requests(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto requests = readRequests(scratch_ / "requests.jsonl");
  while (requests.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    requests = readRequests(scratch_ / "requests.jsonl");
  }
  EXPECT_GE(requests.size(), count) << "the fake server received fewer requests than expected";
  return requests;
}

std::vector<RecordedRequest> FakeAPIServer::requestsFor(const std::string& route) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : requests())
    if (request.route == route) matching.push_back(request);
  return matching;
}

RecordedRequest FakeAPIServer::onlyRequest() const {
  auto all = requests(1);
  EXPECT_EQ(all.size(), 1u) << "the fake server received other requests too";
  return all.empty() ? RecordedRequest{} : all.front();
}

// The child's identity() must build the same text, since tests compare the two.
std::string FakeAPIServer::identity(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return "unreadable";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

}  // namespace testsupport
