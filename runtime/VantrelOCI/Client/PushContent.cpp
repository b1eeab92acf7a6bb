// The write side of the registry client: a blob goes up in one monolithic
// upload (POST, then one PUT with the digest), a manifest in one PUT under a
// tag or its digest. The registry is asked first whether it has the content.
#include <cstring>
#include <memory>

#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/ContentRules.h"
#include "VantrelOCI/Client/RegistryClient.h"

namespace VantrelOCI {

namespace {

// The reference a manifest is stored under: the tag of "tag" or of
// "tag@<its own digest>", else the digest.
std::string manifestReference(const std::string& ref, const std::string& digest) {
  std::string candidate = ref;
  if (const auto at = ref.find('@'); at != std::string::npos)
    candidate = ref.substr(at + 1) == digest ? ref.substr(0, at) : std::string();
  return candidate.empty() ? digest : candidate;
}

// A request body that reads a fresh stream from the generator, buffer by
// buffer, declared with the descriptor's size. A stream that yields more or
// fewer bytes than declared fails the request instead of leaving the peer
// waiting for the rest.
RegistryClient::BodyProducer streamedBody(const ContentClient::StreamGenerator& generator,
                                          const Descriptor& descriptor) {
  return [&generator, &descriptor]() -> std::optional<HttpRequestBody> {
    struct Reader {
      ContentClient::ByteBufferStream stream;
      ContentClient::ByteBuffer buffer;
      std::size_t offset = 0;
      std::uint64_t total = 0;
    };
    auto reader = std::make_shared<Reader>(Reader{generator(), {}, 0, 0});
    const auto declared = static_cast<std::uint64_t>(descriptor.size);
    const std::string digest = descriptor.digest;
    auto lengthMismatch = [digest, declared](std::uint64_t seen) {
      return VantrelError(VantrelError::Code::invalidArgument, "content stream of " + digest +
                                                                   " does not hold the declared " +
                                                                   std::to_string(declared) + " bytes (" +
                                                                   std::to_string(seen) + " or more read)");
    };
    return HttpRequestBody::fromReader(
        [reader, declared, lengthMismatch](std::span<std::uint8_t> target) -> std::size_t {
          while (reader->offset == reader->buffer.size()) {
            auto next = reader->stream();
            if (!next) {
              if (reader->total != declared) throw lengthMismatch(reader->total);
              return 0;
            }
            reader->buffer = std::move(*next);
            reader->offset = 0;
            reader->total += reader->buffer.size();
            if (reader->total > declared) throw lengthMismatch(reader->total);
          }
          const std::size_t n = std::min(target.size(), reader->buffer.size() - reader->offset);
          std::memcpy(target.data(), reader->buffer.data() + reader->offset, n);
          reader->offset += n;
          return n;
        },
        declared);
  };
}

[[noreturn]] void alreadyExists(const Descriptor& descriptor) {
  throw VantrelError(VantrelError::Code::exists, "content already exists " + descriptor.digest);
}

}  // namespace

void RegistryClient::push(const std::string& name, const std::string& ref, const Descriptor& descriptor,
                          const StreamGenerator& streamGenerator, const VantrelExtras::ProgressHandler&) {
  if (descriptor.mediaType.empty())
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "missing media type for descriptor " + descriptor.digest);
  const bool isManifest = isManifestMediaType(descriptor.mediaType);
  const std::string reference = isManifest ? manifestReference(ref, descriptor.digest) : descriptor.digest;
  const URLComponents target = contentComponents(name, isManifest ? "manifests" : "blobs", reference);

  request(target, "HEAD", nullptr, Headers{{"Accept", descriptor.mediaType + ", */*"}},
          [&](HttpResponse& response) {
            const int status = response.statusCode();
            if (status == 404) return;
            if (status != 200) throwInvalidStatus(target, response);
            if (isManifest && reference != descriptor.digest) {
              // A tag may point at other content: the new manifest replaces it.
              if (response.headers().first("Docker-Content-Digest") == descriptor.digest)
                alreadyExists(descriptor);
              return;
            }
            alreadyExists(descriptor);
          });

  auto checkStored = [&](const URLComponents& components, HttpResponse& response) {
    const int status = response.statusCode();
    if (status != 200 && status != 201 && status != 204) throwInvalidStatus(components, response);
    if (response.headers().first("Docker-Content-Digest") != descriptor.digest)
      throw VantrelError(VantrelError::Code::internalError, "digest mismatch");
  };

  if (isManifest) {
    request(target, "PUT", streamedBody(streamGenerator, descriptor),
            Headers{{"Content-Type", descriptor.mediaType}},
            [&](HttpResponse& response) { checkStored(target, response); });
    return;
  }

  URLComponents start = base_;
  start.path = "/v2/" + name + "/blobs/uploads/";
  start.queryItems.reset();
  const URLComponents upload = request(start, "POST", nullptr, std::nullopt, [&](HttpResponse& response) {
    const int status = response.statusCode();
    if (status == 201) alreadyExists(descriptor);
    if (status != 200 && status != 202 && status != 204) throwInvalidStatus(start, response);
    const auto location = response.headers().first("Location");
    if (!location)
      throw VantrelError(VantrelError::Code::invalidArgument, "missing required header Location");
    // A relative location is read against the registry itself.
    auto parsed = URLComponents::parse(*location);
    if (!parsed && location->starts_with("/")) parsed = URLComponents::parse("http://registry" + *location);
    if (!parsed) throw VantrelError(VantrelError::Code::invalidArgument, "invalid url " + *location);
    // Only the path and query of the location are used: the upload goes to
    // the registry this client talks to, whatever host the location names.
    URLComponents components = base_;
    components.path = parsed->path;
    auto items = parsed->queryItems.value_or(std::vector<URLQueryItem>{});
    items.push_back({"digest", descriptor.digest});
    components.queryItems = std::move(items);
    return components;
  });
  request(upload, "PUT", streamedBody(streamGenerator, descriptor),
          Headers{{"Content-Type", "application/octet-stream"},
                  {"Content-Length", std::to_string(descriptor.size)}},
          [&](HttpResponse& response) { checkStored(upload, response); });
}

}  // namespace VantrelOCI
