// Flat hash tables keyed by object id: open addressing with linear probing in one array, so an
// insert allocates nothing once room is reserved and a lookup touches one or two cache lines.
// Id 0 is never given to an object and marks a free place. Erasing shifts the following entries
// back instead of leaving markers, so lookups stay short however often objects come and go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/engine/engine_types.h"

// The hash of an id: ids are handed out in sequence, and a multiplicative hash spreads runs of
// them; a table of 2^k places takes its top k bits as the home. So ids inserted in the order of
// their hash land in increasing places, whatever the table's size.
inline uint64_t EngineIdHash(EngineObjectId id) { return static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull; }

template <class V>
class EngineIdMap {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Room for `n` entries in all without growing.
    void reserve(size_t n) {
        size_t want = 16;
        while (want * 3 < n * 4 + 4) want *= 2;  // keeps the load under 3/4
        if (want > slots_.size()) Rehash(want);
    }

    // The value of `id`, or null.
    V* find(EngineObjectId id) {
        if (!id || slots_.empty()) return nullptr;
        for (size_t i = Home(id);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id == id) return &s.value;
            if (!s.id) return nullptr;
        }
    }
    const V* find(EngineObjectId id) const { return const_cast<EngineIdMap*>(this)->find(id); }
    bool contains(EngineObjectId id) const { return find(id) != nullptr; }

    // Adds `id` with `value`; false (value untouched) when `id` is already there or is 0.
    bool insert(EngineObjectId id, V value) {
        if (!id) return false;
        if ((size_ + 1) * 4 > slots_.size() * 3) Rehash(slots_.empty() ? 16 : slots_.size() * 2);
        for (size_t i = Home(id);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id == id) return false;
            if (!s.id) {
                s.id = id;
                s.value = std::move(value);
                ++size_;
                return true;
            }
        }
    }

    bool erase(EngineObjectId id) {
        if (!id || slots_.empty()) return false;
        size_t i = Home(id);
        for (;; i = (i + 1) & mask_) {
            if (slots_[i].id == id) break;
            if (!slots_[i].id) return false;
        }
        // Backward shift: move up every later entry of the run that may sit in the hole.
        for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            Slot& s = slots_[j];
            if (!s.id) break;
            const size_t home = Home(s.id);
            // s may move to i when i lies cyclically in [home, j).
            const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                slots_[i] = std::move(s);
                s.id = 0;
                s.value = V();
                i = j;
            }
        }
        slots_[i].id = 0;
        slots_[i].value = V();
        --size_;
        return true;
    }

    void clear() {
        slots_.clear();
        mask_ = 0;
        size_ = 0;
    }

private:
    struct Slot {
        EngineObjectId id = 0;
        V value{};
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;  // 64 - log2(capacity): the home is the hash's top bits
    size_t size_ = 0;

    size_t Home(EngineObjectId id) const { return shift_ >= 64 ? 0 : static_cast<size_t>(EngineIdHash(id) >> shift_); }
    void Rehash(size_t capacity) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.resize(capacity);
        mask_ = capacity - 1;
        shift_ = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --shift_;
        size_ = 0;
        for (Slot& s : old)
            if (s.id) insert(s.id, std::move(s.value));
    }
};

// A set of object ids on the same table.
class EngineIdTableSet {
public:
    size_t size() const { return map_.size(); }
    void reserve(size_t n) { map_.reserve(n); }
    bool contains(EngineObjectId id) const { return map_.contains(id); }
    bool insert(EngineObjectId id) { return map_.insert(id, Empty{}); }
    bool erase(EngineObjectId id) { return map_.erase(id); }
    void clear() { map_.clear(); }

private:
    struct Empty {};
    EngineIdMap<Empty> map_;
};
