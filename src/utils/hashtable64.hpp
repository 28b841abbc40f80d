#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "utils/failure.hpp"

namespace morvane {

/// Hashes a 64-bit key as itself, for keys that are uniformly distributed hash outputs already.
struct Unhashed64 {
    size_t operator()(uint64_t h) const noexcept { return size_t(h); }
};

/// A table from 64-bit hash values to (key, value) pairs. The hash of a key is `key.hash_value()`; the buckets use
/// the hash value itself, which is already a uniformly distributed hash output.
template <class K, class V>
class HashTable64 {
  public:
    using Entry = std::pair<K, V>;

    /// Stores (key, value) under the key's hash and returns the pair it replaces; fails when the hash belongs to a
    /// different key.
    std::optional<Entry> insert(K key, V value) {
        const uint64_t h = key.hash_value();
        auto it = map_.find(h);
        if (it == map_.end()) {
            map_.emplace(h, Entry(std::move(key), std::move(value)));
            return std::nullopt;
        }
        if (!(it->second.first == key))
            fail("Hash collision detected in HashTable64");
        Entry old = std::exchange(it->second, Entry(std::move(key), std::move(value)));
        return old;
    }

    /// The entry under h, adding `fallback` under h when there is none (its key is not compared).
    Entry &address_or(uint64_t h, Entry fallback) { return map_.try_emplace(h, std::move(fallback)).first->second; }

    Entry *address(uint64_t h) {
        auto it = map_.find(h);
        return it == map_.end() ? nullptr : &it->second;
    }
    const Entry *address(uint64_t h) const {
        auto it = map_.find(h);
        return it == map_.end() ? nullptr : &it->second;
    }

    size_t size() const { return map_.size(); }

  private:
    std::unordered_map<uint64_t, Entry, Unhashed64> map_;
};

}  // namespace morvane
