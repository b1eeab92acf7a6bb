// Reads settings records from a configuration snapshot. A record describes
// its fields once - a JSON field list (`JSONCoding::Coding<T>::fields()`) or a
// `decodeFrom` body written against the calls both decoders share - and this
// decoder walks that description, answering each field from the snapshot.
// Field names become key components and nested records add components.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "ContainerPersistence/ConfigSnapshot.h"
#include "ContainerPersistence/ConfigTypeName.h"
#include "ContainerPersistence/URL.h"
#include "JSONCoding/JSONCoding.h"

namespace ContainerPersistence {

using JSONCoding::CodingPath;
using JSONCoding::DecodingError;

// A key-not-found decoding error that also carries the missing key.
class KeyNotFoundError : public DecodingError {
 public:
  KeyNotFoundError(CodingPath codingPath, std::string key, std::string debugDescription)
      : DecodingError(Kind::keyNotFound, std::move(codingPath), std::move(debugDescription)),
        key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

class ConfigSnapshotDecoderImpl;

// A way of reading values of one type, chosen by the type.
template <class S>
concept ConfigDecodingStrategy = requires(const S& strategy, const ConfigSnapshotDecoderImpl& decoder) {
  typename S::Value;
  { strategy.decode(decoder) } -> std::convertible_to<typename S::Value>;
};

// The encoding counterpart; no settings record needs one.
template <class S>
concept ConfigEncodingStrategy = requires(const S& strategy, const typename S::Value& value,
                                          JSONCoding::Encoder& e) {
  strategy.encode(value, e);
};

struct AnyConfigDecodingStrategy {
  std::type_index valueTypeID;
  std::function<std::any(const ConfigSnapshotDecoderImpl&)> decode;

  template <ConfigDecodingStrategy S>
  static AnyConfigDecodingStrategy wrapping(S strategy) {
    return {typeid(typename S::Value), [strategy](const ConfigSnapshotDecoderImpl& decoder) -> std::any {
              return typename S::Value(strategy.decode(decoder));
            }};
  }
};

// URL fields are read from their text.
struct URLConfigDecodingStrategy {
  using Value = URL;
  URL decode(const ConfigSnapshotDecoderImpl& decoder) const;
};

using UserInfo = std::map<std::string, std::any>;
using StrategyTable = std::map<std::type_index, AnyConfigDecodingStrategy>;

namespace detail {

struct DecoderContext {
  UserInfo userInfo;
  StrategyTable strategies;
};

template <class T>
concept HasFieldList = requires {
  JSONCoding::Coding<T>::fields();
};

template <class T>
concept HasDecodeFrom = requires(const ConfigSnapshotDecoderImpl& d) {
  JSONCoding::Coding<T>::decodeFrom(d);
};

ConfigKey keyOf(const CodingPath& path);
ConfigKey keyOf(const CodingPath& path, std::string_view key);
CodingPath appended(const CodingPath& path, std::string_view key);

[[noreturn]] void keyNotFound(const CodingPath& path, std::string_view key);
[[noreturn]] void valueNotFound(const CodingPath& path, const ConfigKey& key);
[[noreturn]] void kindMismatch(const CodingPath& path, const std::string& typeName, const ConfigKey& key);
[[noreturn]] void doesNotFit(const CodingPath& path, const std::string& value, const std::string& typeName);
[[noreturn]] void dictionaryRefused(const CodingPath& path, const std::string& typeName);
[[noreturn]] void strategyMismatch(const CodingPath& path, const std::string& typeName);
[[noreturn]] void noArray(const CodingPath& path, std::string_view kind, const ConfigKey& key);
[[noreturn]] void atEnd(const CodingPath& path, std::size_t index, std::size_t count);
[[noreturn]] void unsupportedElement(const CodingPath& path, const std::string& typeName);
[[noreturn]] void dataCorrupted(const CodingPath& path, std::string description);

// The snapshot's value of kind T, without a range check.
template <ConfigScalar T>
auto lookupScalar(const ConfigSnapshot& snapshot, const ConfigKey& key) {
  if constexpr (std::is_same_v<T, std::string>)
    return snapshot.stringValue(key);
  else if constexpr (std::is_same_v<T, bool>)
    return snapshot.boolValue(key);
  else if constexpr (std::is_floating_point_v<T>)
    return snapshot.doubleValue(key);
  else
    return snapshot.intValue(key);
}

// Narrows a looked-up value to T; integers outside T's range fail at `path`.
template <ConfigScalar T, class Looked>
T narrowed(const Looked& value, const CodingPath& path) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    std::int64_t v = value;
    bool fits;
    if constexpr (std::is_signed_v<T>)
      fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    else
      fits = v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
    if (!fits) doesNotFit(path, std::to_string(v), configTypeName<T>());
    return static_cast<T>(v);
  } else {
    return static_cast<T>(value);
  }
}

}  // namespace detail

