#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "RegistryFixture.h"
#include "Services/ContainerAPIService/Client/FileDownloader.h"
#include "TestSupport.h"
#include "VantrelOCI/Client/HttpClient.h"

namespace {

namespace fs = std::filesystem;
using ContainerAPIClient::FileDownloader;
using TerminalProgress::ProgressUpdateEvent;
using testsupport::BackgroundProcess;
using testsupport::peerStartLimit;
using testsupport::ScopedEnvironmentVariable;

// The body the peers serve for N bytes: byte i is i % 251.
std::string patternBody(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class EventRecorder {
 public:
  TerminalProgress::ProgressHandler handler() {
    return [this](std::vector<ProgressUpdateEvent> events) {
      std::lock_guard lock(mutex_);
      arrays_.push_back(std::move(events));
    };
  }

  std::vector<std::vector<ProgressUpdateEvent>> arrays() const {
    std::lock_guard lock(mutex_);
    return arrays_;
  }

  // Every array holds one event; the total sizes announced, and whether the
  // running sizes grow to `size`.
  std::vector<std::int64_t> totals() const {
    std::vector<std::int64_t> found;
    for (const auto& array : arrays()) {
      EXPECT_EQ(array.size(), 1u);
      if (array.front().kind() == ProgressUpdateEvent::Kind::addTotalSize)
        found.push_back(array.front().value());
    }
    return found;
  }

  void expectRunningSizesUpTo(std::int64_t size) const {
    std::int64_t last = 0;
    std::size_t count = 0;
    for (const auto& array : arrays()) {
      if (array.front().kind() != ProgressUpdateEvent::Kind::setSize) continue;
      EXPECT_GT(array.front().value(), last);
      last = array.front().value();
      ++count;
    }
    EXPECT_GT(count, 0u);
    EXPECT_EQ(last, size);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<ProgressUpdateEvent>> arrays_;
};

// The proxy variables a test sets; every other one is cleared meanwhile.
class ProxyEnvironment {
 public:
  ProxyEnvironment(std::optional<std::string> httpProxy, std::optional<std::string> httpsProxy,
                   std::optional<std::string> noProxy)
      : http_("HTTP_PROXY", httpProxy),
        https_("HTTPS_PROXY", httpsProxy),
        no_("NO_PROXY", noProxy),
        httpLower_("http_proxy", std::nullopt),
        httpsLower_("https_proxy", std::nullopt),
        noLower_("no_proxy", std::nullopt) {}

 private:
  ScopedEnvironmentVariable http_, https_, no_, httpLower_, httpsLower_, noLower_;
};

class DownloadPeers {
 public:
  explicit DownloadPeers(const fs::path& scratch) : scratch_(scratch) {}

  // python3 -m http.server over `directory`.
  int startFileServer(const fs::path& directory) {
    const int port = testsupport::freeLocalPort();
    processes_.push_back(std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                 directory.string(), std::to_string(port)},
        scratch_ / "http.server.log"));
    if (!testsupport::waitForLocalPort(port, *processes_.back(), peerStartLimit))
      throw std::runtime_error("http.server did not start: " + processes_.back()->log());
    return port;
  }

  int startOrigin(const std::optional<testsupport::CertificateFiles>& tls = std::nullopt) {
    std::vector<std::string> argv = {"python3", DOWNLOAD_PEERS_SCRIPT, "origin", next("origin.port")};
    if (tls) argv.insert(argv.end(), {tls->certificate.string(), tls->key.string()});
    return start(argv);
  }

  // The proxy's log of request lines is proxyLog().
  int startProxy(std::optional<int> port = std::nullopt) {
    std::vector<std::string> argv = {"python3", DOWNLOAD_PEERS_SCRIPT, "proxy", next("proxy.port"),
                                     proxyLog().string()};
    if (port) argv.push_back(std::to_string(*port));
    return start(argv);
  }

  fs::path proxyLog() const { return scratch_ / "proxy.log"; }
  std::string proxyRequests() const {
    return fs::exists(proxyLog()) ? testsupport::readFile(proxyLog()) : std::string();
  }

 private:
  std::string next(const std::string& name) {
    return (scratch_ / (std::to_string(processes_.size()) + name)).string();
  }

  int start(const std::vector<std::string>& argv) {
    const fs::path portFile = argv[3];
    processes_.push_back(std::make_unique<BackgroundProcess>(argv, portFile.string() + ".log"));
    return testsupport::waitForPortFile(portFile, *processes_.back(), peerStartLimit);
  }

  fs::path scratch_;
  std::vector<std::unique_ptr<BackgroundProcess>> processes_;
};

class FileDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served);
    fs::create_directories(downloads);
  }

  std::string local(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  testsupport::TemporaryDirectory scratch;
  fs::path served = scratch / "served";
  fs::path downloads = scratch / "downloads with space";
  DownloadPeers peers{scratch.path()};
  ProxyEnvironment noProxy{std::nullopt, std::nullopt, std::nullopt};
};

