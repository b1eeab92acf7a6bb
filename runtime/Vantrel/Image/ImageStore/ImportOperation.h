// Copies one image from a content source (a registry or an OCI layout) into
// an ingest directory, level by level: the root, the manifests its index
// lists for the wanted platforms, then their configurations and layers. It
// writes nothing but files in the ingest directory, each named by the digest
// of its bytes; the caller completes or cancels the ingest session.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "Vantrel/Image/ImageStore/PullObserver.h"

namespace Vantrel {

class ImageStore::ImportOperation {
 public:
  // Blobs above this size are streamed to a file; smaller ones are fetched whole.
  static constexpr std::int64_t streamingThreshold = 1 << 20;

  // A download limit below 1 is refused with VantrelError invalidArgument.
  ImportOperation(std::string name, std::shared_ptr<VantrelOCI::ContentStore> contentStore,
                  std::shared_ptr<VantrelOCI::ContentClient> client, std::filesystem::path ingestDir,
                  ProgressHandler progress, int maxConcurrentDownloads,
                  std::shared_ptr<PullObserver> observer = nullptr);

  // Fetches the image and returns the descriptor to record: the root when it
  // is an index, else that of an index written around the single manifest.
  // A stop request cancels the downloads and ends with
  // VantrelExtras::CancellationError.
  VantrelOCI::Descriptor import(const VantrelOCI::Descriptor& root, const PlatformMatcher& matcher,
                                std::stop_token stop = {}) const;

 private:
  std::vector<VantrelOCI::Descriptor> walk(const std::vector<VantrelOCI::Descriptor>& level) const;
  void fetchAll(const std::vector<VantrelOCI::Descriptor>& level, std::stop_token stop) const;
  void fetch(const VantrelOCI::Descriptor& descriptor, std::stop_token stop) const;
  void fetchBlob(const VantrelOCI::Descriptor& descriptor, std::stop_token stop) const;
  void fetchData(const VantrelOCI::Descriptor& descriptor) const;
  VantrelOCI::Index createIndex(const VantrelOCI::Descriptor& root) const;
  std::vector<VantrelOCI::Platform> getSupportedPlatforms(const VantrelOCI::Descriptor& manifest) const;
  template <class T>
  T getManifestContent(const VantrelOCI::Descriptor& descriptor) const;
  void report(std::vector<VantrelExtras::ProgressEvent> events) const;

  std::shared_ptr<VantrelOCI::ContentClient> client_;
  std::filesystem::path ingestDir_;
  std::shared_ptr<VantrelOCI::ContentStore> contentStore_;
  ProgressHandler progress_;
  std::string name_;
  int maxConcurrentDownloads_;
  std::shared_ptr<PullObserver> observer_;
};

}  // namespace Vantrel
