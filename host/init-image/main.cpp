// narvo-init-image: writes the init image archive of a platform install.
//
//   narvo-init-image --output FILE [--reference REF | --builder]
//                    [--program /IN/IMAGE=HOST-FILE]... [--tree /IN/IMAGE=HOST-PATH]...
//                    [--directory /IN/IMAGE]...
//
// A program comes with the loader and libraries it links; a tree is a file
// or a directory with everything below it; a directory is made empty. The
// reference defaults to the system configuration's default init image, or
// with --builder to its default builder image.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "ContainerPersistence/ContainerSystemConfig.h"
#include "init-image/InitImageArchive.h"
#include "init-image/RootFilesystem.h"

namespace {

int usage(const std::string& problem) {
  std::fprintf(stderr,
               "narvo-init-image: %s\nusage: narvo-init-image --output FILE [--reference REF | --builder] "
               "[--program /IN/IMAGE=HOST-FILE]... [--tree /IN/IMAGE=HOST-PATH]... "
               "[--directory /IN/IMAGE]...\n",
               problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> output;
  std::string reference = ContainerPersistence::VminitConfig::defaultImage();
  initimage::RootFilesystem root;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view option = argv[i];
      if (option == "--builder") {
        reference = ContainerPersistence::BuildConfig::defaultImage();
        continue;
      }
      if (i + 1 >= argc) return usage("missing the value of " + std::string(option));
      const std::string value = argv[++i];
      const auto equals = value.find('=');
      const auto pair = [&] {
        if (equals == std::string::npos)
          throw std::invalid_argument(std::string(option) + " needs /IN/IMAGE=HOST");
        return std::pair{value.substr(0, equals), value.substr(equals + 1)};
      };
      if (option == "--output") {
        output = value;
      } else if (option == "--reference") {
        reference = value;
      } else if (option == "--program") {
        const auto [as, source] = pair();
        root.addProgram(source, as);
      } else if (option == "--tree") {
        const auto [as, source] = pair();
        root.addTree(source, as);
      } else if (option == "--directory") {
        root.addDirectory(value);
      } else {
        return usage("unknown option " + std::string(option));
      }
    }
    if (!output) return usage("missing --output");
    initimage::writeInitImageArchive(root, reference, *output);
  } catch (const std::invalid_argument& error) {
    return usage(error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "narvo-init-image: %s\n", error.what());
    return 1;
  }
  return 0;
}
