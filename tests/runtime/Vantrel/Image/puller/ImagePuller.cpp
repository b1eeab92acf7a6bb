// ImagePuller <store root> <kept reference> <churned reference>: pulls the
// kept image once and prints "ready", then pulls the churned image, prints
// "pulled" and deletes it with a clean-up of its blobs, again and again
// until the process is killed. References are pulled over plain http.
#include <cstdio>
#include <exception>
#include <string>

#include "Vantrel/Image/ImageStore/ImageStore.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ImagePuller <store root> <kept reference> <churned reference>\n");
    return 2;
  }
  try {
    Vantrel::ImageStore store(argv[1]);
    store.pull(argv[2], std::nullopt, true);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
      store.pull(argv[3], std::nullopt, true);
      std::printf("pulled\n");
      std::fflush(stdout);
      store.deleteReference(argv[3], true);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ImagePuller: %s\n", error.what());
    return 1;
  }
}
