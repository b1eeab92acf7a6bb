// A map that iterates in insertion order: a new key goes to the end, a
// replaced key keeps its place, removing a key keeps the order of the rest.
// Lookup, insertion and removal take constant time.
#pragma once

#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace VantrelEXT4 {

template <class Value>
class OrderedMap {
 public:
  using Entry = std::pair<const std::string, Value>;
  using const_iterator = typename std::list<Entry>::const_iterator;

  const Value* find(const std::string& key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  bool contains(const std::string& key) const { return index_.contains(key); }

  void set(const std::string& key, Value value) {
    if (const auto found = index_.find(key); found != index_.end()) {
      found->second->second = std::move(value);
      return;
    }
    entries_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(entries_.end()));
  }

  void erase(const std::string& key) {
    if (const auto found = index_.find(key); found != index_.end()) {
      entries_.erase(found->second);
      index_.erase(found);
    }
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::list<Entry> entries_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace VantrelEXT4
