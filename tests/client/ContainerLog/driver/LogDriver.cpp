// Logs through the handlers in a process of its own.
//   LogDriver append <path> <label> <count>
//     appends <count> lines "<label> line <n>" through a file handler.
//   LogDriver syslog <directory>
//     in a private mount namespace (root only), puts a datagram socket at
//     /dev/log, logs through the system-log handler and the service bootstrap
//     (with a log path that cannot be made), and prints every datagram the
//     socket received, one per line.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "ContainerLog/FileLogHandler.h"
#include "ContainerLog/Logger.h"
#include "ContainerLog/OSLogHandler.h"
#include "ContainerLog/ServiceLogger.h"

using namespace ContainerLog;

namespace {

int append(const std::string& path, const std::string& label, int count) {
  Logger logger(label, std::make_unique<FileLogHandler>(label, "driver", path));
  for (int i = 0; i < count; ++i) logger.info(label + " line " + std::to_string(i));
  return 0;
}

int systemLog(const std::filesystem::path& directory) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("private /dev");
    return 3;
  }
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("/dev/log");
    return 3;
  }

  OSLogHandler handler("dev.orvend.test", "driver");
  handler.setMetadataValue("a", MetadataValue("1"));
  Logger logger("dev.orvend.test", handler.clone());
  logger.setLogLevel(LogLevel::trace);
  logger.warning("x");
  logger.critical("y", Metadata{{"b", "2"}});
  ::setlogmask(LOG_UPTO(LOG_INFO));  // debug entries masked out: not sent
  logger.debug("masked");
  ::setlogmask(LOG_UPTO(LOG_DEBUG));
  logger.trace("z");

  // A log path below a regular file cannot be created.
  const auto blocker = directory / "blocker";
  std::FILE* file = std::fopen(blocker.c_str(), "w");
  if (file != nullptr) std::fclose(file);
  Logger service = ServiceLogger::bootstrap("svc", "main", {}, false, blocker / "logs" / "svc.log");
  service.info("after fallback");

  // Each datagram arrived in order; none block once all are read.
  char buffer[2048];
  ssize_t received;
  while ((received = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    std::fwrite(buffer, 1, static_cast<std::size_t>(received), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "append" && argc == 5) return append(argv[2], argv[3], std::stoi(argv[4]));
  if (command == "syslog" && argc == 3) return systemLog(argv[2]);
  std::fprintf(stderr, "usage: LogDriver append <path> <label> <count> | syslog <directory>\n");
  return 2;
}
