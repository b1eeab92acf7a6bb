/*
 * Stops or deletes the builder container under its fixed id. Both commands succeed when there is
 * no builder: stop logs a warning, while delete says nothing.
 */
#include "ContainerBuild/Builder.h"
#include "ContainerCommands/Builder/BuilderCommands.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

namespace {

// An exception_ptr can only be examined by rethrowing it. It must not be null, which is why the
// caller tests error.cause first.
bool isNotFound(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const VantrelError& error) {
    return error.isCode(VantrelError::Code::notFound);
  } catch (...) {
    return false;
  }
}

}  // namespace

void Application::BuilderStop::run() {
  const ContainerAPIClient::ContainerClient client;
  try {
    client.stop(ContainerBuild::Builder::builderContainerId,
                ContainerResource::ContainerStopOptions::default_);
  } catch (const VantrelError& error) {
    // The client reports a refused stop wrapped, the server's error as its cause.
    const bool missing =
        error.isCode(VantrelError::Code::notFound) ||
        (error.isCode(VantrelError::Code::internalError) && error.message == "failed to stop container" &&
         error.cause && isNotFound(error.cause));
    if (!missing) throw;
    log().warning("builder is not running");
  }
}

void Application::BuilderDelete::run() {
  const ContainerAPIClient::ContainerClient client;
  try {
    const auto snapshot = client.get(ContainerBuild::Builder::builderContainerId);
    // Force applies to every status other than stopped, and the container is stopped before the
    // delete. The invalidState error thrown here passes through the handler below, which swallows
    // notFound alone.
    if (snapshot.status != ContainerResource::RuntimeStatus::stopped) {
      if (!force)
        throw VantrelError(VantrelError::Code::invalidState,
                           "BuildKit container is not stopped, use --force to override");
      client.stop(snapshot.id(), ContainerResource::ContainerStopOptions::default_);
    }
    client.delete_(snapshot.id(), false);
  } catch (const VantrelError& error) {
    // Also covers a builder that disappears between the lookup and the delete.
    if (!error.isCode(VantrelError::Code::notFound)) throw;
  }
}

}  // namespace ContainerCommands
