/*
 * Carries out one build from request to exported result. runImageBuild checks the request and its
 * outputs first, then fetches the context and base images through the client, writes the
 * Dockerfile, ignore file and secrets to disk, and runs buildah on them while relaying output and
 * signals. For an "oci" output it pushes the finished image into an archive afterwards. The work
 * and secrets folders belong to the build and go with it, while the exports folder stays. Failures
 * found along the way are sent into the exchange and returned as a status through failed().
 */
#include "builder-shim/ImageBuild.h"

#include <spdlog/spdlog.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "builder-shim/BaseImages.h"
#include "builder-shim/BuildRequest.h"
#include "builder-shim/ChildProcess.h"
#include "builder-shim/ContextFetch.h"
#include "builder-shim/ImageImport.h"

namespace buildershim {

namespace fs = std::filesystem;

namespace {

// The end of buildah's error output that a failed build reports.
constexpr std::size_t keptErrorOutput = 4096;

struct Output {
  std::string type;
  std::map<std::string, std::string> fields;
};

// Splits a comma-separated list of key=value parts: "type=tar,dest=out" gives the type "tar" and
// the field "dest" with the value "out". Parts without an equals sign are dropped, and for a
// repeated key the last value stays.
Output parseOutput(const std::string& text) {
  Output output;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = text.substr(start, comma - start);
    const auto equals = part.find('=');
    if (equals != std::string::npos) {
      if (part.substr(0, equals) == "type")
        output.type = part.substr(equals + 1);
      else
        output.fields[part.substr(0, equals)] = part.substr(equals + 1);
    }
    // After the last part this is one past the size, which ends the loop.
    start = comma + 1;
  }
  return output;
}

// Removes a build's own folders however the build ends.
class Scratch {
 public:
  explicit Scratch(std::vector<fs::path> paths) : paths_(std::move(paths)) {
    // Leftovers of an earlier build under the same name are cleared first, so it starts from empty
    // folders.
    for (const auto& path : paths_) {
      fs::remove_all(path);
      fs::create_directories(path);
    }
  }
  ~Scratch() {
    // The overload with an error code does not throw on a filesystem error, which matters in a
    // destructor that may run while another exception is passing through.
    std::error_code ignored;
    for (const auto& path : paths_) fs::remove_all(path, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  std::vector<fs::path> paths_;
};

void writeFile(const fs::path& path, const std::string& content, fs::perms permissions) {
  // The temporary stream is destroyed at the end of the statement, so the content is flushed and
  // the file closed before its permissions are narrowed.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, permissions);
}

// Trailing line ends go first, otherwise the text after the last newline would be empty: "a\nb\n"
// gives "b". Text that is empty or holds only line ends gives an empty string.
std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Reports a failure twice, as an error message in the exchange and as the call's status.
// BUILD_FAILED maps to UNKNOWN, other types to INTERNAL.
grpc::Status failed(ClientExchange& client, proto::BuildErrorType type, const std::string& message) {
  try {
    client.sendError(type, message);
  } catch (const ExchangeEnded&) {
    // The status still tells the client, if it listens.
  }
  return grpc::Status(type == proto::BUILD_FAILED ? grpc::StatusCode::UNKNOWN : grpc::StatusCode::INTERNAL,
                      message);
}

}  // namespace

// Translates the kernel's machine name into the form used for image platforms, so "x86_64" becomes
// "linux/amd64". A name without a mapping is passed on unchanged after "linux/".
std::string hostPlatform() {
  utsname machine{};
  ::uname(&machine);
  const std::string name = machine.machine;
  if (name == "x86_64") return "linux/amd64";
  if (name == "aarch64" || name == "arm64") return "linux/arm64";
  if (name.starts_with("armv7")) return "linux/arm/v7";
  if (name == "i686" || name == "i386") return "linux/386";
  return "linux/" + name;
}

grpc::Status runImageBuild(ClientExchange& client, const Metadata& metadata, const BuildahSetup& buildah,
                           const BuilderPaths& paths) {
  BuildRequest request;
  try {
    // The build id becomes part of several paths below, so nothing may touch the disk before this
    // has accepted it.
    request = parseBuildRequest(metadata);
  } catch (const std::invalid_argument& error) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error.what());
  }
  if (request.platforms.size() > 1)
    return failed(client, proto::BUILD_FAILED, "this builder builds for one platform at a time");
  const std::string platform = request.platforms.empty() ? hostPlatform() : request.platforms.front();
  // Outputs are judged before the context is fetched, so an unsupported request fails without any
  // transfer.
  std::vector<Output> outputs;
  std::size_t filesystemOutputs = 0;
  for (const auto& text : request.outputs) {
    outputs.push_back(parseOutput(text));
    const auto& type = outputs.back().type;
    if (type == "tar" || type == "local")
      ++filesystemOutputs;
    else if (type != "oci")
      return failed(client, proto::BUILD_FAILED, "unsupported output type " + type);
  }
  if (filesystemOutputs > 1)
    return failed(client, proto::BUILD_FAILED, "this builder writes one tar or local output per build");

