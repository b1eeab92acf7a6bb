// Pulling one image of about 200 MB (four layers of generated, incompressible
// bytes) from a local distribution registry into an OCI layout: with our
// registry client (layers downloaded in parallel into an ingest session of
// the layout's content store, each checked against its digest on the way in)
// and with `skopeo copy docker://... oci:...`. Prints the ratio of the median
// wall times, ours over skopeo's: at most 1.0 means we are no slower.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "RegistryFixture.h"
#include "TestSupport.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

namespace fs = std::filesystem;
using VantrelOCI::Descriptor;

constexpr int layerCount = 4;
constexpr std::size_t layerSize = 50 * 1024 * 1024;
const std::string repository = "bench/image";

std::string digestText(const VantrelOCI::SHA256Value& value) {
  return VantrelOCI::ParsedDigest(value).description();
}

// The registry with the image pushed, made once.
struct Setup {
  testsupport::TemporaryDirectory directory;
  std::optional<testsupport::RegistryFixture> registry;
  std::unique_ptr<VantrelOCI::RegistryClient> client;
  std::string error;

  Setup() {
    testsupport::RegistryFixture::Options options;
    options.tls = false;
    if (auto reason = testsupport::RegistryFixture::unavailableReason(options)) {
      error = *reason;
      return;
    }
    if (!testsupport::haveProgram("skopeo")) {
      error = "needs skopeo in PATH";
      return;
    }
    registry.emplace(options);
    client = std::make_unique<VantrelOCI::RegistryClient>(registry->host(), "http", registry->port(), nullptr,
                                                          std::nullopt, std::nullopt, 4194304);
    pushImage();
  }

  void pushImage() {
    VantrelOCI::Manifest manifest;
    manifest.schemaVersion = 2;
    manifest.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
    std::mt19937_64 random(20261217);
    std::vector<std::uint64_t> words(layerSize / sizeof(std::uint64_t));
    for (int i = 0; i < layerCount; ++i) {
      for (auto& word : words) word = random();
      const fs::path file = directory / ("layer" + std::to_string(i));
      testsupport::writeFile(file, std::string(reinterpret_cast<const char*>(words.data()), layerSize));
      Descriptor layer;
      layer.mediaType = std::string(VantrelOCI::MediaTypes::imageLayer);
      layer.digest = digestText(VantrelOCI::SHA256::hash(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), layerSize)));
      layer.size = static_cast<std::int64_t>(layerSize);
      client->push(repository, "", layer, VantrelOCI::streamOfFile(file), {});
      fs::remove(file);
      manifest.layers.push_back(layer);
    }
    const std::string config =
        R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}})";
    manifest.config.mediaType = std::string(VantrelOCI::MediaTypes::imageConfig);
    manifest.config.digest = digestText(VantrelOCI::SHA256::hash(config));
    manifest.config.size = static_cast<std::int64_t>(config.size());
    client->push(repository, "", manifest.config, VantrelOCI::streamOfBytes({config.begin(), config.end()}),
                 {});
    const std::string json = JSONCoding::encode(manifest, JSONCoding::WriteStyle::contentAddressed());
    Descriptor descriptor;
    descriptor.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
    descriptor.digest = digestText(VantrelOCI::SHA256::hash(json));
    descriptor.size = static_cast<std::int64_t>(json.size());
    client->push(repository, "v1", descriptor, VantrelOCI::streamOfBytes({json.begin(), json.end()}), {});
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Our pull: resolve, the manifest, then configuration and layers in
// parallel into one ingest session of the layout, each download's digest
// compared with its descriptor, the session completed and the control files
// written.
void pullWithClient(VantrelOCI::RegistryClient& client, const fs::path& layoutPath) {
  VantrelOCI::LocalOCILayoutClient layout(layoutPath);
  auto& store = layout.contentStore();
  const Descriptor resolved = client.resolve(repository, "v1");
  const auto manifestBytes = client.fetchData(repository, resolved);
  const auto manifest = JSONCoding::decode<VantrelOCI::Manifest>(
      std::string_view(reinterpret_cast<const char*>(manifestBytes.data()), manifestBytes.size()));
  std::vector<Descriptor> blobs = manifest.layers;
  blobs.push_back(manifest.config);

  store.ingest([&](const fs::path& session) {
    VantrelOCI::ContentWriter(session).write(manifestBytes);
    std::vector<std::exception_ptr> failures(blobs.size());
    {
      std::vector<std::jthread> downloads;
      for (std::size_t i = 0; i < blobs.size(); ++i) {
        downloads.emplace_back([&, i] {
          try {
            const auto& blob = blobs[i];
            const auto encoded = VantrelOCI::validatedDigestEncoding(blob.digest);
            auto downloaded = client.fetchBlob(repository, blob, session / encoded, {});
            if (digestText(downloaded.digest) != blob.digest || downloaded.size != blob.size)
              throw std::runtime_error("digest mismatch for " + blob.digest);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        });
      }
    }
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
  });
  Descriptor named = resolved;
  VantrelOCI::LocalOCILayoutClient::setImageReferenceAnnotation(named, "v1");
  VantrelOCI::LocalOCILayoutClient::createOCILayoutStructure(layoutPath, {named});
}

void pullWithSkopeo(const fs::path& layoutPath) {
  const auto result =
      testsupport::runCommand({"skopeo", "copy", "--quiet", "--src-tls-verify=false",
                               "docker://" + setup().registry->hostAndPort() + "/" + repository + ":v1",
                               "oci:" + layoutPath.string() + ":v1"});
  if (result.exitStatus != 0) throw std::runtime_error("skopeo copy failed: " + result.standardError);
}

std::vector<double> ourSeconds;
std::vector<double> skopeoSeconds;

template <class Pull>
void measure(benchmark::State& state, std::vector<double>& seconds, Pull pull) {
  if (!setup().error.empty()) {
    state.SkipWithError(setup().error.c_str());
    return;
  }
  for (auto _ : state) {
    testsupport::TemporaryDirectory target;
    const auto start = std::chrono::steady_clock::now();
    pull(target / "layout");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    seconds.push_back(elapsed.count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * layerCount *
                          static_cast<std::int64_t>(layerSize));
}

void BM_PullWithRegistryClient(benchmark::State& state) {
  measure(state, ourSeconds, [](const fs::path& layout) { pullWithClient(*setup().client, layout); });
}
void BM_PullWithSkopeo(benchmark::State& state) {
  measure(state, skopeoSeconds, [](const fs::path& layout) { pullWithSkopeo(layout); });
}

BENCHMARK(BM_PullWithSkopeo)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullWithRegistryClient)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!ourSeconds.empty() && !skopeoSeconds.empty()) {
    const double ours = median(ourSeconds);
    const double theirs = median(skopeoSeconds);
    std::printf("median pull of %d x %zu MiB: registry client %.3f s, skopeo %.3f s, ratio %.3f\n",
                layerCount, layerSize >> 20, ours, theirs, ours / theirs);
  }
  return 0;
}
