// An attached command for the tests that watch ProcessIO on real terminals
// and pipes: it joins its own standard streams to the init process of
// container "c1" on the (fake) API server and exits with that process's
// status, as `run` does.
//   ProcessIODriver [--tty] [--interactive] [--detach] <report file>
// The report file gets "pid=" and "flags-before=" (standard input's status
// flags, in decimal) once the driver runs, then "flags-after=" and either
// "status=" or "error=" (the failure's text) once it is done.
#include <fcntl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "VantrelError/VantrelError.h"

using namespace ContainerAPIClient;

namespace {

int attach(bool tty, bool interactive, bool detach) {
  ContainerClient client;
  auto io = ProcessIO::create(tty, interactive, detach);
  try {
    auto process = client.bootstrap("c1", io.stdio(), {});
    std::int32_t status = 0;
    if (detach) {
      process.start();
      io.closeAfterStart();
    } else {
      status = io.handleProcess(process, *spdlog::stderr_color_mt("attach"));
    }
    io.close();
    return status;
  } catch (...) {
    io.close();
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool tty = false;
  bool interactive = false;
  bool detach = false;
  std::string reportPath;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--tty")
      tty = true;
    else if (argument == "--interactive")
      interactive = true;
    else if (argument == "--detach")
      detach = true;
    else
      reportPath = argument;
  }
  std::ofstream report(reportPath);
  report << "pid=" << ::getpid() << "\nflags-before=" << ::fcntl(STDIN_FILENO, F_GETFL) << std::endl;
  std::string outcome;
  int status = 1;
  try {
    status = attach(tty, interactive, detach);
    outcome = "status=" + std::to_string(status);
  } catch (...) {
    outcome = "error=" + describeError(std::current_exception());
  }
  report << "flags-after=" << ::fcntl(STDIN_FILENO, F_GETFL) << "\n" << outcome << std::endl;
  return status;
}
