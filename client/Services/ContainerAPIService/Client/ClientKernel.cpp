/*
 * Builds kernel requests for the API server and turns its default-kernel reply into a value. Both
 * install calls use one route and differ in the keys they set: a plain file path, or an archive
 * location plus the path inside it. The platform travels as JSON in every request, and the install
 * replies are dropped, so a normal return is the only sign of success.
 */
#include "Services/ContainerAPIService/Client/ClientKernel.h"

#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/ProgressUpdateClient.h"
#include "Services/ContainerAPIService/Client/ServiceRequest.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

using ContainerXPC::XPCMessage;

void ClientKernel::installKernel(const std::string& kernelFilePath, const Vantrel::SystemPlatform& platform,
                                 bool force) {
  XPCMessage request(XPCRoute::installKernel);
  request.set(XPCKeys::kernelFilePath, kernelFilePath);
  request.set(XPCKeys::kernelForce, force);
  setJSON(request, XPCKeys::systemPlatform, platform);
  sendToAPIServer(request);
}

void ClientKernel::installKernelFromTar(const std::string& tarFile, const std::string& kernelFilePath,
                                        const Vantrel::SystemPlatform& platform,
                                        const TerminalProgress::ProgressHandler& progressUpdate,
                                        const std::optional<std::string>& expectedDigest, bool force) {
  XPCMessage request(XPCRoute::installKernel);
  request.set(XPCKeys::kernelTarURL, tarFile);
  request.set(XPCKeys::kernelFilePath, kernelFilePath);
  request.set(XPCKeys::kernelForce, force);
  // Without an expected digest the key is left out altogether, not sent as an empty string.
  if (expectedDigest) request.set(XPCKeys::kernelDigest, *expectedDigest);
  setJSON(request, XPCKeys::systemPlatform, platform);
  std::optional<ProgressUpdateClient> progress;
  // Must come before the send, because the progress client is built on the request that is about
  // to go out. With an empty handler the optional stays empty and the request is sent as it is.
  if (progressUpdate) progress.emplace(progressUpdate, request);
  sendToAPIServer(request);
  // Reached only when the send returns; if it throws, the optional's destructor disposes of the
  // progress client instead.
  if (progress) progress->finish();
}

Vantrel::Kernel ClientKernel::getDefaultKernel(const Vantrel::SystemPlatform& platform) {
  try {
    XPCMessage request(XPCRoute::getDefaultKernel);
    setJSON(request, XPCKeys::systemPlatform, platform);
    const XPCMessage reply = sendToAPIServer(request);
    const auto kernel = reply.dataNoCopy(XPCKeys::kernel);
    if (!kernel)
      throw VantrelError(VantrelError::Code::internalError, "missing kernel data from XPC response");
    return decodeJSON<Vantrel::Kernel>(*kernel);
  } catch (const VantrelError& error) {
    // The internalError thrown above for a missing kernel also lands here and is rethrown
    // unchanged, as is every other code but notFound.
    if (!error.isCode(VantrelError::Code::notFound)) throw;
    throw VantrelError(VantrelError::Code::notFound,
                       "default kernel not configured for architecture " +
                           std::string(Vantrel::rawValue(platform.architecture())) +
                           ", please use the `container system kernel set` command to configure it");
  }
}

}  // namespace ContainerAPIClient