class KeyedContainer;
class UnkeyedContainer;
class SingleValueContainer;

// The decoder handed to records. Besides the three containers it offers the
// calls of `JSONCoding::Decoder` that record bodies use, so one body serves
// both decoders: decode<T>() (single value), decode<T>(key) and
// decodeIfPresent<T>(key) (keyed).
class ConfigSnapshotDecoderImpl {
 public:
  ConfigSnapshotDecoderImpl(const ConfigSnapshot& snapshot, CodingPath codingPath,
                            std::shared_ptr<const detail::DecoderContext> context)
      : snapshot_(&snapshot), codingPath_(std::move(codingPath)), context_(std::move(context)) {}

  const ConfigSnapshot& snapshot() const { return *snapshot_; }
  const CodingPath& codingPath() const { return codingPath_; }
  const UserInfo& userInfo() const { return context_->userInfo; }
  const StrategyTable& typeDecodingStrategies() const { return context_->strategies; }
  // A keyed container; a value that is not a table at this decoder's own key
  // is a type mismatch.
  KeyedContainer container() const;
  UnkeyedContainer unkeyedContainer() const;
  SingleValueContainer singleValueContainer() const;

  template <class T>
  T decode() const;
  template <class T>
  T decode(std::string_view key) const;
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const;

  // A value that is not a scalar read by key: dictionaries refused, then a
  // strategy for the type, then the type's own description.
  template <class T>
  T decodeValue() const;
  // The type's own description, never a strategy.
  template <class T>
  T decodeSelf() const;

  ConfigSnapshotDecoderImpl at(std::string_view key) const {
    return ConfigSnapshotDecoderImpl(*snapshot_, detail::appended(codingPath_, key), context_);
  }
  ConfigSnapshotDecoderImpl reading(std::string typeName) const {
    ConfigSnapshotDecoderImpl decoder = *this;
    decoder.typeName_ = std::move(typeName);
    return decoder;
  }

 private:
  const ConfigSnapshot* snapshot_;
  CodingPath codingPath_;
  std::shared_ptr<const detail::DecoderContext> context_;
  std::string typeName_;
};

class KeyedContainer {
 public:
  explicit KeyedContainer(ConfigSnapshotDecoderImpl decoder) : decoder_(std::move(decoder)) {}

  const CodingPath& codingPath() const { return decoder_.codingPath(); }
  // The snapshot cannot list its keys.
  std::vector<std::string> allKeys() const { return {}; }
  bool contains(std::string_view) const { return true; }
  bool decodeNil(std::string_view) const { return false; }

  template <class T>
  T decode(std::string_view key) const {
    if constexpr (ConfigScalar<T>) {
      auto configKey = detail::keyOf(codingPath(), key);
      auto value = detail::lookupScalar<T>(decoder_.snapshot(), configKey);
      if (!value) detail::keyNotFound(codingPath(), key);
      return detail::narrowed<T>(*value, detail::appended(codingPath(), key));
    } else {
      return decoder_.at(key).template decodeValue<T>();
    }
  }

