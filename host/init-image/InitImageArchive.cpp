/*
 * Builds the archive in stages within a scratch directory: the members become a compressed layer,
 * the layer an image in a temporary store, and the store's saved layout a tar that is renamed to
 * the output path.
 */
#include "init-image/InitImageArchive.h"

#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "Vantrel/Image/InitImage.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Platform.h"
#include "VantrelOS/OwnedDirectory.h"
#include "init-image/ReproducibleArchive.h"

namespace initimage {

namespace fs = std::filesystem;

void writeInitImageArchive(const RootFilesystem& root, const std::string& reference, const fs::path& out) {
  // Made absolute first, because a bare file name has an empty parent path, which cannot be
  // created.
  const fs::path directory = fs::absolute(out).parent_path();
  fs::create_directories(directory);
  // Lying beside `out` keeps the final rename within one directory tree, and the random name keeps
  // parallel runs apart.
  const VantrelOS::OwnedDirectory scratch(directory, ".init-image-" + VantrelExtras::randomUUIDText());
  const fs::path& work = scratch.path();

  writeTar(root.members(), work / "rootfs.tar");
  gzipFile(work / "rootfs.tar", work / "rootfs.tar.gz");
  {
    Vantrel::ImageStore store(work / "store");
    Vantrel::InitImage::create(reference, work / "rootfs.tar.gz", VantrelOCI::Platform::current(), {}, store,
                               *store.contentStore());
    store.save({reference}, work / "layout");
  }
  writeTarOfDirectory(work / "layout", work / "image.tar");
  fs::rename(work / "image.tar", out);
}

}  // namespace initimage
