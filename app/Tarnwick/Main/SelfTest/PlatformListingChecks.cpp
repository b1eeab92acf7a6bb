// The facade's listings, a volume's round trip and the in-container file
// browser on a throw-away container.
#include <algorithm>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/FileSystem/ContainerFiles.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest::Checks {

namespace {

// The dash stands in when the record has no image or the image has no reference; it matches
// neither path that listings() looks for, so such a record passes.
std::string imageText(const Tarnwick::ContainerRecord& record) {
  const auto& image = record.configuration.image;
  return image && image->reference ? *image->reference : "\u2014";
}

}  // namespace

// The results of four of the five calls are dropped: for them the check is only that they return
// without throwing.
void listings() {
  const auto containers = ContainerService::listContainers();
  ContainerService::listImages();
  ContainerService::listVolumes();
  ContainerService::listNetworks();
  ContainerService::diskUsage();
  for (const auto& record : containers) {
    const auto image = imageText(record);
    // Substring tests, so registry and tag do not matter: "host/vantrel/vminit:1" matches. The
    // leading slash requires something before that path.
    if (image.find("/vantrel/vminit") != std::string::npos ||
        image.find("/container-builder-shim/") != std::string::npos)
      fail("infra container (buildkit) leaked into listContainers");
  }
}

void volumeCreateDelete() {
  const std::string name = "narvo-selftest-vol";
  // A run killed between the creation and the deletion left the volume.
  ignoringErrors([&] { ContainerService::deleteVolume(name); });
  ContainerService::createVolume(name, std::nullopt);
  const auto volumes = ContainerService::listVolumes();
  // none_of is true for an empty list, so a listing without any volume fails too.
  if (std::none_of(volumes.begin(), volumes.end(), [&](const auto& volume) { return volume.name == name; }))
    fail("volume missing after create");
  // Unlike the first deletion, this one is part of the check: an error here fails it.
  ContainerService::deleteVolume(name);
}

// One file makes the whole trip: uploaded, found in the listing with its size, downloaded,
// compared and deleted. Each step relies on the one before.
void fileBrowser() {
  const std::string container = "narvo-fs-test";
  const std::string content = "hello from narvo\n";
  deleteQuietly(container);
  // The sleep keeps the container up while the steps below work in it, so together they have 120
  // seconds.
  probeRun(container, {}, {}, {"sleep", "120"});
  Deferred deferred;
  deferred.arm([container] { deleteLater(container); });

  const auto root = ContainerService::listDirectory(container, "/");
  if (std::none_of(root.begin(), root.end(),
                   [](const auto& entry) { return entry.name == "etc" && entry.isDirectory; })) {
    std::vector<std::string> names;
    for (const auto& entry : root) names.push_back(entry.name);
    fail("/ listing missing etc dir: " + listText(names));
  }

  // The upload names only a target directory, so the file is expected in /tmp under this same
  // random name.
  const auto upload = temporaryDirectory() / ("narvo-fs-" + uuidText() + ".txt");
  writeTextAtomically(upload, content);
  deferred.arm([upload] { std::filesystem::remove(upload); });
  ContainerService::uploadFile(container, upload, "/tmp");
  const std::string fileName = upload.filename().string();

  const auto tmp = ContainerService::listDirectory(container, "/tmp");
  const auto uploaded =
      std::find_if(tmp.begin(), tmp.end(), [&](const auto& entry) { return entry.name == fileName; });
  if (uploaded == tmp.end()) fail("uploaded file not found in /tmp");
  // The 16 characters of "hello from narvo" and the line feed make 17 bytes. A change of the
  // content needs this number and the message changed with it.
  if (uploaded->size != 17) fail("wrong size after upload: " + std::to_string(uploaded->size) + " (want 17)");

  const auto download = temporaryDirectory() / ("narvo-fs-back-" + uuidText() + ".txt");
  // Armed before the download, so a partly written file goes as well; removing a path that does
  // not exist is no error for std::filesystem::remove.
  deferred.arm([download] { std::filesystem::remove(download); });
  ContainerService::downloadFile(container, "/tmp/" + fileName, download);
  const auto back = readText(download);
  // A file that cannot be read is reported apart from one with the wrong content.
  if (!back) throw std::runtime_error("cannot read " + download.string());
  if (*back != content) fail("download content mismatch: " + quotedText(*back));

  ContainerService::deletePath(container, "/tmp/" + fileName);
  const auto after = ContainerService::listDirectory(container, "/tmp");
  if (std::any_of(after.begin(), after.end(), [&](const auto& entry) { return entry.name == fileName; }))
    fail("file still present after delete");
}

}  // namespace SelfTest::Checks
