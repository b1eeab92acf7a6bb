// A base image of the build, obtained through the client: its resolver names
// the image's digest, its content store gives the manifests, configuration
// and layers, and buildah takes them into its storage under the name the
// Dockerfile's FROM finds. The builder itself never reaches a registry.
#pragma once

#include <filesystem>
#include <string>

#include "builder-shim/BaseImages.h"
#include "builder-shim/BuildCall.h"
#include "builder-shim/Buildah.h"

namespace buildershim {

// The name buildah gives a reference: a registry host ("docker.io" when the
// first component names none), "library/" for a single docker.io component,
// and ":latest" when there is neither tag nor digest.
std::string normalizedName(const std::string& reference);

// Fetches the image into buildah's storage unless it holds it already,
// using `scratch` for the image's layout on the way. Throws
// std::runtime_error (a blob that does not match its digest included) and
// the client's failures.
void importBaseImage(ClientExchange& client, const BuildahSetup& buildah, const BaseImage& image,
                     const std::filesystem::path& scratch);

}  // namespace buildershim
