// A hash map from 64-bit keys to small values kept in one array (open addressing with linear
// probing; an erase moves the entries behind it back, so no tombstones build up). The archive's
// name index holds one entry per file of every directory looked up in: a lookup here touches one
// or two cache lines, where a node-based map follows a chain of separately allocated nodes.
// Keys are mixed before use, so keys that differ only in a few bits spread well. Not
// thread-safe; a failed allocation throws std::bad_alloc and leaves the map as it was.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/win32/types.h"

namespace velmora::cfs {

template <class V>
class CoCFSKeyMap {
public:
    // The value under `key`, or null. The pointer stays valid until the map next changes.
    V* Find(ULONGLONG key) {
        if (size_ == 0) return nullptr;
        for (size_t i = Home(key);; i = Next(i)) {
            Slot& slot = slots_[i];
            if (!slot.used) return nullptr;
            if (slot.key == key) return &slot.value;
        }
    }
    const V* Find(ULONGLONG key) const { return const_cast<CoCFSKeyMap*>(this)->Find(key); }

    // Puts `value` under `key` unless the key is there: true when it was put, false (and nothing
    // changed) when the key already had a value.
    bool Insert(ULONGLONG key, const V& value) {
        if (Find(key) != nullptr) return false;
        Reserve(size_ + 1);
        Place(key, value);
        return true;
    }

    // Puts `value` under `key`, replacing what the key had.
    void Assign(ULONGLONG key, const V& value) {
        if (V* held = Find(key)) {
            *held = value;
            return;
        }
        Reserve(size_ + 1);
        Place(key, value);
    }

    // Removes the key; false when it was not there.
    bool Erase(ULONGLONG key) {
        if (size_ == 0) return false;
        size_t hole = Home(key);
        for (;; hole = Next(hole)) {
            if (!slots_[hole].used) return false;
            if (slots_[hole].key == key) break;
        }
        // Entries behind the hole that could not sit in their home slot move back into it, so
        // every entry stays reachable from its home without gaps.
        for (size_t at = Next(hole); slots_[at].used; at = Next(at)) {
            const size_t home = Home(slots_[at].key);
            const bool staysBehindHole = hole < at ? (home > hole && home <= at) : (home > hole || home <= at);
            if (staysBehindHole) continue;
            slots_[hole] = std::move(slots_[at]);
            hole = at;
        }
        slots_[hole].used = false;
        --size_;
        return true;
    }

    size_t Size() const { return size_; }

    // Calls visit(key, value) for every entry, in no particular order; the map must not change
    // meanwhile.
    template <class Visit>
    void ForEach(Visit&& visit) const {
        for (const Slot& slot : slots_) {
            if (slot.used) visit(slot.key, slot.value);
        }
    }

    void Clear() {
        std::vector<Slot>().swap(slots_);
        size_ = 0;
    }

private:
    struct Slot {
        ULONGLONG key = 0;
        V value{};
        bool used = false;
    };

    // A 64-bit finaliser (MurmurHash3's): every key bit reaches every slot bit.
    static ULONGLONG Mix(ULONGLONG key) {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdull;
        key ^= key >> 33;
        key *= 0xc4ceb9fe1a85ec53ull;
        key ^= key >> 33;
        return key;
    }
    size_t Home(ULONGLONG key) const { return static_cast<size_t>(Mix(key)) & (slots_.size() - 1); }
    size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    // The key is absent and there is room.
    void Place(ULONGLONG key, const V& value) {
        size_t i = Home(key);
        while (slots_[i].used) i = Next(i);
        slots_[i].key = key;
        slots_[i].value = value;
        slots_[i].used = true;
        ++size_;
    }

    // Makes room for `count` entries at a load of at most 5/8, doubling the array.
    void Reserve(size_t count) {
        if (count * 8 <= slots_.size() * 5) return;
        size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
        while (count * 8 > capacity * 5) capacity *= 2;
        std::vector<Slot> old(capacity);  // may throw: the map is unchanged then
        old.swap(slots_);
        size_ = 0;
        for (const Slot& slot : old) {
            if (slot.used) Place(slot.key, slot.value);
        }
    }

    std::vector<Slot> slots_;  // a power of two in size, or empty
    size_t size_ = 0;
};

}  // namespace velmora::cfs