TEST_F(FileDownloaderTest, BodyWithItsLengthFromPythonHttpServer) {
  testsupport::writeFile(served / "kernel.tar", patternBody(1048576));
  const int port = peers.startFileServer(served);
  const auto target = downloads / "kernel copy.tar";
  EventRecorder recorder;
  FileDownloader::downloadFile(local(port, "/kernel.tar"), target, recorder.handler());

  EXPECT_EQ(testsupport::readFile(target), patternBody(1048576));
  EXPECT_EQ(recorder.totals(), std::vector<std::int64_t>{1048576});
  recorder.expectRunningSizesUpTo(1048576);
  EXPECT_EQ(testsupport::namesIn(downloads), std::vector<std::string>{"kernel copy.tar"});
}

TEST_F(FileDownloaderTest, BodyWithoutLengthAndWithoutProgressHandler) {
  const int port = peers.startOrigin();
  const auto target = downloads / "chunked";
  EventRecorder recorder;
  FileDownloader::downloadFile(local(port, "/chunked/300000"), target, recorder.handler());
  EXPECT_EQ(testsupport::readFile(target), patternBody(300000));
  EXPECT_TRUE(recorder.totals().empty());
  recorder.expectRunningSizesUpTo(300000);

  // Without a handler the file is written all the same, replacing the old one.
  FileDownloader::downloadFile(local(port, "/bytes/1000"), target, {});
  EXPECT_EQ(testsupport::readFile(target), patternBody(1000));
  EXPECT_EQ(testsupport::namesIn(downloads), std::vector<std::string>{"chunked"});
}

TEST_F(FileDownloaderTest, FailedDownloadsLeaveTheTargetAndNothingBesideIt) {
  const int fileServer = peers.startFileServer(served);
  const int origin = peers.startOrigin();
  const auto target = downloads / "kernel";
  testsupport::writeFile(target, "the kernel we had");

  const auto missing = clienttests::thrownBy<VantrelError>(
      [&] { FileDownloader::downloadFile(local(fileServer, "/missing"), target, {}); });
  EXPECT_EQ(missing.code, VantrelError::Code::internalError);
  EXPECT_EQ(missing.message,
            "failed to download " + local(fileServer, "/missing") + ": status 404 File not found");

  EXPECT_THROW(FileDownloader::downloadFile(local(origin, "/truncated/2000000"), target, {}),
               VantrelOCI::HttpClientError);

  EXPECT_EQ(testsupport::readFile(target), "the kernel we had");
  EXPECT_EQ(testsupport::namesIn(downloads), std::vector<std::string>{"kernel"});
}

TEST_F(FileDownloaderTest, URLsWithoutHTTPSchemeOrHostAreRefusedBeforeAnyConnection) {
  const auto target = downloads / "never";
  for (const std::string url :
       {"127.0.0.1/kernel", "ftp://127.0.0.1/kernel", "file:///etc/hostname", "http://"}) {
    const auto error =
        clienttests::thrownBy<VantrelError>([&] { FileDownloader::downloadFile(url, target, {}); });
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument) << url;
  }
  EXPECT_TRUE(testsupport::namesIn(downloads).empty());
}

