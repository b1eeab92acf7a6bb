// A store of records of one type, each kept as R/<id>/entity.json under a
// root directory R, with an index in memory that is loaded when the store is
// opened and kept in step with every write.
#pragma once

#include <concepts>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerPersistence/AtomicFile.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelError/VantrelError.h"

namespace ContainerPersistence {

// A record with a JSON form and a text `id`, a member or a member function.
template <class T>
concept StorableEntity = requires(const T& value, const JSONCoding::Json& json) {
  JSONCoding::toJson(value);
  JSONCoding::fromJson<T>(json);
}
&&(
    requires(const T& value) {
      { value.id } -> std::convertible_to<std::string>;
    } ||
    requires(const T& value) {
      { value.id() } -> std::convertible_to<std::string>;
    });

template <StorableEntity T>
std::string entityID(const T& value) {
  if constexpr (requires { value.id(); })
    return value.id();
  else
    return value.id;
}

template <StorableEntity T>
class EntityStore {
 public:
  virtual ~EntityStore() = default;

  virtual std::vector<T> list() = 0;
  // Fails when the entity exists.
  virtual void create(const T& entity) = 0;
  virtual std::optional<T> retrieve(const std::string& id) = 0;
  // Fails when the entity does not exist.
  virtual void update(const T& entity) = 0;
  virtual void upsert(const T& entity) = 0;
  // `delete` is spelled `delete_`, as the name is a keyword here. Fails
  // when the entity does not exist.
  virtual void delete_(const std::string& id) = 0;
};

// Operations run one at a time. Each entity file is written through a
// temporary file beside it, flushed and renamed over it, so a crash never
// leaves a truncated entity behind.
template <StorableEntity T>
class FilesystemEntityStore final : public EntityStore<T> {
 public:
  // Loads the index; throws the file system's error when the root cannot be
  // listed. The root is never created here.
  FilesystemEntityStore(std::filesystem::path path, std::string type, ContainerLog::Logger log)
      : path_(std::move(path)), type_(std::move(type)), log_(std::move(log)), index_(load(path_, log_)) {}

  const std::filesystem::path& path() const { return path_; }
  const std::string& type() const { return type_; }

  // R/id; throws invalidArgument unless the id is one plain path component.
  std::filesystem::path entityPath(const std::string& id) const {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "entity ID " + id + " cannot be a path component");
    return path_ / id;
  }

  std::vector<T> list() override {
    std::lock_guard lock(mutex_);
    std::vector<T> entities;
    for (const auto& [id, entity] : index_) entities.push_back(entity);
    return entities;
  }

  void create(const T& entity) override {
    std::lock_guard lock(mutex_);
    auto id = entityID(entity);
    auto file = metadataPath(id);
    if (std::filesystem::exists(file))
      throw VantrelError(VantrelError::Code::exists, "entity " + id + " already exist");
    std::filesystem::create_directories(entityPath(id));
    write(file, entity);
    index_.insert_or_assign(id, entity);
  }

  std::optional<T> retrieve(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto found = index_.find(id);
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }

  void update(const T& entity) override {
    std::lock_guard lock(mutex_);
    auto id = entityID(entity);
    auto file = metadataPath(id);
    if (!std::filesystem::exists(file))
      throw VantrelError(VantrelError::Code::notFound, "entity " + id + " not found");
    write(file, entity);
    index_.insert_or_assign(id, entity);
  }

  void upsert(const T& entity) override {
    std::lock_guard lock(mutex_);
    auto id = entityID(entity);
    std::filesystem::create_directories(entityPath(id));
    write(metadataPath(id), entity);
    index_.insert_or_assign(id, entity);
  }

  void delete_(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto directory = entityPath(id);
    if (!std::filesystem::exists(std::filesystem::symlink_status(directory)))
      throw VantrelError(VantrelError::Code::notFound, "entity " + id + " not found");
    std::filesystem::remove_all(directory);
    index_.erase(id);
  }

 private:
  std::filesystem::path metadataPath(const std::string& id) const { return entityPath(id) / "entity.json"; }

  static void write(const std::filesystem::path& file, const T& entity) {
    writeFileAtomically(file, JSONCoding::encode(entity));
  }

  static std::map<std::string, T> load(const std::filesystem::path& root, ContainerLog::Logger& log) {
    std::map<std::string, T> index;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      auto file = entry.path() / "entity.json";
      try {
        auto entity = JSONCoding::decode<T>(detail::readWholeFile(file));
        index.insert_or_assign(entityID(entity), std::move(entity));
      } catch (const std::exception&) {
        log.warning("failed to load entity, ignoring", ContainerLog::Metadata{{"path", file.string()}});
      }
    }
    return index;
  }

  std::filesystem::path path_;
  std::string type_;
  ContainerLog::Logger log_;
  std::mutex mutex_;
  std::map<std::string, T> index_;
};

}  // namespace ContainerPersistence
