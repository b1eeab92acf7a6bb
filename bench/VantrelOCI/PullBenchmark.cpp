// Pulling an image from a local distribution registry into an OCI layout:
// with our registry client (layers downloaded in parallel, at most eight at a
// time, into an ingest session of the layout's content store, each checked
// against its digest on the way in) and with `skopeo copy docker://...
// oci:...`. Two images: four layers of 50 MiB and forty of 256 KiB (of
// generated, incompressible bytes), each over plain HTTP and over TLS.
// Prints the ratio of the median wall times, ours over skopeo's: at most 1.0
// means we are no slower.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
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

struct Image {
  std::string repository;
  int layerCount;
  // Must be a multiple of eight: pushImage fills whole 64-bit words and then reads this many bytes
  // from them.
  std::size_t layerSize;
};
// The benchmarks' first argument is an index into this array. In all, the first image has 200 MiB
// of layers, the second 10 MiB.
const Image images[] = {{"bench/large", 4, 50 << 20}, {"bench/small", 40, 256 << 10}};
// Layers downloaded at once.
constexpr std::size_t parallelDownloads = 8;

// The text form in which digests are stored in descriptors, used both to fill them in and to
// compare a download with them.
std::string digestText(const VantrelOCI::SHA256Value& value) {
  return VantrelOCI::ParsedDigest(value).description();
}

// A registry with both images pushed, made once per transport.
struct Setup {
  testsupport::TemporaryDirectory directory;
  std::optional<testsupport::ScopedEnvironmentVariable> trust;
  std::optional<testsupport::RegistryFixture> registry;
  std::unique_ptr<VantrelOCI::RegistryClient> client;
  fs::path certificates;  // for skopeo: the registry's certificate as ca.crt
  // When this is not empty the constructor stopped early and the registry and client are unset, so
  // measure checks it before it touches either.
  std::string error;

  explicit Setup(bool tls) {
    testsupport::RegistryFixture::Options options;
    options.tls = tls;
    if (auto reason = testsupport::RegistryFixture::unavailableReason(options)) {
      error = *reason;
      return;
    }
    if (!testsupport::haveProgram("skopeo")) {
      error = "needs skopeo in PATH";
      return;
    }
    registry.emplace(options);
    if (tls) {
      // SSL_CERT_FILE names the CA file that OpenSSL loads by default, hence it is set before the
      // client is constructed.
      trust.emplace("SSL_CERT_FILE", registry->certificateFile().string());
      certificates = directory / "certificates";
      fs::create_directories(certificates);
      // skopeo takes a directory rather than a file and reads the *.crt files in it as CA
      // certificates.
      fs::copy_file(registry->certificateFile(), certificates / "ca.crt");
    }
    client = std::make_unique<VantrelOCI::RegistryClient>(registry->host(), tls ? "https" : "http",
                                                          registry->port(), nullptr, std::nullopt,
                                                          std::nullopt, 4194304);
    // One generator runs through both images, so no two layers share content and every layer is a
    // blob of its own to download.
    std::mt19937_64 random(20261217);
    for (const auto& image : images) pushImage(image, random);
  }