  // Scalars (integers of every width included) are absent when nothing at
  // all is at the key. Other types are absent when their reading finds no
  // value, or misses this very key; a value of another kind at the key is a
  // type mismatch, never taken for an absent one.
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const {
    if constexpr (ConfigScalar<T>) {
      auto configKey = detail::keyOf(codingPath(), key);
      if (!decoder_.snapshot().contains(configKey)) return std::nullopt;
      auto value = detail::lookupScalar<T>(decoder_.snapshot(), configKey);
      if (!value) detail::kindMismatch(detail::appended(codingPath(), key), configTypeName<T>(), configKey);
      return detail::narrowed<T>(*value, detail::appended(codingPath(), key));
    } else {
      try {
        return decode<T>(key);
      } catch (const KeyNotFoundError& error) {
        if (error.key() == key) return std::nullopt;
        throw;
      } catch (const DecodingError& error) {
        if (error.kind() != DecodingError::Kind::valueNotFound) throw;
        // Absent, unless a value of another kind is what was not found.
        auto configKey = detail::keyOf(codingPath(), key);
        auto path = detail::appended(codingPath(), key);
        if (error.codingPath() == path && decoder_.snapshot().contains(configKey))
          detail::kindMismatch(path, configTypeName<T>(), configKey);
        return std::nullopt;
      }
    }
  }

  KeyedContainer nestedContainer(std::string_view key) const { return KeyedContainer(decoder_.at(key)); }
  UnkeyedContainer nestedUnkeyedContainer(std::string_view key) const;
  [[noreturn]] void superDecoder() const;
  [[noreturn]] void superDecoder(std::string_view key) const;

 private:
  ConfigSnapshotDecoderImpl decoder_;
};

class SingleValueContainer {
 public:
  explicit SingleValueContainer(ConfigSnapshotDecoderImpl decoder) : decoder_(std::move(decoder)) {}

  const CodingPath& codingPath() const { return decoder_.codingPath(); }
  bool decodeNil() const { return !decoder_.snapshot().contains(detail::keyOf(codingPath())); }

  template <class T>
  T decode() const {
    if constexpr (ConfigScalar<T>) {
      auto key = detail::keyOf(codingPath());
      auto value = detail::lookupScalar<T>(decoder_.snapshot(), key);
      if (!value) detail::valueNotFound(codingPath(), key);
      return detail::narrowed<T>(*value, codingPath());
    } else {
      return decoder_.template decodeValue<T>();
    }
  }

 private:
  ConfigSnapshotDecoderImpl decoder_;
};

class UnkeyedContainer {
 public:
  explicit UnkeyedContainer(ConfigSnapshotDecoderImpl decoder) : decoder_(std::move(decoder)) {}

  const CodingPath& codingPath() const { return decoder_.codingPath(); }
  // Known once the first element was read.
  std::optional<std::size_t> count() const;
  bool isAtEnd() const;
  std::size_t currentIndex() const { return currentIndex_; }
  bool decodeNil() const { return false; }

  template <class T>
  T decode() {
    if constexpr (std::is_same_v<T, std::string>) {
      return element<T>(resolve<std::vector<std::string>>());
    } else if constexpr (std::is_same_v<T, bool>) {
      return element<T>(resolve<std::vector<bool>>());
    } else if constexpr (std::is_floating_point_v<T>) {
      return element<T>(resolve<std::vector<double>>());
    } else if constexpr (std::is_integral_v<T>) {
      return element<T>(resolve<std::vector<std::int64_t>>());
    } else {
      detail::unsupportedElement(codingPath(), configTypeName<T>());
    }
  }

  template <class T>
  std::optional<T> decodeIfPresent() {
    if (isAtEnd()) return std::nullopt;
    return decode<T>();
  }

  // Learns the element kind of T without reading an element, so that an
  // empty list decodes to an empty list.
  template <class T>
  void resolveFor() {
    if constexpr (std::is_same_v<T, std::string>)
      resolve<std::vector<std::string>>();
    else if constexpr (std::is_same_v<T, bool>)
      resolve<std::vector<bool>>();
    else if constexpr (std::is_floating_point_v<T>)
      resolve<std::vector<double>>();
    else if constexpr (std::is_integral_v<T>)
      resolve<std::vector<std::int64_t>>();
  }

