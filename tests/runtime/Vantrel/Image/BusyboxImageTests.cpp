// The busybox image that container tests run: what a store records of it and
// what its one layer holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "BusyboxImage.h"
#include "TestSupport.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "VantrelOCI/Platform.h"

namespace {

namespace fs = std::filesystem;

// "path" -> the mode column and link target of `tar -tv`.
std::map<std::string, std::pair<std::string, std::string>> layerEntries(const fs::path& blob) {
  std::map<std::string, std::pair<std::string, std::string>> entries;
  for (const auto& line :
       testsupport::linesOf(testsupport::runExpectingSuccess({"tar", "-tvzf", blob.string()}))) {
    // drwxr-xr-x 0/0 0 2026-12-17 20:51 bin/   or   lrwxrwxrwx 0/0 0 ... bin/sh -> busybox
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, name, arrow, target;
    // Splitting at white space leaves arrow and target empty for entries that are not links.
    fields >> mode >> owner >> size >> date >> time >> name >> arrow >> target;
    // Directory slashes and a leading "./" are dropped so that lookups need one spelling: "./bin/"
    // becomes "bin".
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.starts_with("./")) name.erase(0, 2);
    // Date and time are left out, so the comparison does not depend on when the image was built. A
    // directory's first value reads like "drwxr-xr-x 0/0 0".
    entries[name] = {mode + " " + owner + " " + size, target};
  }
  return entries;
}

TEST(BusyboxImage, AStoreRecordsItForThisHost) {
  NARVO_REQUIRE_BUSYBOX_IMAGE();
  testsupport::TemporaryDirectory directory;
  Vantrel::ImageStore store(directory / "store");
  const auto image = testsupport::storeBusyboxImage(store);
  EXPECT_EQ(image.reference(), testsupport::busyboxReference);
  EXPECT_EQ(store.get(testsupport::busyboxReference).digest(), image.digest());

  const auto host = VantrelOCI::Platform::current();
  const auto config = image.config(host);
  // The inner config is optional and is dereferenced below, so the test must stop here if it is
  // absent.
  ASSERT_TRUE(config.config);
  EXPECT_EQ(config.config->cmd, std::vector<std::string>{"/bin/sh"});
  EXPECT_EQ(config.config->workingDir, "/");
  EXPECT_EQ(config.config->env,
            std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
  const auto manifest = image.manifest(host);
  // Guards the access to layers[0] below.
  ASSERT_EQ(manifest.layers.size(), 1U);

  const auto layer = image.getContent(manifest.layers[0].digest);
  const auto entries = layerEntries(layer->path());
  const auto busybox = entries.find("bin/busybox");
  ASSERT_NE(busybox, entries.end());
  // The size must equal that of the host's own /bin/busybox. For a binary of 1000 bytes the text
  // would be "-rwxr-xr-x 0/0 1000": a regular executable owned by user and group 0.
  EXPECT_EQ(busybox->second.first, "-rwxr-xr-x 0/0 " + std::to_string(fs::file_size("/bin/busybox")));
  for (const char* applet : {"sh", "echo", "cat", "ls", "sleep", "true", "dd", "mkdir"}) {
    SCOPED_TRACE(applet);
    const auto link = entries.find(std::string("bin/") + applet);
    ASSERT_NE(link, entries.end());
    // The first character of the mode column is the file type, and 'l' marks a symbolic link. The
    // target is relative, so it resolves to bin/busybox wherever the layer is unpacked.
    EXPECT_EQ(link->second.first.front(), 'l');
    EXPECT_EQ(link->second.second, "busybox");
  }
  ASSERT_TRUE(entries.count("tmp"));
  // The first ten characters are the mode alone, before owner and size. The final 't' is the
  // sticky bit on a directory that everyone may write to.
  EXPECT_EQ(entries.at("tmp").first.substr(0, 10), "drwxrwxrwt");
  for (const char* directory : {"dev", "proc", "sys", "root", "run", "var", "etc/passwd", "etc/group"})
    EXPECT_TRUE(entries.count(directory)) << directory;
}

}  // namespace
