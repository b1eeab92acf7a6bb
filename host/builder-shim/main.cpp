// container-builder-shim: the init process of the builder container. It
// serves the Builder service on vsock port 8088 (or --vsock-port) and runs
// each build with buildah inside the container.
//
//   container-builder-shim [--debug] [--vsock] [--vsock-port N] [--enable-qemu]
//
// "--vsock" is the only transport there is; "--enable-qemu" asks for
// emulated platforms, which a builder sharing the host's kernel does not
// register (it would change the host's binfmt table).
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "builder-shim/BuilderService.h"
#include "builder-shim/ChildProcess.h"
#include "vsock/GuestProcessPort.h"

namespace {

constexpr std::uint32_t defaultPort = 8088;
// A context archive comes in pieces of 4 MiB and a bit.
constexpr int maximumMessageSize = 64 << 20;

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t port = defaultPort;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--debug") {
      debug = true;
    } else if (option == "--vsock" || option == "--enable-qemu") {
    } else if (option == "--vsock-port" && i + 1 < argc) {
      port = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else {
      std::fprintf(stderr, "container-builder-shim: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  spdlog::set_default_logger(spdlog::stderr_color_mt("container-builder-shim"));
  spdlog::set_level(debug ? spdlog::level::debug : spdlog::level::info);
  if (::getpid() == 1) buildershim::startReapingOrphans();

  try {
    vsock::GuestProcessListener listener(port);
    buildershim::BuilderService service{buildershim::BuildahSetup{}, buildershim::BuilderPaths{}};
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    builder.SetMaxReceiveMessageSize(maximumMessageSize);
    const auto server = builder.BuildAndStart();
    if (!server) {
      spdlog::critical("the builder service did not start");
      return 1;
    }
    spdlog::info("serving the builder on vsock port {}", port);
    for (;;) {
      auto connection = listener.accept();
      // gRPC reads its connections without waiting.
      ::fcntl(connection.get(), F_SETFL, ::fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
      grpc::AddInsecureChannelFromFd(server.get(), connection.release());
    }
  } catch (const std::exception& error) {
    spdlog::critical("{}", error.what());
    return 1;
  }
}
