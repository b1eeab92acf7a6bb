/*
 * Turns the metadata of a build call into a BuildRequest. parseBuildRequest walks the key and
 * value pairs once, copying plain values and passing the Base64 ones (Dockerfile, ignore file,
 * secret contents) through decodeBase64. Required values are checked only after the walk, when it
 * is known which keys were present, and a rejected request leaves as std::invalid_argument.
 */
#include "builder-shim/BuildRequest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace buildershim {

namespace {

// The build id names a directory of the exports mount.
bool plainName(const std::string& id) {
  // Both dot names consist of permitted characters, so the loop below would let them through, and
  // a path joined with one would mean the directory itself or its parent.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (const unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace

std::string decodeBase64(const std::string& text) {
  // EVP_DecodeBlock works on whole groups of four, so missing padding is restored first: "QQ"
  // becomes "QQ==".
  std::string padded = text;
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::string decoded(padded.size() / 4 * 3, '\0');
  const int length = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(padded.data()),
                                       static_cast<int>(padded.size()));
  if (length < 0) throw std::invalid_argument("invalid Base64 in the build request");
  // EVP_DecodeBlock counts the bytes the padding stands for as zeros.
  std::size_t size = static_cast<std::size_t>(length);
  // For "QQ==" the decoder reports 3 bytes; the two padding signs take off 2, leaving the single
  // byte "A".
  for (auto it = padded.rbegin(); it != padded.rend() && *it == '=' && size > 0; ++it) --size;
  decoded.resize(size);
  return decoded;
}

BuildRequest parseBuildRequest(const std::multimap<std::string, std::string>& metadata) {
  BuildRequest request;
  bool haveDockerfile = false;
  // Equal keys come in the order they were inserted: list options collect each value, while for
  // single options the last one stays. Unknown keys are passed over.
  for (const auto& [key, value] : metadata) {
    if (key == "build-id") {
      request.buildID = value;
    } else if (key == "context") {
      request.contextPath = value;
    } else if (key == "dockerfile") {
      request.dockerfile = decodeBase64(value);
      haveDockerfile = true;
    } else if (key == "dockerignore") {
      request.dockerignore = decodeBase64(value);
    } else if (key == "progress") {
      request.terminalProgress = value == "tty";
    } else if (key == "target") {
      request.target = value;
    } else if (key == "tag") {
      request.tags.push_back(value);
    } else if (key == "platforms") {
      request.platforms.push_back(value);
    } else if (key == "no-cache") {
      request.noCache = true;
    } else if (key == "labels") {
      request.labels.push_back(value);
    } else if (key == "build-args") {
      request.buildArgs.push_back(value);
    } else if (key == "secrets") {
      // Only the first equals sign divides, since Base64 padding may add more: "token=QQ==" gives
      // the id "token" and the contents "A".
      const auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0)
        throw std::invalid_argument("a secret without an id in the build request");
      request.secrets[value.substr(0, equals)] = decodeBase64(value.substr(equals + 1));
    } else if (key == "ssh") {
      request.ssh = value == "default";
    } else if (key == "outputs") {
      request.outputs.push_back(value);
    } else if (key == "cache-in") {
      request.cacheIn.push_back(value);
    } else if (key == "cache-out") {
      request.cacheOut.push_back(value);
    }
  }
  if (!plainName(request.buildID)) throw std::invalid_argument("the build request has no valid build id");
  if (!haveDockerfile) throw std::invalid_argument("the build request has no Dockerfile");
  return request;
}

}  // namespace buildershim
