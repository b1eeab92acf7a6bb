/*
 * Turns each VM or monitor operation into one HTTP request and its answer into a record or an
 * Error. An operation encodes its record to JSON bytes when it has one and hands them to
 * sendForBody, which checks the status; operations with a result then decode the body, the others
 * drop it. The HTTP client, built once from the socket path, is the only state the operations
 * share.
 */
#include "CloudHypervisor/Client.h"

#include <string_view>

#include "CloudHypervisor/JSONForms.h"
#include "JSONCoding/FileURL.h"

namespace CloudHypervisor {

namespace {

// Runs in the constructor's initialiser list, so a bad URL throws before any Client exists.
std::string socketPathOf(std::string_view socketURL) {
  const auto path = JSONCoding::pathFromFileURL(socketURL);
  if (!path) throw Error(Error::InvalidSocketPath{std::string(socketURL)});
  return path->string();
}

// Both ends are included: 204 passes, while 304 and 404 do not.
bool isSuccess(const HTTPStatus& status) {
  return status.code >= 200 && status.code <= 299;
}

template <class Record>
std::vector<std::uint8_t> encoded(const Record& record) {
  const std::string text = JSONCoding::encode(record);
  return {text.begin(), text.end()};
}

template <class Record>
Record decoded(const std::vector<std::uint8_t>& body) {
  try {
    return JSONCoding::decode<Record>(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  } catch (...) {
    // Whatever decode throws becomes the cause of a Decoding error, and a copy of the body goes
    // along so the caller can see what failed to parse.
    throw Error(Error::Decoding{std::current_exception(), body});
  }
}

}  // namespace

Client::Client(std::string_view socketURL, std::shared_ptr<spdlog::logger> logger,
               std::chrono::nanoseconds requestTimeout)
    : http_(std::make_unique<HTTPOverUDSClient>(socketPathOf(socketURL), std::move(logger), requestTimeout)) {
}

void Client::shutdown() {
  http_->shutdown();
}

void Client::sendVoid(const std::string& method, const std::string& path,
                      const std::optional<std::vector<std::uint8_t>>& body) {
  // The answer's body is dropped unread, so a 204 without content and a 200 with text both count
  // as success.
  sendForBody(method, path, body);
}

std::vector<std::uint8_t> Client::sendForBody(const std::string& method, const std::string& path,
                                              const std::optional<std::vector<std::uint8_t>>& body) {
  auto response = http_->send(method, path, body);
  // Checked before the body is handed out, so the text of a failed answer reaches the caller
  // inside Http and is never decoded as a record.
  if (!isSuccess(response.status)) throw Error(Error::Http{response.status, std::move(response.body)});
  // The explicit move is needed: a member of a local object is not moved implicitly on return, so
  // the body would be copied.
  return std::move(response.body);
}

void Client::vmCreate(const VmConfig& config) {
  sendVoid("PUT", "/api/v1/vm.create", encoded(config));
}

void Client::vmBoot() {
  sendVoid("PUT", "/api/v1/vm.boot", std::nullopt);
}

void Client::vmShutdown() {
  sendVoid("PUT", "/api/v1/vm.shutdown", std::nullopt);
}

void Client::vmPause() {
  sendVoid("PUT", "/api/v1/vm.pause", std::nullopt);
}

void Client::vmResume() {
  sendVoid("PUT", "/api/v1/vm.resume", std::nullopt);
}

VmInfo Client::vmInfo() {
  return decoded<VmInfo>(sendForBody("GET", "/api/v1/vm.info", std::nullopt));
}

PciDeviceInfo Client::vmAddDisk(const DiskConfig& disk) {
  return decoded<PciDeviceInfo>(sendForBody("PUT", "/api/v1/vm.add-disk", encoded(disk)));
}

PciDeviceInfo Client::vmAddFs(const FsConfig& fs) {
  return decoded<PciDeviceInfo>(sendForBody("PUT", "/api/v1/vm.add-fs", encoded(fs)));
}

PciDeviceInfo Client::vmAddNet(const NetConfig& net) {
  return decoded<PciDeviceInfo>(sendForBody("PUT", "/api/v1/vm.add-net", encoded(net)));
}

PciDeviceInfo Client::vmAddVsock(const VsockConfig& vsock) {
  return decoded<PciDeviceInfo>(sendForBody("PUT", "/api/v1/vm.add-vsock", encoded(vsock)));
}

void Client::vmRemoveDevice(const std::string& id) {
  // The request needs only this one key, so it is built in place: the id "disk0" is sent as
  // {"id":"disk0"}.
  sendVoid("PUT", "/api/v1/vm.remove-device", encoded(JSONCoding::Json::object({{"id", id}})));
}

VmmPingResponse Client::vmmPing() {
  return decoded<VmmPingResponse>(sendForBody("GET", "/api/v1/vmm.ping", std::nullopt));
}

void Client::vmmShutdown() {
  sendVoid("PUT", "/api/v1/vmm.shutdown", std::nullopt);
}

VmmInfo Client::vmmInfo() {
  return decoded<VmmInfo>(sendForBody("GET", "/api/v1/vmm.info", std::nullopt));
}

}  // namespace CloudHypervisor
