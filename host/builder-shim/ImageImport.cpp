/*
 * Brings a base image from the client into buildah's storage. importBaseImage asks the client's
 * resolver for a root digest, reads the manifest or index into memory, follows an index to the
 * platform's manifest, and returns early when storage already holds that manifest. Otherwise it
 * collects the blobs in a temporary OCI layout, has buildah pull the layout and tags the result.
 * Blob bytes all pass through readBlob, which checks them against their digest, and hexOf checks a
 * digest before it becomes a file name.
 */
#include "builder-shim/ImageImport.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "VantrelOS/UniqueDescriptor.h"

namespace buildershim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The bytes asked for in one content-store question.
constexpr std::int64_t pieceSize = 2 << 20;
// An index or a manifest is a few kilobytes.
constexpr std::int64_t maximumManifestSize = 4 << 20;

// Both names travel as plain "method" metadata in a question to the client; no gRPC stub is called
// with them here.
const std::string readerAtMethod = "/containerd.services.content.v1.Content/ReaderAt";
const std::string infoMethod = "/containerd.services.content.v1.Content/Info";

// Hashes a blob piece by piece with SHA-256, so a large layer is checked without being held in
// memory whole.
class Digester {
 public:
  Digester() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void update(const std::string& data) { EVP_DigestUpdate(context_.get(), data.data(), data.size()); }
  // Finalizes the context, so it is called once, after the last update.
  std::string digest() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), bytes, &size);
    std::string text = "sha256:";
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
      // The padding matters: byte 10 gives "0a", so 32 bytes always give the 64 lowercase digits
      // that readBlob compares as text.
      std::snprintf(two, sizeof two, "%02x", bytes[i]);
      text += two;
    }
    return text;
  }

 private:
  // Frees the context on every way out, including an exception from a sink in readBlob.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Returns the 64 hex digits of a digest: 71 characters are the 7 of "sha256:" and 64 digits.
// Uppercase digits are refused, since Digester writes lowercase. What passes holds no slash or
// dot, so it can stand as one path component. Some callers want only the exception and drop the
// result.
std::string hexOf(const std::string& digest) {
  if (!digest.starts_with("sha256:") || digest.size() != 71 ||
      digest.find_first_not_of("0123456789abcdef", 7) != std::string::npos)
    throw std::runtime_error("the client named a blob by an unsupported digest: " + digest);
  return digest.substr(7);
}

// Builds the part that Info and ReaderAt questions share, with a fresh transfer ID each time.
// readBlob adds the offset and length to its own.
proto::ImageTransfer contentQuestion(ClientExchange& client, const std::string& method,
                                     const std::string& digest) {
  proto::ImageTransfer question;
  question.set_id(client.nextTransferID());
  question.set_direction(proto::INTO);
  question.set_tag(digest);
  question.mutable_content_descriptor()->set_digest(digest);
  (*question.mutable_metadata())["stage"] = "content-store";
  (*question.mutable_metadata())["method"] = method;
  return question;
}

// The size arrives as decimal text; a missing "size" entry counts as a missing blob. Zero or a
// negative number gets through here and is refused by readSmallBlob.
std::int64_t blobSize(ClientExchange& client, const std::string& digest) {
  const auto answer = client.ask(contentQuestion(client, infoMethod, digest));
  const auto size = answer.metadata().find("size");
  if (size == answer.metadata().end()) throw std::runtime_error("the client's store has no blob " + digest);
  try {
    return std::stoll(size->second);
  } catch (const std::exception&) {
    throw std::runtime_error("the client gave no size for the blob " + digest);
  }
}

// Reads a blob of `size` bytes piece by piece into `sink`, and checks its digest.
void readBlob(ClientExchange& client, const std::string& digest, std::int64_t size,
              const std::function<void(const std::string&)>& sink) {
  // The sink receives bytes before the digest is known to be right, so a caller must not use or
  // publish them until readBlob returns. With a size of 0 the loop is skipped and only the digest
  // of empty input passes.
  Digester digester;
  std::int64_t offset = 0;
  while (offset < size) {
    auto question = contentQuestion(client, readerAtMethod, digest);
    (*question.mutable_metadata())["offset"] = std::to_string(offset);
    (*question.mutable_metadata())["length"] = std::to_string(std::min(pieceSize, size - offset));
    const auto answer = client.ask(std::move(question));
    // A piece may be shorter than asked for, because the offset moves by what came: 5 MiB normally
    // takes questions for 2, 2 and 1 MiB. An empty piece would repeat the same question forever,
    // and one beyond the remaining bytes would exceed the announced size.
    if (answer.data().empty() || static_cast<std::int64_t>(answer.data().size()) > size - offset)
      throw std::runtime_error("the client's store gave a wrong piece of the blob " + digest);
    digester.update(answer.data());
    sink(answer.data());
    offset += static_cast<std::int64_t>(answer.data().size());
  }
  if (digester.digest() != digest)
    throw std::runtime_error("the blob " + digest + " does not match its digest");
}

