// A real OCI registry for tests: the distribution registry on 127.0.0.1 at a
// free port, with its own storage in a temporary directory, optionally behind
// TLS (a self-signed certificate made with openssl) and htpasswd Basic
// authentication. It is stopped when the fixture goes. The pieces it is made
// of (background processes, free ports, certificates) serve other test
// servers too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// A background process whose output goes to a log file; it is sent SIGTERM
// and reaped when the value goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool isRunning() const;
  // Whatever the process wrote so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path logFile_;
};

// A TCP port on 127.0.0.1 for a test server that cannot pick its own. It is
// reserved for this process until it ends: tests run in parallel, and two of
// them must never start their servers on the same port.
int freeLocalPort();

// How long a peer server a test starts may take to get ready: a Python
// server alone spends seconds on imports when the machine is busy.
inline constexpr std::chrono::seconds peerStartLimit{90};

// Waits for a server to create `file` once it is ready; throws
// std::runtime_error with the server's log when it ends first or the limit
// passes.
void waitForFile(const std::filesystem::path& file, const BackgroundProcess& process,
                 std::chrono::seconds limit);

// Waits for a server that listens on a port of its own choosing and writes
// the number to `portFile` (whole, through a rename) once it listens.
int waitForPortFile(const std::filesystem::path& portFile, const BackgroundProcess& process,
                    std::chrono::seconds limit);

// Waits until 127.0.0.1:port accepts connections; false when the process
// ends first or the limit passes.
bool waitForLocalPort(int port, const BackgroundProcess& process, std::chrono::seconds limit);

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM, also the only trust root tests need
  std::filesystem::path key;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl.
CertificateFiles makeSelfSignedCertificate(const std::filesystem::path& directory);

class RegistryFixture {
 public:
  struct Options {
    bool tls = true;
    // Basic authentication through htpasswd when both are set.
    std::optional<std::string> username;
    std::optional<std::string> password;
  };

  // The programs the options need that are missing, as a skip message; none
  // when the registry can run.
  static std::optional<std::string> unavailableReason(const Options& options);

  // Starts the registry and waits until it accepts connections; throws
  // std::runtime_error (with the registry's log) when it does not come up.
  explicit RegistryFixture(Options options);
  ~RegistryFixture();

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string hostAndPort() const;
  // "https://127.0.0.1:<port>" (http without TLS)
  std::string baseURL() const;
  // The certificate to trust (TLS only).
  const std::filesystem::path& certificateFile() const { return certificate_.certificate; }
  const std::filesystem::path& directory() const { return directory_.path(); }

 private:
  Options options_;
  TemporaryDirectory directory_;
  CertificateFiles certificate_;
  int port_ = 0;
  std::optional<BackgroundProcess> process_;
};

}  // namespace testsupport

// Skips the current test, with the reason, when the registry cannot run.
#define NARVO_REQUIRE_REGISTRY(options)                                                 \
  do {                                                                                  \
    if (const auto reason = ::testsupport::RegistryFixture::unavailableReason(options)) \
      GTEST_SKIP() << *reason;                                                          \
  } while (0)