  // Pushes layers and configuration first and the manifest last, because the manifest refers to
  // them by digest and a registry may refuse one whose blobs it does not have.
  void pushImage(const Image& image, std::mt19937_64& random) {
    VantrelOCI::Manifest manifest;
    manifest.schemaVersion = 2;
    manifest.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
    // For a 50 MiB layer this is 6,553,600 words. The buffer is reused and refilled for each
    // layer.
    std::vector<std::uint64_t> words(image.layerSize / sizeof(std::uint64_t));
    for (int i = 0; i < image.layerCount; ++i) {
      for (auto& word : words) word = random();
      const fs::path file = directory / ("layer" + std::to_string(i));
      testsupport::writeFile(file, std::string(reinterpret_cast<const char*>(words.data()), image.layerSize));
      Descriptor layer;
      layer.mediaType = std::string(VantrelOCI::MediaTypes::imageLayer);
      layer.digest = digestText(VantrelOCI::SHA256::hash(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(words.data()), image.layerSize)));
      layer.size = static_cast<std::int64_t>(image.layerSize);
      client->push(image.repository, "", layer, VantrelOCI::streamOfFile(file), {});
      // Removed as soon as it is pushed, so at most one layer file lies in the directory at a
      // time.
      fs::remove(file);
      manifest.layers.push_back(layer);
    }
    const std::string config =
        R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}})";
    manifest.config.mediaType = std::string(VantrelOCI::MediaTypes::imageConfig);
    manifest.config.digest = digestText(VantrelOCI::SHA256::hash(config));
    manifest.config.size = static_cast<std::int64_t>(config.size());
    client->push(image.repository, "", manifest.config,
                 VantrelOCI::streamOfBytes({config.begin(), config.end()}), {});
    // Encoded once: the same string is hashed, measured and pushed, so the descriptor matches the
    // pushed bytes exactly.
    const std::string json = JSONCoding::encode(manifest, JSONCoding::WriteStyle::contentAddressed());
    Descriptor descriptor;
    descriptor.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
    descriptor.digest = digestText(VantrelOCI::SHA256::hash(json));
    descriptor.size = static_cast<std::int64_t>(json.size());
    // Only the manifest is pushed with a tag; "v1" is the one both pulls ask for.
    client->push(image.repository, "v1", descriptor, VantrelOCI::streamOfBytes({json.begin(), json.end()}),
                 {});
  }
};

// Each registry is built on first use and then shared by the benchmarks of both tools. The plain
// one is constructed even if the first call asks for TLS, since its declaration comes before the
// test, so it always exists before the secure one sets its environment variable.
Setup& setup(bool tls) {
  static Setup plain(false);
  if (!tls) return plain;
  static Setup secure(true);
  return secure;
}

// Our pull: resolve, the manifest, then configuration and layers in
// parallel into one ingest session of the layout, each download's digest
// compared with its descriptor, the session completed and the control files
// written.
void pullWithClient(VantrelOCI::RegistryClient& client, const std::string& repository,
                    const fs::path& layoutPath) {
  VantrelOCI::LocalOCILayoutClient layout(layoutPath);
  auto& store = layout.contentStore();
  // The tag is looked up once; after that everything is fetched by descriptor, so the pull stays
  // with one manifest even if the tag moves.
  const Descriptor resolved = client.resolve(repository, "v1");
  const auto manifestBytes = client.fetchData(repository, resolved);
  const auto manifest = VantrelOCI::decodeJSONDocument<VantrelOCI::Manifest>(manifestBytes);
  std::vector<Descriptor> blobs = manifest.layers;
  // The configuration is downloaded like a layer, which makes 5 blobs for the large image and 41
  // for the small one.
  blobs.push_back(manifest.config);

  store.ingest([&](const fs::path& session) {
    // Stores the bytes as received. Encoding the parsed manifest again could change them, and with
    // them the digest that the resolved descriptor names.
    VantrelOCI::ContentWriter(session).write(manifestBytes);
    // One slot per blob, allocated up front, so the workers write to different elements and need
    // no lock.
    std::vector<std::exception_ptr> failures(blobs.size());
    std::atomic<std::size_t> next = 0;
    {
      // The inner scope matters: leaving it destroys the jthreads, which joins them, so the
      // failures are read only after every worker has finished.
      std::vector<std::jthread> downloads;
      // No more workers than blobs: the large image gets 5, the small one 8.
      for (std::size_t worker = 0; worker < std::min(parallelDownloads, blobs.size()); ++worker) {
        downloads.emplace_back([&] {
          // The atomic increment hands each index to one worker, and a worker stops at its first
          // index past the end. With 5 blobs and 5 workers the counter ends at 10.
          for (std::size_t i; (i = next++) < blobs.size();) {
            // An exception leaving a thread's function would terminate the program, so it is kept
            // for the calling thread. The worker then goes on with the next blob.
            try {
              const auto& blob = blobs[i];
              const auto encoded = VantrelOCI::validatedDigestEncoding(blob.digest);
              auto downloaded = client.fetchBlob(repository, blob, session / encoded, {});
              if (digestText(downloaded.digest) != blob.digest || downloaded.size != blob.size)
                throw std::runtime_error("digest mismatch for " + blob.digest);
            } catch (...) {
              failures[i] = std::current_exception();
            }
          }
        });
      }
    }
    // Rethrows the failure with the lowest index and drops the others. This happens inside the
    // callback, so a failed download leaves the session by an exception, not by a normal return.
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
  });
  // Works on a copy, as the resolved descriptor is const. The layout files are written only after
  // the ingest has returned, so they never name an image whose download failed.
  Descriptor named = resolved;
  VantrelOCI::LocalOCILayoutClient::setImageReferenceAnnotation(named, "v1");
  VantrelOCI::LocalOCILayoutClient::createOCILayoutStructure(layoutPath, {named});
}

