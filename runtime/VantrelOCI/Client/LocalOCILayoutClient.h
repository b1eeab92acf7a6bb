// Reads and writes an OCI image layout directory D: "oci-layout",
// "index.json" and the blobs under D/blobs/sha256, which a content store
// rooted at D holds (its session area D/ingest exists while the client is in
// use and goes away when the control files are written). The control files
// are compact JSON with slashes left unescaped.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "VantrelOCI/Client/ContentClient.h"
#include "VantrelOCI/Content/LocalContentStore.h"
#include "VantrelOCI/Manifest.h"

namespace VantrelOCI {

class LocalOCILayoutClient : public ContentClient {
 public:
  class Error : public std::exception {
   public:
    enum class Case { missingContent, unsupportedInput, cannotCreateFile };

    static Error missingContent(std::string digest) { return Error(Case::missingContent, std::move(digest)); }
    static Error unsupportedInput() { return Error(Case::unsupportedInput, {}); }
    static Error cannotCreateFile() { return Error(Case::cannotCreateFile, {}); }

    Case value() const { return case_; }
    // The digest asked for, for missingContent.
    const std::string& digest() const { return digest_; }
    // "missingContent(digest: <digest>)", "unsupportedInput", "cannotCreateFile".
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

   private:
    Error(Case value, std::string digest);
    Case case_;
    std::string digest_;
    std::string text_;
  };

  // Opens the layout's content store, creating D/ingest and D/blobs/sha256.
  explicit LocalOCILayoutClient(std::filesystem::path root);

  // A streamed copy into `into`, which must not exist yet; one "add-size"
  // event with the copied size when there is a progress handler.
  Downloaded fetchBlob(const std::string& name, const Descriptor& descriptor,
                       const std::filesystem::path& into,
                       const VantrelExtras::ProgressHandler& progress) override;
  std::vector<std::uint8_t> fetchData(const std::string& name, const Descriptor& descriptor) override;
  // Writes the stream into a session, checks its digest and completes the
  // session; on failure the session is cancelled and the layout unchanged.
  // The name, the reference and the progress handler are not used.
  void push(const std::string& name, const std::string& ref, const Descriptor& descriptor,
            const StreamGenerator& streamGenerator, const VantrelExtras::ProgressHandler& progress) override;

  LocalContentStore& contentStore() { return cs_; }

  // VantrelError invalidArgument when a symbolic link in the layout at
  // `directory` leads outside it (one that leads nowhere is let be): a
  // layout made elsewhere must not make a load read or write other files.
  static void refuseLinksLeaving(const std::filesystem::path& directory);
  // The index of the layout at `directory`.
  static Index loadIndexFromOCILayout(const std::filesystem::path& directory);
  // Writes "oci-layout" and "index.json" (with `manifests`, in order), each
  // replacing the old file as a whole, after removing D/ingest.
  static void createOCILayoutStructure(const std::filesystem::path& directory,
                                       const std::vector<Descriptor>& manifests);
  // Sets the three image-name annotations to `reference`, keeping the others.
  static void setImageReferenceAnnotation(Descriptor& descriptor, const std::string& reference);
  // The first image-name annotation present, or "untagged@<digest>".
  static std::string getImageReferencefromDescriptor(const Descriptor& descriptor);

 private:
  static std::vector<std::uint8_t> readControlFile(const std::filesystem::path& path);
  std::unique_ptr<Content> fetchContent(const std::string& digest);

  LocalContentStore cs_;
};

}  // namespace VantrelOCI
