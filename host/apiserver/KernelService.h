// The guest kernels of the platform. Each platform has a directory under
// "kernels" in the application root, named "<os>-<architecture>", holding
// its installed kernel files and, as an entity of the store over "kernels",
// the record of its default kernel (the kernel and the file's digest).
//
// A kernel file is copied (or taken out of its archive) into a hidden file
// beside its place, flushed and renamed into place before the record names
// it, so a crash at any point leaves the previous default or the new one,
// whole. Installs run one at a time.
//
// Sandboxes share the host's kernel, so a host platform without a default
// kernel of its own has the host's running kernel as its default: a record
// whose file, "host-kernel/<release>" under the application root, names
// that kernel and its release. A kernel installed later takes its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ContainerLog/Logger.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerXPC/XPCServer.h"
#include "Vantrel/Kernel.h"
#include "Vantrel/SystemPlatform.h"

namespace apiserver {

// The default kernel of one platform, as the store keeps it.
struct DefaultKernel {
  // "<os>-<architecture>".
  std::string id;
  Vantrel::Kernel kernel;
  // "sha256:<hex>" of the kernel file.
  std::string digest;
};

class KernelService {
 public:
  // A kernel file larger than this is refused.
  static constexpr std::uint64_t maxKernelSize = std::uint64_t(512) << 20;

  // Fetches an http(s) archive into a file, reporting progress through the
  // request's progress endpoint when it has one. Set by whoever can.
  using Downloader = std::function<void(const std::string& url, const std::filesystem::path& to,
                                        const ContainerXPC::XPCMessage& request)>;

  // Opens the store under <appRoot>/kernels (made when missing) and removes
  // what an install cut short left behind. Without `answerHostKernel` a
  // platform with no installed kernel has no default at all.
  KernelService(const std::filesystem::path& appRoot, ContainerLog::Logger log, Downloader downloader = {},
                bool answerHostKernel = true);

  static std::string platformID(const Vantrel::SystemPlatform& platform);

  // Installs the file as the platform's default kernel under its own name.
  // An installed kernel of that name with other content is kept unless
  // `force` is set (VantrelError exists).
  void install(const std::filesystem::path& file, const Vantrel::SystemPlatform& platform, bool force);
  // The same for the member of a tar archive (any compression libarchive
  // reads), after checking the archive against `digest` ("sha256:<hex>")
  // when one is given.
  void installFromArchive(const std::filesystem::path& archive, const std::string& member,
                          const std::optional<std::string>& digest, const Vantrel::SystemPlatform& platform,
                          bool force);
  // The installed default, else for the host's platform the host's running
  // kernel; VantrelError notFound when there is neither, internalError when
  // the installed kernel's file is gone.
  Vantrel::Kernel defaultKernel(const Vantrel::SystemPlatform& platform);
  // The record of the kernel the host runs: its release as uname gives it.
  Vantrel::Kernel runningKernel();

  // "installKernel" and "getDefaultKernel".
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes();

 private:
  void installKernelRequest(const ContainerXPC::XPCMessage& request);
  // Puts the bytes that `copy` writes into the platform's kernel file `name`
  // and records it as the default.
  void place(const std::string& name, const Vantrel::SystemPlatform& platform, bool force,
             const std::function<void(int fd)>& copy);
  std::filesystem::path platformDirectory(const Vantrel::SystemPlatform& platform) const;

  std::filesystem::path root_;
  std::filesystem::path hostKernelRoot_;
  ContainerLog::Logger log_;
  Downloader downloader_;
  bool answerHostKernel_;
  std::mutex mutex_;
  ContainerPersistence::FilesystemEntityStore<DefaultKernel> defaults_;
};

}  // namespace apiserver

template <>
struct JSONCoding::Coding<apiserver::DefaultKernel> {
  static void encode(Encoder& e, const apiserver::DefaultKernel& value);
  static apiserver::DefaultKernel decode(const Decoder& d);
};
