// A minimal guest for sandbox tests, run as the sandbox's first process. It
// serves, through the hybrid vsock library:
// - port 1024, where the guest agent would be: accepts and reads until the
//   host closes (the host's agent client never gets an answer);
// - port 5000: echoes every byte back;
// - port 5001: one command per connection, answered and then closed:
//     "cat <path>", "ls <path>", "write <path> <text>", "pid",
//     "owner <path>" ("<uid>:<gid>"), "write-as <uid> <gid> <path> <text>"
//     (with those filesystem ids), "chown <path> <uid> <gid>",
//     "mount <source> <target> <type> <ro|rw>" (a disk through the host
//     side, which mounts block filesystems for the guest), "ping <IPv4 address>",
//     "dial <host port> <text>", "drop-agent" (ends the connections of port
//     1024 from the guest's side), "exit <code>".
// With "--hello <port>" it first says "hello <pid>" to that host port.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vsock/GuestEndpoint.h"
#include "vsock/HostService.h"

namespace {

using VantrelOS::UniqueDescriptor;

void writeText(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (written <= 0) return;
    done += std::size_t(written);
  }
}

std::string readLine(int fd) {
  std::string line;
  char byte = 0;
  while (line.size() < 4096 && ::read(fd, &byte, 1) == 1 && byte != '\n') line.push_back(byte);
  return line;
}

std::string errorText(int code) {
  return "error " + std::to_string(code) + " " + std::strerror(code);
}

std::string catFile(const std::string& path) {
  UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return errorText(errno);
  std::string content;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(file.get(), buffer, sizeof buffer)) > 0) content.append(buffer, std::size_t(got));
  return content;
}

