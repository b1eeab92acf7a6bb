// A separate process for the connection tests.
//   xpcTestPeer serve <service>   answers the routes below until killed
// Routes (under "route"): "echo" returns the request's values; "delay" answers
// after "ms" milliseconds; "whoami" returns the sender's pid and euid; "readfd"
// returns what the descriptor under "fd" holds; "makefd" returns a pipe's read
// end holding "text"; "big" returns "size" bytes of data, byte i being
// i * 7 + "seed"; "endpoint" returns an anonymous listener's endpoint that
// answers "echo"; "notify" first sends a message of its own holding "note"
// (and "size" bytes of data, as "big" makes them), then answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "xpc/RuntimeDirectory.h"
#include "xpc/xpc.h"

using namespace xpc;

namespace {

xpc_object_t anonymousListener;

// "size" bytes under "data", byte i being i * 7 + "seed".
void setPatternData(const xpc_object_t& message, const xpc_object_t& request) {
  std::vector<std::uint8_t> bytes(xpc_dictionary_get_uint64(request, "size"));
  const auto seed = xpc_dictionary_get_uint64(request, "seed");
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  xpc_dictionary_set_data(message, "data", bytes.data(), bytes.size());
}

void answer(const xpc_connection_t& connection, const xpc_object_t& request) {
  const char* route = xpc_dictionary_get_string(request, "route");
  std::string name = route ? route : "";
  xpc_object_t reply = xpc_dictionary_create_reply(request);
  if (!reply) return;
  if (name == "echo") {
    xpc_dictionary_apply(request, [&](const std::string& key, const xpc_object_t& value) {
      xpc_dictionary_set_value(reply, key, value);
      return true;
    });
  } else if (name == "delay") {
    auto ms = xpc_dictionary_get_int64(request, "ms");
    xpc_dictionary_set_int64(reply, "ms", ms);
    std::thread([connection, reply, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      xpc_connection_send_message(connection, reply);
    }).detach();
    return;
  } else if (name == "whoami") {
    audit_token_t token;
    xpc_dictionary_get_audit_token(request, &token);
    xpc_dictionary_set_int64(reply, "pid", audit_token_to_pid(token));
    xpc_dictionary_set_int64(reply, "euid", audit_token_to_euid(token));
  } else if (name == "readfd") {
    int fd = xpc_dictionary_dup_fd(request, "fd");
    std::string text;
    char buffer[256];
    ssize_t n;
    while (fd >= 0 && (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    xpc_dictionary_set_string(reply, "text", text);
  } else if (name == "makefd") {
    int pipe[2];
    if (::pipe(pipe) == 0) {
      const char* text = xpc_dictionary_get_string(request, "text");
      if (text && ::write(pipe[1], text, std::strlen(text)) < 0) std::perror("write");
      ::close(pipe[1]);
      xpc_dictionary_set_value(reply, "fd", xpc_fd_create(pipe[0]));
      ::close(pipe[0]);
    }
  } else if (name == "big") {
    setPatternData(reply, request);
  } else if (name == "notify") {
    auto note = xpc_dictionary_create_empty();
    xpc_dictionary_set_string(note, "note", "before the reply");
    if (xpc_dictionary_get_uint64(request, "size") > 0) setPatternData(note, request);
    xpc_connection_send_message(connection, note);
  } else if (name == "endpoint") {
    xpc_dictionary_set_value(reply, "endpoint", xpc_endpoint_create(anonymousListener));
  }
  xpc_connection_send_message(connection, reply);
}

void serveConnections(const xpc_connection_t& listener) {
  xpc_connection_set_event_handler(listener, [](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
    xpc_connection_t connection = event;
    xpc_connection_set_event_handler(connection, [connection](xpc_object_t message) {
      if (xpc_get_type(message) == XPC_TYPE_DICTIONARY) answer(connection, message);
    });
    xpc_connection_activate(connection);
  });
  xpc_connection_activate(listener);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: xpcTestPeer serve <service>\n");
    return 2;
  }
  anonymousListener = xpc_connection_create(nullptr, nullptr);
  serveConnections(anonymousListener);
  auto listener = xpc_connection_create_mach_service(argv[2], nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
  serveConnections(listener);

  // Ready once the listener takes connections (a socket file left by an
  // earlier peer refuses them).
  const auto path = serviceSocketPath(argv[2], true);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  for (;;) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool accepted = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (accepted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