  // In lower case: buildah names an image pulled from a layout after the
  // layout's path, and image names have no capitals.
  std::string workName = request.buildID;
  std::transform(workName.begin(), workName.end(), workName.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const fs::path work = paths.work / workName;
  const fs::path secrets = paths.secrets / request.buildID;
  const fs::path exports = paths.exports / request.buildID;
  // Declared ahead of the steps that can fail, so its destructor covers every later return and
  // exception. The exports folder is left out because the results must outlive the build.
  const Scratch scratch({work, secrets});
  fs::create_directories(exports);
  const auto say = [&](const std::string& line) {
    const std::string text = line + "\n";
    client.sendOutput(proto::STDERR, text.data(), text.size());
  };

  try {
    fetchContext(client, work / "context");
    // buildah runs with --pull=never below, so each base image has to be in its storage before the
    // build starts.
    for (const auto& image : baseImages(request.dockerfile, request.buildArgs, platform)) {
      say("loading base image " + image.reference + " (" + image.platform + ") from the host");
      importBaseImage(client, buildah, image, work / "images");
    }
  } catch (const ExchangeEnded&) {
    // The end of the exchange travels on to the caller as it is; reporting a failed build would
    // need the very exchange that is gone.
    throw;
  } catch (const std::exception& error) {
    return failed(client, proto::BUILD_FAILED, error.what());
  }

  writeFile(work / "Dockerfile", request.dockerfile, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> arguments{"build",
                                     "--isolation",
                                     "chroot",
                                     "--pull=never",
                                     "--layers",
                                     "--signature-policy",
                                     buildah.policy.string(),
                                     "--platform",
                                     platform,
                                     "--iidfile",
                                     (work / "image-id").string(),
                                     "-f",
                                     (work / "Dockerfile").string()};
  // This tests for presence, not content: an ignore file that was sent empty is still written and
  // passed on.
  if (request.dockerignore) {
    writeFile(work / "ignore", *request.dockerignore, fs::perms::owner_read | fs::perms::owner_write);
    arguments.insert(arguments.end(), {"--ignorefile", (work / "ignore").string()});
  }
  if (!request.target.empty()) arguments.insert(arguments.end(), {"--target", request.target});
  if (request.noCache) arguments.push_back("--no-cache");
  for (const auto& argument : request.buildArgs) arguments.insert(arguments.end(), {"--build-arg", argument});
  for (const auto& label : request.labels) arguments.insert(arguments.end(), {"--label", label});
  std::size_t secretNumber = 0;
  // The map is walked in order of id, so the files are named "1", "2" and so on in that order.
  for (const auto& [id, content] : request.secrets) {
    // Named by number: the id is the client's text, not a file name.
    const fs::path file = secrets / std::to_string(++secretNumber);
    writeFile(file, content, fs::perms::owner_read);
    arguments.insert(arguments.end(), {"--secret", "id=" + id + ",src=" + file.string()});
  }
  for (const auto& tag : request.tags) arguments.insert(arguments.end(), {"-t", tag});
  // An "oci" output adds nothing here; it is produced by the push after the build.
  for (const auto& output : outputs) {
    if (output.type == "tar")
      arguments.insert(arguments.end(), {"--output", "type=tar,dest=" + (exports / "out.tar").string()});
    else if (output.type == "local")
      arguments.insert(arguments.end(), {"--output", "type=local,dest=" + (exports / "local").string()});
  }
  arguments.push_back((work / "context").string());

  std::string errorOutput;
  int status = 0;
  {
    ChildProcess child(buildah.command(arguments), buildah.environment());
    // The client's signals reach the build while it runs; the target is
    // cleared before the child goes, so a late signal reaches nothing.
    struct SignalTarget {
      std::mutex mutex;
      ChildProcess* child = nullptr;
    };
    // The handler shares ownership of the target, so its mutex and pointer stay valid even if the
    // handler is still held somewhere after this scope has ended.
    const auto target = std::make_shared<SignalTarget>();
    target->child = &child;
    client.onSignal([target](int number) {
      std::lock_guard lock(target->mutex);
      if (target->child) target->child->signal(number);
    });
    const auto detach = [&] {
      // The handler is taken away first, then the pointer is cleared under the lock. A signal
      // already being delivered holds that lock, so the child cannot be destroyed in the middle of
      // it.
      client.onSignal(nullptr);
      std::lock_guard lock(target->mutex);
      target->child = nullptr;
    };
    try {
      status = child.wait([&](ChildProcess::Stream stream, const char* data, std::size_t size) {
        if (stream == ChildProcess::Stream::error) {
          errorOutput.append(data, size);
          // Trimming starts only above 8192 bytes and cuts back to the last 4096, so a long build
          // does not shift the buffer with every small chunk.
          if (errorOutput.size() > 2 * keptErrorOutput)
            errorOutput.erase(0, errorOutput.size() - keptErrorOutput);
        }
        client.sendOutput(stream == ChildProcess::Stream::output ? proto::STDOUT : proto::STDERR, data, size);
      });
    } catch (...) {
      // Sending output can throw out of wait(). The signal target is detached first, then the
      // unwinding destroys the child, which kills buildah's process group.
      detach();
      throw;
    }
    detach();
  }
  if (status != 0) {
    // The last line of the error output serves as the message; the full output has already gone to
    // the client as it came.
    const std::string line = lastLine(errorOutput);
    return failed(client, proto::BUILD_FAILED,
                  line.empty() ? "buildah exited with status " + std::to_string(status) : line);
  }

  std::string imageID;
  // buildah wrote this file because of --iidfile; the id lets the push below name the image
  // without relying on a tag.
  std::ifstream(work / "image-id") >> imageID;
  for (const auto& output : outputs) {
    if (output.type != "oci") continue;
    // The first tag names the image in the archive. Without tags the build id does, put in lower
    // case because image names have no capitals: "Ab1" gives "localhost/build-ab1".
    std::string name =
        request.tags.empty() ? "localhost/build-" + request.buildID : normalizedName(request.tags.front());
    if (request.tags.empty())
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    try {
      runBuildah(buildah, {"push", "--quiet", "--signature-policy", buildah.policy.string(), "--format",
                           "oci", imageID, "oci-archive:" + (exports / "out.tar").string() + ":" + name});
    } catch (const std::exception& error) {
      return failed(client, proto::INTERNAL, error.what());
    }
  }
  spdlog::info("build {} done: image {}", request.buildID, imageID);
  return grpc::Status::OK;
}

}  // namespace buildershim