std::string listDirectory(const std::string& path) {
  DIR* directory = ::opendir(path.c_str());
  if (!directory) return errorText(errno);
  std::vector<std::string> names;
  while (auto* entry = ::readdir(directory))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += name + "\n";
  return text;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += std::uint32_t(data[i] << 8 | data[i + 1]);
  if (length % 2) sum += std::uint32_t(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

// One ICMP echo to the address; "ok" when its reply comes within 5 seconds.
std::string ping(const std::string& address) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return "error bad address";
  UniqueDescriptor socket(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!socket.valid()) return errorText(errno);
  std::uint8_t request[16] = {ICMP_ECHO, 0, 0, 0, 0x4e, 0x56, 0, 1, 'n', 'a', 'r', 'v', 'o', 'p', 'n', 'g'};
  const auto sum = checksum(request, sizeof request);
  request[2] = std::uint8_t(sum >> 8);
  request[3] = std::uint8_t(sum & 0xFF);
  if (::sendto(socket.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target) < 0)
    return errorText(errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{socket.get(), POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    std::uint8_t reply[1500];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(socket.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 20) continue;
    const std::size_t header = std::size_t(reply[0] & 0x0F) * 4;
    if (std::size_t(got) < header + 8) continue;
    const auto* icmp = reply + header;
    if (from.sin_addr.s_addr == target.sin_addr.s_addr && icmp[0] == ICMP_ECHOREPLY && icmp[4] == 0x4e &&
        icmp[5] == 0x56)
      return "ok";
  }
  return "error no reply";
}

std::string mountCommand(vsock::HostServiceClient* host, std::istringstream& words) {
  std::string source, target, type, mode;
  words >> source >> target >> type >> mode;
  const unsigned long flags = mode == "ro" ? MS_RDONLY : 0;
  struct stat status {};
  if (host && ::stat(source.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
    try {
      const auto mount = host->mountDisk(status.st_rdev, type, flags, "");
      if (::move_mount(mount.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return errorText(errno);
    } catch (const std::system_error& error) {
      return errorText(error.code().value());
    }
    return "ok";
  }
  if (::mount(source.c_str(), target.c_str(), type.c_str(), flags, nullptr) != 0) return errorText(errno);
  return "ok";
}

std::string dialHost(vsock::GuestEndpoint& endpoint, std::istringstream& words) {
  std::uint32_t port = 0;
  std::string text;
  words >> port >> text;
  try {
    auto connection = endpoint.connect(port);
    writeText(connection.get(), text + "\n");
    return "ok " + readLine(connection.get());
  } catch (const std::system_error& error) {
    return errorText(error.code().value());
  }
}

// The connections of port 1024 that are open, for "drop-agent".
std::mutex agentMutex;
std::condition_variable agentConnected;
std::set<int> agentConnections;

void drain(UniqueDescriptor connection) {
  {
    std::lock_guard lock(agentMutex);
    agentConnections.insert(connection.get());
  }
  agentConnected.notify_all();
  char buffer[4096];
  while (::read(connection.get(), buffer, sizeof buffer) > 0) {
  }
  std::lock_guard lock(agentMutex);
  agentConnections.erase(connection.get());
}

// The host's connection may still be on its way to the thread that serves
// it, so this waits a while for one.
std::string dropAgent() {
  std::unique_lock lock(agentMutex);
  agentConnected.wait_for(lock, std::chrono::seconds(30), [] { return !agentConnections.empty(); });
  for (int fd : agentConnections) ::shutdown(fd, SHUT_RDWR);
  return "ok " + std::to_string(agentConnections.size());
}

std::string writeFile(const std::string& path, const std::string& text) {
  UniqueDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return errorText(errno);
  if (::write(file.get(), text.data(), text.size()) != ssize_t(text.size())) return errorText(errno);
  return "ok";
}

std::string ownerOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return errorText(errno);
  return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
}

// The filesystem ids are the calling thread's own (the raw system calls,
// unlike the C library's setuid family), and every command has a thread.
std::string writeFileAs(std::istringstream& words) {
  unsigned uid = 0, gid = 0;
  std::string path, text;
  if (!(words >> uid >> gid >> path >> text)) return "error bad arguments";
  ::syscall(SYS_setfsgid, gid);
  ::syscall(SYS_setfsuid, uid);
  auto reply = writeFile(path, text);
  ::syscall(SYS_setfsuid, 0);
  ::syscall(SYS_setfsgid, 0);
  return reply;
}

std::string changeOwner(std::istringstream& words) {
  std::string path;
  unsigned uid = 0, gid = 0;
  if (!(words >> path >> uid >> gid)) return "error bad arguments";
  return ::lchown(path.c_str(), uid, gid) == 0 ? "ok" : errorText(errno);
}

void answer(vsock::GuestEndpoint& endpoint, vsock::HostServiceClient* host, UniqueDescriptor connection) {
  std::istringstream words(readLine(connection.get()));
  std::string command;
  words >> command;
  std::string path;
  std::string reply;
  if (command == "cat" && words >> path) {
    reply = catFile(path);
  } else if (command == "ls" && words >> path) {
    reply = listDirectory(path);
  } else if (command == "write" && words >> path) {
    std::string text;
    words >> text;
    reply = writeFile(path, text);
  } else if (command == "owner" && words >> path) {
    reply = ownerOf(path);
  } else if (command == "write-as") {
    reply = writeFileAs(words);
  } else if (command == "chown") {
    reply = changeOwner(words);
  } else if (command == "drop-agent") {
    reply = dropAgent();
  } else if (command == "pid") {
    reply = std::to_string(::getpid());
  } else if (command == "mount") {
    reply = mountCommand(host, words);
  } else if (command == "ping" && words >> path) {
    reply = ping(path);
  } else if (command == "dial") {
    reply = dialHost(endpoint, words);
  } else if (command == "exit") {
    int code = 0;
    words >> code;
    writeText(connection.get(), "ok");
    ::_exit(code);
  } else {
    reply = "error unknown command";
  }
  writeText(connection.get(), reply);
}

void echo(UniqueDescriptor connection) {
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(connection.get(), buffer, sizeof buffer)) > 0)
    writeText(connection.get(), std::string(buffer, std::size_t(got)));
}

template <class Handler>
std::thread serve(std::shared_ptr<vsock::PortListener> listener, Handler handler) {
  return std::thread([listener, handler] {
    for (;;) {
      auto connection = listener->accept();
      if (!connection.valid()) return;
      std::thread(handler, std::move(connection)).detach();
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint32_t> helloPort;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--hello") helloPort = std::uint32_t(std::stoul(argv[i + 1]));

  const auto host = vsock::HostServiceClient::fromEnvironment();
  vsock::GuestEndpoint endpoint;
  auto echoPort = endpoint.listen(5000);
  auto commandPort = endpoint.listen(5001);
  auto agentPort = endpoint.listen(1024);  // last: once it answers, every port does
  std::vector<std::thread> servers;
  servers.push_back(serve(echoPort, echo));
  servers.push_back(serve(commandPort, [&endpoint, &host](UniqueDescriptor connection) {
    answer(endpoint, host.get(), std::move(connection));
  }));
  servers.push_back(serve(agentPort, drain));
  std::printf("narvo test guest: ready as pid %d\n", int(::getpid()));
  std::fflush(stdout);

  if (helloPort) {
    try {
      auto connection = endpoint.connect(*helloPort);
      writeText(connection.get(), "hello " + std::to_string(::getpid()) + "\n");
    } catch (const std::system_error& error) {
      std::printf("narvo test guest: no host listener on port %u: %s\n", *helloPort, error.what());
      std::fflush(stdout);
    }
  }
  for (auto& server : servers) server.join();
  return 0;
}