  [[noreturn]] void nestedContainer() const;
  [[noreturn]] void nestedUnkeyedContainer() const;
  [[noreturn]] void superDecoder() const;

 private:
  using ArrayValue = std::variant<std::monostate, std::vector<std::string>, std::vector<std::int64_t>,
                                  std::vector<double>, std::vector<bool>>;

  template <class List>
  const List& resolve() {
    if (const auto* list = std::get_if<List>(&resolved_)) return *list;
    auto key = detail::keyOf(codingPath());
    std::optional<List> fetched;
    std::string_view kind;
    if constexpr (std::is_same_v<List, std::vector<std::string>>) {
      fetched = decoder_.snapshot().stringArray(key), kind = "string";
    } else if constexpr (std::is_same_v<List, std::vector<std::int64_t>>) {
      fetched = decoder_.snapshot().intArray(key), kind = "int";
    } else if constexpr (std::is_same_v<List, std::vector<double>>) {
      fetched = decoder_.snapshot().doubleArray(key), kind = "double";
    } else {
      fetched = decoder_.snapshot().boolArray(key), kind = "bool";
    }
    if (!fetched) detail::noArray(codingPath(), kind, key);
    resolved_ = std::move(*fetched);
    return std::get<List>(resolved_);
  }

  template <class T, class List>
  T element(const List& list) {
    if (currentIndex_ >= list.size()) detail::atEnd(codingPath(), currentIndex_, list.size());
    auto value = list[currentIndex_];
    ++currentIndex_;
    return detail::narrowed<T>(value, codingPath());
  }

  ConfigSnapshotDecoderImpl decoder_;
  ArrayValue resolved_;
  std::size_t currentIndex_ = 0;
};

class ConfigSnapshotDecoder {
 public:
  // A later strategy for the same value type replaces an earlier one.
  explicit ConfigSnapshotDecoder(const std::vector<AnyConfigDecodingStrategy>& decodingStrategies = {});
  template <ConfigDecodingStrategy... S>
  explicit ConfigSnapshotDecoder(S... strategies)
      : ConfigSnapshotDecoder(
            std::vector<AnyConfigDecodingStrategy>{AnyConfigDecodingStrategy::wrapping(strategies)...}) {}

  UserInfo userInfo;
  const StrategyTable& typeDecodingStrategies() const { return strategies_; }

  template <class T>
  T decode(const ConfigSnapshot& snapshot) const {
    if constexpr (UnsupportedDictionaryDecoding<T>) {
      detail::dictionaryRefused({}, configTypeName<T>());
    } else {
      auto context =
          std::make_shared<const detail::DecoderContext>(detail::DecoderContext{userInfo, strategies_});
      return ConfigSnapshotDecoderImpl(snapshot, {}, std::move(context)).decodeSelf<T>();
    }
  }

 private:
  StrategyTable strategies_;
};

// ---------------------------------------------------------------------------

inline KeyedContainer ConfigSnapshotDecoderImpl::container() const {
  if (!codingPath_.empty() && snapshot_->containsValue(detail::keyOf(codingPath_)))
    detail::kindMismatch(codingPath_, typeName_.empty() ? "Dictionary" : typeName_,
                         detail::keyOf(codingPath_));
  return KeyedContainer(*this);
}
inline UnkeyedContainer ConfigSnapshotDecoderImpl::unkeyedContainer() const {
  return UnkeyedContainer(*this);
}
inline SingleValueContainer ConfigSnapshotDecoderImpl::singleValueContainer() const {
  return SingleValueContainer(*this);
}
inline UnkeyedContainer KeyedContainer::nestedUnkeyedContainer(std::string_view key) const {
  return UnkeyedContainer(decoder_.at(key));
}

template <class T>
T ConfigSnapshotDecoderImpl::decode() const {
  return singleValueContainer().decode<T>();
}

template <class T>
T ConfigSnapshotDecoderImpl::decode(std::string_view key) const {
  return container().decode<T>(key);
}