void pullWithSkopeo(const Setup& from, const std::string& repository, const fs::path& layoutPath) {
  std::vector<std::string> command = {"skopeo", "copy", "--quiet"};
  // The certificate directory is set only for TLS, so an empty path means plain HTTP; turning
  // verification off is what lets skopeo talk to such a registry.
  if (from.certificates.empty())
    command.push_back("--src-tls-verify=false");
  else
    command.push_back("--src-cert-dir=" + from.certificates.string());
  command.push_back("docker://" + from.registry->hostAndPort() + "/" + repository + ":v1");
  command.push_back("oci:" + layoutPath.string() + ":v1");
  const auto result = testsupport::runCommand(command);
  if (result.exitStatus != 0) throw std::runtime_error("skopeo copy failed: " + result.standardError);
}

// Wall times per benchmark name.
std::map<std::string, std::vector<double>> seconds;

// Arguments: the image (0 large layers, 1 small layers) and TLS (0 or 1).
template <class Pull>
void measure(benchmark::State& state, const std::string& tool, Pull pull) {
  const Image& image = images[state.range(0)];
  const bool tls = state.range(1) == 1;
  // The first call for a transport starts its registry and pushes the images, which happens here,
  // before the timed loop.
  const Setup& from = setup(tls);
  if (!from.error.empty()) {
    state.SkipWithError(from.error.c_str());
    return;
  }
  // Gives, for example, "4 x 51200 KiB over https" for the large image.
  const std::string name = std::to_string(image.layerCount) + " x " + std::to_string(image.layerSize >> 10) +
                           " KiB over " + (tls ? "https" : "http");
  for (auto _ : state) {
    // A new directory for every iteration, so no blob from an earlier pull can be reused. Creating
    // and deleting it falls outside the measured interval.
    testsupport::TemporaryDirectory target;
    const auto start = std::chrono::steady_clock::now();
    pull(from, image.repository, target / "layout");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    // The tool follows the bar, so main can swap it to find the matching series.
    seconds[name + "|" + tool].push_back(elapsed.count());
  }
  // Counts layer bytes only. Five iterations of the large image give 5 x 4 x 50 MiB = 1000 MiB;
  // the leading cast keeps the product in 64 bits.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.layerCount *
                          static_cast<std::int64_t>(image.layerSize));
}

void BM_PullWithRegistryClient(benchmark::State& state) {
  measure(state, "client", [](const Setup& from, const std::string& repository, const fs::path& layout) {
    pullWithClient(*from.client, repository, layout);
  });
}
void BM_PullWithSkopeo(benchmark::State& state) {
  measure(state, "skopeo", [](const Setup& from, const std::string& repository, const fs::path& layout) {
    pullWithSkopeo(from, repository, layout);
  });
}

// One list per argument, image and TLS; their product gives four runs for each tool.
const std::vector<std::vector<std::int64_t>> cases = {{0, 1}, {0, 1}};
BENCHMARK(BM_PullWithSkopeo)
    ->ArgsProduct(cases)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullWithRegistryClient)
    ->ArgsProduct(cases)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Five iterations give the third smallest value. The series must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [key, ours] : seconds) {
    const auto bar = key.find('|');
    // Each pair is printed once, from the client's entry. If skopeo has no times for the same
    // case, for instance because a benchmark filter left it out, the line is dropped.
    if (key.substr(bar + 1) != "client") continue;
    const auto theirs = seconds.find(key.substr(0, bar) + "|skopeo");
    if (theirs == seconds.end()) continue;
    std::printf("median pull of %s: registry client %.3f s, skopeo %.3f s, ratio %.3f\n",
                key.substr(0, bar).c_str(), median(ours), median(theirs->second),
                median(ours) / median(theirs->second));
  }
  return 0;
}