std::string readSmallBlob(ClientExchange& client, const std::string& digest, std::int64_t size) {
  // Checked before the first question, and readBlob never delivers more than `size`, so `bytes`
  // stays within the limit.
  if (size <= 0 || size > maximumManifestSize)
    throw std::runtime_error("the blob " + digest + " is too large for a manifest");
  std::string bytes;
  readBlob(client, digest, size, [&](const std::string& piece) { bytes += piece; });
  return bytes;
}

void writeBlob(ClientExchange& client, const fs::path& layout, const std::string& digest, std::int64_t size) {
  const fs::path target = layout / "blobs" / "sha256" / hexOf(digest);
  // The data goes to a neighbouring name first, so the final name appears only after the digest
  // check. A blob listed twice is written twice, and the second rename replaces the first file
  // with equal bytes.
  const fs::path partial = target.string() + ".partial";
  VantrelOS::UniqueDescriptor file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) throw std::runtime_error("cannot keep the blob " + digest + ": " + std::strerror(errno));
  readBlob(client, digest, size, [&](const std::string& piece) {
    std::size_t done = 0;
    while (done < piece.size()) {
      // write may take only part of a piece, so the loop goes on from `done`; an interrupted call
      // is repeated.
      const ssize_t n = ::write(file.get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot keep the blob " + digest + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  });
  file.reset();
  fs::rename(partial, target);
}

// Compares with "os/architecture" or "os/architecture/variant". "linux/arm64" accepts an entry of
// any variant, "linux/arm64/v8" only one whose variant is "v8", and "linux" alone matches nothing.
// A key the entry lacks reads as empty text.
bool platformMatches(const json& platform, const std::string& wanted) {
  std::vector<std::string> parts;
  std::istringstream stream(wanted);
  for (std::string part; std::getline(stream, part, '/');) parts.push_back(part);
  if (parts.size() < 2) return false;
  if (platform.value("os", "") != parts[0] || platform.value("architecture", "") != parts[1]) return false;
  return parts.size() < 3 || platform.value("variant", "") == parts[2];
}

// Any runtime_error from buildah counts as absence. The empty result never equals a digest that
// passed hexOf, so the import goes ahead.
std::string imageDigestInStorage(const BuildahSetup& buildah, const std::string& name) {
  try {
    std::string digest = runBuildah(buildah, {"images", "--noheading", "--format", "{{.Digest}}", name});
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
    return digest;
  } catch (const std::runtime_error&) {
    return {};  // not there
  }
}

}  // namespace

// "alpine" becomes "docker.io/library/alpine:latest" and "me/app:1" becomes "docker.io/me/app:1".
// "localhost:5000/app" keeps its host, as its first component holds a colon, and gains ":latest".
std::string normalizedName(const std::string& reference) {
  std::string name = reference;
  const auto slash = name.find('/');
  const std::string first = slash == std::string::npos ? "" : name.substr(0, slash);
  const bool namesHost =
      !first.empty() && (first.find_first_of(".:") != std::string::npos || first == "localhost");
  if (!namesHost) name = (slash == std::string::npos ? "docker.io/library/" : "docker.io/") + name;
  // The search for a tag starts at the last slash, so that the colon of a registry port is not
  // taken for one.
  const auto lastSlash = name.rfind('/');
  if (name.find('@') == std::string::npos && name.find(':', lastSlash) == std::string::npos)
    name += ":latest";
  return name;
}

void importBaseImage(ClientExchange& client, const BuildahSetup& buildah, const BaseImage& image,
                     const fs::path& scratch) {
  proto::ImageTransfer question;
  question.set_id(client.nextTransferID());
  question.set_direction(proto::INTO);
  question.set_tag(image.reference);
  (*question.mutable_metadata())["stage"] = "resolver";
  (*question.mutable_metadata())["method"] = "/resolve";
  (*question.mutable_metadata())["ref"] = image.reference;
  (*question.mutable_metadata())["platform"] = image.platform;
  const auto resolved = client.ask(std::move(question));
  const std::string rootDigest = resolved.tag();
  // Called for its check alone; a malformed digest ends the import before anything is asked about
  // it.
  hexOf(rootDigest);

  // The root is an index or a manifest; an index leads to the manifest of
  // the platform.
  std::string manifestDigest = rootDigest;
  std::string manifestText = readSmallBlob(client, rootDigest, blobSize(client, rootDigest));
  json manifest = json::parse(manifestText, nullptr, false);
  if (manifest.is_discarded())
    throw std::runtime_error("the image " + image.reference + " has no valid manifest");
  if (manifest.contains("manifests")) {
    const json* chosen = nullptr;
    // The first matching entry wins. `chosen` points into `manifest`, so its digest and size must
    // be read before `manifest` is assigned anew below.
    for (const auto& entry : manifest["manifests"])
      if (entry.contains("platform") && platformMatches(entry["platform"], image.platform)) {
        chosen = &entry;
        break;
      }
    if (!chosen)
      throw std::runtime_error("the image " + image.reference + " has no manifest for " + image.platform);
    // A missing digest becomes empty text, which hexOf refuses; a missing size becomes 0, which
    // readSmallBlob refuses.
    manifestDigest = chosen->value("digest", "");
    hexOf(manifestDigest);
    manifestText = readSmallBlob(client, manifestDigest, chosen->value("size", std::int64_t{0}));
    manifest = json::parse(manifestText, nullptr, false);
    if (manifest.is_discarded() || !manifest.contains("config"))
      throw std::runtime_error("the image " + image.reference + " has no valid manifest");
  }

  const std::string name = normalizedName(image.reference);
  // This compares the platform's manifest, not the index, so an unchanged image costs only the
  // manifest reads.
  if (imageDigestInStorage(buildah, name) == manifestDigest) return;

  const fs::path layout = scratch / hexOf(manifestDigest);
  // Clears what an earlier attempt at the same manifest may have left.
  fs::remove_all(layout);
  fs::create_directories(layout / "blobs" / "sha256");
  {
    // The text is written as received: dumping the parsed JSON could change its bytes and so its
    // digest. Each temporary stream closes at the end of its statement, before buildah reads the
    // layout.
    std::ofstream(layout / "blobs" / "sha256" / hexOf(manifestDigest), std::ios::binary) << manifestText;
    std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  }
  // The configuration and the layers are fetched alike; a manifest without "layers" yields the
  // configuration alone.
  std::vector<json> blobs{manifest["config"]};
  for (const auto& layer : manifest.value("layers", json::array())) blobs.push_back(layer);
  for (const auto& blob : blobs) {
    const std::string digest = blob.value("digest", "");
    hexOf(digest);
    writeBlob(client, layout, digest, blob.value("size", std::int64_t{0}));
  }
  // The annotation names the manifest "base", the name that the "oci:" source of the pull ends
  // with.
  json index = {
      {"schemaVersion", 2},
      {"manifests",
       json::array({{{"mediaType", manifest.value("mediaType", "application/vnd.oci.image.manifest.v1+json")},
                     {"digest", manifestDigest},
                     {"size", manifestText.size()},
                     {"annotations", {{"org.opencontainers.image.ref.name", "base"}}}}})}};
  std::ofstream(layout / "index.json") << index.dump();

  try {
    std::string id = runBuildah(buildah, {"pull", "--quiet", "--signature-policy", buildah.policy.string(),
                                          "oci:" + layout.string() + ":base"});
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    // Trailing newlines must be gone by now, or the text after the last one would be empty.
    // "note\nabc\n" is first trimmed to "note\nabc" and then cut to "abc".
    if (const auto lastLine = id.rfind('\n'); lastLine != std::string::npos) id = id.substr(lastLine + 1);
    // Gives the image the name under which the storage lookup above finds it next time.
    runBuildah(buildah, {"tag", id, name});
  } catch (...) {
    fs::remove_all(layout);
    throw;
  }
  fs::remove_all(layout);
}

}  // namespace buildershim
