// A string-to-string map kept as one vector sorted by key: a node's few attributes then take one
// allocation instead of one per entry. It answers as std::map<std::string, std::string> does,
// iterating in key order; unlike a std::map, an insert or erase moves the entries after it, so
// iterators and references into the map do not survive one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

class FlatStringMap {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using Storage = std::vector<value_type>;
  using iterator = Storage::iterator;
  using const_iterator = Storage::const_iterator;
  using size_type = std::size_t;

  FlatStringMap() = default;
  // As std::map: of entries with the same key, the first is kept.
  FlatStringMap(std::initializer_list<value_type> entries)
      : FlatStringMap(entries.begin(), entries.end()) {}
  template <class InputIt>
  FlatStringMap(InputIt first, InputIt last) : entries_(first, last) {
    normalise();
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.cbegin(); }
  const_iterator cend() const { return entries_.cend(); }

  size_type size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_type n) { entries_.reserve(n); }

  iterator lower_bound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  }
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  }
  iterator find(std::string_view key) {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  size_type count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  bool contains(std::string_view key) const { return find(key) != end(); }

  std::string& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatStringMap::at");
    return it->second;
  }
  const std::string& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatStringMap::at");
    return it->second;
  }

  std::string& operator[](const std::string& key) { return try_emplace(key).first->second; }
  std::string& operator[](std::string&& key) { return try_emplace(std::move(key)).first->second; }

  // Builds the value only when the key is new.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view view(key);
    auto it = lower_bound(view);
    if (it != entries_.end() && it->first == view) return {it, false};
    return {placeAt(it, std::forward<K>(key), std::forward<Args>(args)...), true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  // The hint is taken when the key belongs just before it: appending in key order at end() costs
  // no search.
  template <class K, class... Args>
  iterator emplace_hint(const_iterator hint, K&& key, Args&&... args) {
    const std::string_view view(key);
    if ((hint == entries_.cbegin() || std::prev(hint)->first.compare(view) < 0) &&
        (hint == entries_.cend() || view.compare(hint->first) < 0))
      return placeAt(entries_.begin() + (hint - entries_.cbegin()), std::forward<K>(key),
                     std::forward<Args>(args)...);
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...).first;
  }
  std::pair<iterator, bool> insert(const value_type& entry) {
    return try_emplace(entry.first, entry.second);
  }
  std::pair<iterator, bool> insert(value_type&& entry) {
    return try_emplace(std::move(entry.first), std::move(entry.second));
  }
  template <class InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) insert(*first);
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const std::string& key, V&& value) {
    auto [it, added] = try_emplace(key, std::forward<V>(value));
    if (!added) it->second = std::forward<V>(value);
    return {it, added};
  }

  size_type erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }
  iterator erase(const_iterator at) { return entries_.erase(at); }
  iterator erase(iterator at) { return entries_.erase(at); }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }

  // Gives the entry of oldKey the key newKey, unless newKey is taken; whether it moved.
  bool rename(std::string_view oldKey, std::string newKey) {
    auto it = find(oldKey);
    if (it == end() || contains(newKey)) return false;
    std::string value = std::move(it->second);
    entries_.erase(it);
    try_emplace(std::move(newKey), std::move(value));
    return true;
  }

  friend bool operator==(const FlatStringMap& a, const FlatStringMap& b) {
    return a.entries_ == b.entries_;
  }
  friend bool operator!=(const FlatStringMap& a, const FlatStringMap& b) { return !(a == b); }

 private:
  struct KeyLess {
    bool operator()(const value_type& entry, std::string_view key) const {
      return entry.first.compare(key) < 0;
    }
  };

  template <class K, class... Args>
  iterator placeAt(iterator at, K&& key, Args&&... args) {
    return entries_.emplace(at, std::piecewise_construct,
                            std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
  }

  // Sorts by key, keeping the first of equal keys; entries already in order cost one pass.
  void normalise() {
    auto notBefore = [](const value_type& a, const value_type& b) { return !(a.first < b.first); };
    if (std::adjacent_find(entries_.begin(), entries_.end(), notBefore) == entries_.end()) return;
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    entries_.erase(
        std::unique(entries_.begin(), entries_.end(),
                    [](const value_type& a, const value_type& b) { return a.first == b.first; }),
        entries_.end());
  }

  Storage entries_;
};
