/*
 * Builds a one-image OCI layout around the host's busybox by driving the umoci command, and loads
 * it into a store for container tests. busyboxImageLayout() builds once per process and keeps the
 * result in function statics; storeBusyboxImage() goes through it, so a test needs no separate
 * build call. A failing umoci command surfaces as std::runtime_error, so tests should ask
 * busyboxImageUnavailable() first and skip.
 */
#include "BusyboxImage.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "VantrelOCI/MediaTypes.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

const fs::path busybox = "/bin/busybox";
const std::string tag = "latest";

void run(const std::vector<std::string>& argv) {
  const auto result = runCommand(argv);
  if (result.exitStatus != 0) {
    std::string command;
    for (const auto& word : argv) command += (command.empty() ? "" : " ") + word;
    throw std::runtime_error("busybox image: '" + command + "' failed with " +
                             std::to_string(result.exitStatus) + ": " + result.standardError +
                             result.standardOutput);
  }
}

void makeRootFilesystem(const fs::path& rootfs) {
  for (const char* directory : {"bin", "dev", "etc", "proc", "root", "run", "sys", "tmp", "var"})
    fs::create_directories(rootfs / directory);
  // Set after creation because the umask cuts down the mode of a new directory but not this call,
  // so /tmp ends up exactly 1777.
  fs::permissions(rootfs / "tmp", fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(rootfs / "root", fs::perms::owner_all);
  fs::copy_file(busybox, rootfs / "bin" / "busybox", fs::copy_options::overwrite_existing);
  const auto applets = runCommand({busybox.string(), "--list"});
  if (applets.exitStatus != 0) throw std::runtime_error("busybox image: busybox --list failed");
  for (const auto& applet : linesOf(applets.standardOutput)) {
    // A link named busybox would collide with the binary just copied and make create_symlink
    // throw; a name with a slash would not be a plain entry of bin.
    if (applet.empty() || applet == "busybox" || applet.find('/') != std::string::npos) continue;
    fs::create_symlink("busybox", rootfs / "bin" / applet);
  }
  writeFile(rootfs / "etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  writeFile(rootfs / "etc" / "group", "root:x:0:\n");
}

// umoci names the image by its tag alone; the store takes the name from our
// own annotation first.
void nameImage(const fs::path& layout) {
  const auto indexPath = layout / "index.json";
  auto index = nlohmann::json::parse(readFile(indexPath));
  auto& manifests = index.at("manifests");
  if (manifests.size() != 1) throw std::runtime_error("busybox image: expected one image in the layout");
  manifests[0]["annotations"][std::string(VantrelOCI::AnnotationKeys::vantrelImageName)] = busyboxReference;
  writeFile(indexPath, index.dump());
}

// umoci adds content by difference: unpack the empty image, fill its rootfs, and let repack store
// what changed as a layer. nameImage() comes last, once no further umoci command will touch the
// index.
void buildLayout(const fs::path& work, const fs::path& layout) {
  const std::string image = layout.string() + ":" + tag;
  const fs::path bundle = work / "bundle";
  run({"umoci", "init", "--layout", layout.string()});
  run({"umoci", "new", "--image", image});
  run({"umoci", "unpack", "--rootless", "--image", image, bundle.string()});
  makeRootFilesystem(bundle / "rootfs");
  run({"umoci", "repack", "--image", image, bundle.string()});
  run({"umoci", "config", "--image", image, "--config.cmd", "/bin/sh", "--config.workingdir", "/",
       "--config.env", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
  // repack and config leave the blobs they replaced behind, unreferenced; gc drops those.
  run({"umoci", "gc", "--layout", layout.string()});
  fs::remove_all(bundle);
  nameImage(layout);
}

}  // namespace

std::optional<std::string> busyboxImageUnavailable() {
  if (!haveProgram("umoci")) return "needs umoci in PATH";
  if (!fs::is_regular_file(busybox)) return "needs " + busybox.string() + " (busybox-static)";
  return std::nullopt;
}

const fs::path& busyboxImageLayout() {
  static std::once_flag once;
  static std::optional<TemporaryDirectory> directory;
  static fs::path layout;
  // If the build throws, the flag stays unset and the next call tries again; emplace() then
  // replaces the earlier directory, so the retry starts from a new one.
  std::call_once(once, [] {
    directory.emplace();
    layout = directory->path() / "layout";
    buildLayout(directory->path(), layout);
  });
  return layout;
}

Vantrel::Image storeBusyboxImage(Vantrel::ImageStore& store) {
  for (auto& image : store.load(busyboxImageLayout()))
    if (image.reference() == busyboxReference) return image;
  throw std::runtime_error("busybox image: the store did not record " + busyboxReference);
}

}  // namespace testsupport
