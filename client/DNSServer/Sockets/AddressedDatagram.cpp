/*
 * Formats a socket address as text, choosing the layout by the address family in the storage and,
 * for Unix-domain peers, using the stored length to find where the name ends.
 */
#include "DNSServer/Sockets/AddressedDatagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>

namespace DNSServer {

std::string SocketAddress::description() const {
  switch (storage.ss_family) {
    case AF_UNIX: {
      const auto* local = reinterpret_cast<const sockaddr_un*>(&storage);
      const std::size_t pathOffset = offsetof(sockaddr_un, sun_path);
      // An unnamed peer can have a length shorter than the offset of the path; the test keeps the
      // unsigned subtraction from wrapping round.
      std::size_t pathLength = length > pathOffset ? std::size_t(length) - pathOffset : 0;
      pathLength = std::min(pathLength, sizeof local->sun_path);
      std::string path(local->sun_path, pathLength);
      if (!path.empty() && path.front() == '\0') {
        // Only a path is cut at its first zero byte; an abstract name begins with one and is
        // bounded by the length alone.
        path.front() = '@';  // an abstract name
      } else if (const auto end = path.find('\0'); end != std::string::npos) {
        path.resize(end);
      }
      return "[UDS]" + path;
    }
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      return std::string("[IPv4]") + text + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      // The address gets no brackets of its own, so the port follows the last colon.
      return std::string("[IPv6]") + text + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    default:
      return "[unknown address family " + std::to_string(storage.ss_family) + "]";
  }
}

}  // namespace DNSServer
