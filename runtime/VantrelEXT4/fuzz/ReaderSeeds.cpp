// Writes small images made by the formatter into a directory, cut after
// their first inodes, as seeds of ext4ReaderFuzzer (reader-seeds.sh adds
// images made by mkfs.ext4).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/Reader.h"

namespace {

using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;

// Cuts the image after the first inodes of its table: everything the reader
// needs of these small images lies before that, the bitmaps after it.
void cut(const std::filesystem::path& image) {
  EXT4Reader reader(image.string());
  const std::uint64_t table = reader.getGroupDescriptor(0).inodeTableLow;
  std::filesystem::resize_file(image, table * reader.blockSize() + 32 * reader.superBlock().inodeSize);
}

class TextStream : public VantrelArchive::ReadableStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    const std::size_t count = std::min(maxLength, text_.size() - offset_);
    std::copy_n(text_.data() + offset_, count, buffer);
    offset_ += count;
    return static_cast<ssize_t>(count);
  }

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

void make(const std::filesystem::path& image, std::uint32_t blockSize) {
  Formatter formatter(image.string(), blockSize, 1);
  TextStream data(std::string(3 * blockSize + 100, 'd'));
  formatter.create("/d/e/f", std::nullopt, 0x81A4, FileTimestamps(), &data, 0, 0,
                   Formatter::Xattrs{{"user.a", std::vector<std::uint8_t>(10, 'v')}});
  formatter.link("/d/h", "/d/e/f");
  formatter.create("/l", FilePath("d/e/f"), 0xA1FF);
  formatter.create("/long", FilePath(std::string(70, 'x')), 0xA1FF);
  formatter.create("/d", std::nullopt, 0x41ED, FileTimestamps(), nullptr, 0, 0,
                   Formatter::Xattrs{{"user.b", std::vector<std::uint8_t>(300, 'w')}});
  formatter.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ext4ReaderSeeds <directory>\n";
    return 2;
  }
  const std::filesystem::path directory(argv[1]);
  std::filesystem::create_directories(directory);
  for (const std::uint32_t blockSize : {1024u, 2048u, 4096u}) {
    const auto image = directory / ("formatter-" + std::to_string(blockSize));
    make(image, blockSize);
    cut(image);
  }
}
