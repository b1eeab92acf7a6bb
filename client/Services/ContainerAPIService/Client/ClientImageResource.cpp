// The image as the shared ImageResource record: one variant per platform of
// its index that can be read, the earliest creation date among them, and the
// reference in display form. Everything is read through the content store;
// a platform whose blobs are missing or do not decode is left out.
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ImageVariantSize.h"
#include "VantrelOCI/Client/BearerToken.h"

namespace ContainerAPIClient {

namespace {

std::optional<JSONCoding::Date> creationDate(const std::optional<std::string>& created) {
  if (!created) return std::nullopt;
  auto time = VantrelOCI::parseInternetDateTimeWithFractionalSeconds(*created);
  if (!time) time = VantrelOCI::parseInternetDateTimeWithoutFractionalSeconds(*created);
  if (!time) return std::nullopt;
  return JSONCoding::Date::fromSystemTime(*time);
}

}  // namespace

ContainerResource::ImageResource ClientImage::toImageResource(
    const ContainerPersistence::ContainerSystemConfig& systemConfig) const {
  std::optional<JSONCoding::Date> earliest;
  std::vector<ContainerResource::ImageResource::Variant> variants;
  for (const auto& entry : index().manifests) {
    if (!entry.platform) continue;
    std::optional<VantrelOCI::Image> imageConfig;
    std::optional<std::int64_t> size;
    try {
      const auto platformManifest = manifest(*entry.platform);
      auto content = contentStore_->get(platformManifest.config.digest);
      if (!content) continue;
      imageConfig = content->decode<VantrelOCI::Image>();
      size = variantSize(entry, platformManifest);
    } catch (const std::exception&) {
      continue;
    }
    if (!size) continue;
    const auto date = creationDate(imageConfig->created);
    variants.emplace_back(*entry.platform, entry.digest, *size, std::move(*imageConfig));
    if (date && (!earliest || *date < *earliest)) earliest = date;
  }
  ContainerResource::ImageResource::ImageConfiguration configuration(
      earliest.value_or(JSONCoding::Date::fromUnixSeconds(0)), reference(), descriptor());
  return ContainerResource::ImageResource(std::move(configuration), std::move(variants),
                                          denormalizeReference(reference(), systemConfig));
}

}  // namespace ContainerAPIClient