template <class T>
std::optional<T> ConfigSnapshotDecoderImpl::decodeIfPresent(std::string_view key) const {
  return container().decodeIfPresent<T>(key);
}

template <class T>
T ConfigSnapshotDecoderImpl::decodeValue() const {
  if constexpr (UnsupportedDictionaryDecoding<T>) {
    detail::dictionaryRefused(codingPath_, configTypeName<T>());
  } else {
    const auto& strategies = typeDecodingStrategies();
    if (auto found = strategies.find(typeid(T)); found != strategies.end()) {
      std::any result = found->second.decode(*this);
      if (auto* value = std::any_cast<T>(&result)) return std::move(*value);
      detail::strategyMismatch(codingPath_, configTypeName<T>());
    }
    return decodeSelf<T>();
  }
}

namespace detail {

template <class Owner, class Member>
void decodeField(const KeyedContainer& container, Owner& owner,
                 const JSONCoding::Field<Owner, Member>& field) {
  Member& value = owner.*(field.member);
  if constexpr (IsOptional<Member>::value) {
    value = container.decodeIfPresent<typename Member::value_type>(field.key);
  } else if (field.presence == JSONCoding::Presence::defaulted) {
    if (auto present = container.decodeIfPresent<Member>(field.key)) value = std::move(*present);
  } else {
    value = container.decode<Member>(field.key);
  }
}

}  // namespace detail

template <class T>
T ConfigSnapshotDecoderImpl::decodeSelf() const {
  if constexpr (UnsupportedDictionaryDecoding<T>) {
    detail::dictionaryRefused(codingPath_, configTypeName<T>());
  } else if constexpr (ConfigScalar<T>) {
    return singleValueContainer().decode<T>();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (singleValueContainer().decodeNil()) return std::nullopt;
    return decodeValue<typename T::value_type>();
  } else if constexpr (detail::IsVector<T>::value) {
    using Element = typename T::value_type;
    auto elements = unkeyedContainer();
    T values;
    if constexpr (ConfigScalar<Element>) elements.template resolveFor<Element>();
    while (!elements.isAtEnd()) values.push_back(elements.template decode<Element>());
    return values;
  } else if constexpr (detail::HasFieldList<T>) {
    T value{};
    auto keyed = reading(configTypeName<T>()).container();
    std::apply([&](const auto&... fields) { (detail::decodeField(keyed, value, fields), ...); },
               JSONCoding::Coding<T>::fields());
    return value;
  } else if constexpr (detail::HasDecodeFrom<T>) {
    return JSONCoding::Coding<T>::decodeFrom(reading(configTypeName<T>()));
  } else {
    // A value whose JSON form is one scalar (an enumeration, a CIDR block):
    // the scalar found at the key goes through the type's own JSON reading.
    auto key = detail::keyOf(codingPath_);
    JSONCoding::Json json;
    if (auto text = snapshot_->stringValue(key))
      json = *text;
    else if (auto integer = snapshot_->intValue(key))
      json = *integer;
    else if (auto number = snapshot_->doubleValue(key))
      json = *number;
    else if (auto flag = snapshot_->boolValue(key))
      json = *flag;
    else
      detail::valueNotFound(codingPath_, key);
    return JSONCoding::Coding<T>::decode(JSONCoding::Decoder(json, {}, codingPath_));
  }
}

// Helpers for record bodies that serve both decoders.

// JSON records must be objects; a snapshot has no kinds of tables to check.
inline void requireRecord(const JSONCoding::Decoder& d) {
  d.requireObject();
}
inline void requireRecord(const ConfigSnapshotDecoderImpl&) {}

// A data-corrupted error at the member `key`, present or not.
[[noreturn]] void dataCorruptedAtKey(const JSONCoding::Decoder& d, std::string_view key,
                                     std::string description);
[[noreturn]] void dataCorruptedAtKey(const ConfigSnapshotDecoderImpl& d, std::string_view key,
                                     std::string description);

}  // namespace ContainerPersistence
