// `system kernel set`: makes a kernel file, an archive member or the
// recommended kernel the default kernel of the container system.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/URL.h"
#include "JSONCoding/FileURL.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "TerminalProgress/ProgressBar.h"
#include "TerminalProgress/ProgressConfig.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

namespace {

using Vantrel::SystemPlatform;

// Resolves against the current directory without requiring that the file exists; "." and ".."
// parts are kept as written.
std::filesystem::path absolutePath(const std::string& text) {
  return std::filesystem::absolute(std::filesystem::path(text));
}

// Tells whether the archive must be downloaded: only http and https count, and a text that did not
// parse as a URL is not remote.
bool isRemote(const std::optional<ContainerPersistence::URL>& url) {
  if (!url) return false;
  const std::string& text = url->absoluteString();
  // With no colon, find() gives npos and substr() returns the whole text, so "k.tar" is compared
  // as "k.tar" and does not match.
  std::string scheme = text.substr(0, text.find(':'));
  // URL schemes ignore case, so "HTTPS" must match too. Only ASCII letters are folded, which keeps
  // the result independent of the locale.
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme == "http" || scheme == "https";
}

// Text made only of the characters a URL may hold is a URL reference, if
// perhaps a relative one ("k.tar"), which is a URL without a protocol.
bool isURLReference(const std::string& text) {
  // Checks the characters alone, not the structure of a URL. "my kernel.tar" fails because of its
  // blank, "k.tar" passes.
  static constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

}  // namespace

// The match is exact, so "ARM64" is refused as well. The callers ask for the platform before they
// request an install, so a wrong architecture changes nothing.
SystemPlatform Application::KernelSet::getSystemPlatform() const {
  if (arch == "arm64") return SystemPlatform::linuxArm;
  if (arch == "amd64") return SystemPlatform::linuxAmd;
  throw VantrelError(VantrelError::Code::unsupported, "unsupported architecture " + arch);
}

void Application::KernelSet::downloadAndInstallWithProgressBar(const std::string& tarRemoteURL,
                                                               const std::string& kernelFilePath,
                                                               const SystemPlatform& platform,
                                                               const std::string& expectedDigest,
                                                               bool force) {
  TerminalProgress::ProgressConfig::Parameters settings;
  // Descriptor 2 is standard error, which keeps the progress display out of standard output.
  settings.terminal = 2;
  settings.itemsName = "it";
  settings.showTasks = true;
  settings.showItems = false;
  settings.totalTasks = 3;
  settings.width = 120;
  settings.clearOnFinish = true;
  settings.outputMode = TerminalProgress::ProgressConfig::OutputMode::ansi;
  TerminalProgress::ProgressBar bar{TerminalProgress::ProgressConfig(std::move(settings))};
  bar.start(0.04);
  try {
    // The callback holds a reference to the local `bar`, so it must not be called once this
    // function has returned.
    ContainerAPIClient::ClientKernel::installKernelFromTar(
        tarRemoteURL, kernelFilePath, platform,
        [&bar](const std::vector<TerminalProgress::ProgressUpdateEvent>& events) { bar.handler(events); },
        expectedDigest, force);
  } catch (...) {
    // The bar has to be finished on failure too, before the error goes on to the caller; otherwise
    // its display would still be active when the error is reported.
    bar.finish(false);
    throw;
  }
  bar.finish(false);
}

void Application::KernelSet::setKernelFromBinary() const {
  // Tested before binaryPath, so `--digest` given alone is answered with the message about
  // `--tar`.
  if (digest) throw ArgumentParser::ValidationError("'--digest' can only be used with '--tar'");
  if (!binaryPath) throw ArgumentParser::ValidationError("missing argument '--binary'");
  // The path is made absolute before it becomes a file URL, so that its meaning no longer depends
  // on this process's current directory.
  const std::string fileURL = JSONCoding::fileURLString(absolutePath(*binaryPath));
  ContainerAPIClient::ClientKernel::installKernel(fileURL, getSystemPlatform(), force);
}

// Requires tarPath to be set, which run() checks before the call; it is dereferenced here without
// a test.
void Application::KernelSet::setKernelFromTar() const {
  if (!binaryPath) throw ArgumentParser::ValidationError("missing argument '--binary'");
  const SystemPlatform platform = getSystemPlatform();
  const auto url = ContainerPersistence::URL::parse(*tarPath);
  const auto local = absolutePath(*tarPath);
  std::error_code error;
  // A remote URL is never looked up as a local file. The error_code form of exists() does not
  // throw, so a path that cannot be examined counts as absent and is handled as a URL below.
  if (!isRemote(url) && std::filesystem::exists(local, error)) {
    // A local archive needs no digest, so the optional is passed on as it is, and the empty
    // handler means that no progress is shown.
    ContainerAPIClient::ClientKernel::installKernelFromTar(local.string(), *binaryPath, platform, {}, digest,
                                                           force);
    return;
  }
  const auto invalidURL = [&] {
    return VantrelError(VantrelError::Code::invalidArgument,
                        "invalid remote URL '" + *tarPath + "' for argument '--tar'. Missing protocol?");
  };
  // The order decides which message the user sees. A text that neither parses nor looks like a URL
  // is reported as invalid at once; one that merely fails to parse is first asked for its digest,
  // and only with a digest reported as invalid.
  if (!url && !isURLReference(*tarPath)) throw invalidURL();
  if (!digest) throw ArgumentParser::ValidationError("'--digest' is required when '--tar' is a remote URL");
  if (!url) throw invalidURL();
  downloadAndInstallWithProgressBar(url->absoluteString(), *binaryPath, platform, *digest, force);
}

void Application::KernelSet::run() {
  if (recommended) {
    const auto config = loadContainerSystemConfig();
    const auto& kernel = config.kernel();
    log().info("Installing the recommended kernel from " + kernel.url().absoluteString() + "...");
    // The platform is the current one, not the one named by --arch, and the digest comes from the
    // configuration.
    downloadAndInstallWithProgressBar(kernel.url().absoluteString(), kernel.binaryPath(),
                                      SystemPlatform::current(), kernel.digest(), force);
    return;
  }
  if (tarPath) {
    setKernelFromTar();
    return;
  }
  setKernelFromBinary();
}

}  // namespace ContainerCommands
