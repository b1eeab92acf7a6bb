// A UDP server for containers under test, which busybox lacks: answers each
// datagram on the port given as its argument with "echo:" and the datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: narvo-udp-echo <port>\n", stderr);
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("narvo-udp-echo");
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  char buffer[2048];
  std::memcpy(buffer, "echo:", 5);
  while (true) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto count =
        ::recvfrom(fd, buffer + 5, sizeof buffer - 5, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0) continue;
    ::sendto(fd, buffer, static_cast<std::size_t>(count) + 5, 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}