TEST_F(FileDownloaderTest, PlainRequestsGoThroughTheProxyTheEnvironmentNames) {
  const int origin = peers.startOrigin();
  const int proxy = peers.startProxy();
  ProxyEnvironment environment("http://user:secret@127.0.0.1:" + std::to_string(proxy), std::nullopt,
                               std::nullopt);
  // A made-up name that only the proxy can reach.
  const std::string url = "http://downloads.test:" + std::to_string(origin) + "/bytes/5000";
  FileDownloader::downloadFile(url, downloads / "file", {});
  EXPECT_EQ(testsupport::readFile(downloads / "file"), patternBody(5000));
  EXPECT_EQ(peers.proxyRequests(), "GET " + url + " HTTP/1.1\n");
}

TEST_F(FileDownloaderTest, SecureRequestsTunnelThroughTheProxyAtPort8080UnlessBypassed) {
  NARVO_REQUIRE_ROOT();
  const auto certificate = testsupport::makeSelfSignedCertificate(scratch.path());
  ScopedEnvironmentVariable trust("SSL_CERT_FILE", certificate.certificate.string());
  // Port 8080 of a network namespace of the test's own is free.
  testsupport::inEmptyNetworkNamespace([&] {
    testsupport::runExpectingSuccess({"ip", "link", "set", "lo", "up"});
    DownloadPeers isolated(scratch.path());
    const int origin = isolated.startOrigin(certificate);
    isolated.startProxy(8080);
    const std::string url = "https://localhost:" + std::to_string(origin) + "/bytes/70000";
    {
      ProxyEnvironment environment(std::nullopt, "http://127.0.0.1", std::nullopt);
      FileDownloader::downloadFile(url, downloads / "tunnelled", {});
    }
    EXPECT_EQ(testsupport::readFile(downloads / "tunnelled"), patternBody(70000));
    EXPECT_EQ(isolated.proxyRequests(), "CONNECT localhost:" + std::to_string(origin) + " HTTP/1.1\n");
    {
      ProxyEnvironment environment(std::nullopt, "http://127.0.0.1", "example.org,localhost");
      FileDownloader::downloadFile(url, downloads / "direct", {});
    }
    EXPECT_EQ(testsupport::readFile(downloads / "direct"), patternBody(70000));
    EXPECT_EQ(isolated.proxyRequests(), "CONNECT localhost:" + std::to_string(origin) + " HTTP/1.1\n");
  });
}

TEST(FileDownloaderConfiguration, ConnectTimeoutAndProxyFromTheEnvironment) {
  using Environment = std::map<std::string, std::string>;
  const struct {
    std::string url;
    Environment environment;
    std::optional<std::pair<std::string, int>> proxy;
  } cases[] = {
      {"https://example.org/k", {{"HTTPS_PROXY", "http://proxy.test"}}, std::pair{"proxy.test", 8080}},
      {"https://example.org/k",
       {{"https_proxy", "http://u:p@proxy.test:3128"}},
       std::pair{"proxy.test", 3128}},
      {"http://example.org/k", {{"HTTPS_PROXY", "http://proxy.test"}}, std::nullopt},
      {"http://example.org/k", {{"HTTP_PROXY", "http://[::1]:9"}}, std::pair{"::1", 9}},
      {"https://example.org/k",
       {{"HTTPS_PROXY", "http://proxy.test"}, {"NO_PROXY", "example.org"}},
       std::nullopt},
      {"https://example.org/k", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto configuration = FileDownloader::clientConfiguration(c.url, c.environment);
    EXPECT_EQ(configuration.connectTimeout, std::chrono::seconds(30));
    ASSERT_EQ(configuration.proxy.has_value(), c.proxy.has_value()) << c.url;
    if (c.proxy) {
      EXPECT_EQ(configuration.proxy->host, c.proxy->first);
      EXPECT_EQ(configuration.proxy->port, c.proxy->second);
    }
  }
}

}  // namespace
