// Internal to the platform library: the registry's tree of keys and values and its starting
// contents. Nothing here locks: the registry calls (registry.cpp) hold RegistryMutex() around
// every use. Keys are shared, so an open handle keeps its key alive after it is deleted.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace plat::reg {

struct Value {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

struct Key {
    std::u16string name;
    std::u16string cls;  // class text given at creation
    Key* parent = nullptr;
    std::vector<std::shared_ptr<Key>> subkeys;  // ordered by CompareNames
    std::vector<Value> values;                  // in the order first set
    LONGLONG lastWrite = 0;                     // FILETIME ticks
    int depth = 0;                              // 0 for a root
    bool deleted = false;
};
using KeyPtr = std::shared_ptr<Key>;

// The lock of the whole registry.
std::mutex& RegistryMutex();

// Orders names as upper case, folding only a-z: <0, 0 or >0.
int CompareNames(std::u16string_view a, std::u16string_view b);

// Splits a key path at '\' into `parts` (none for null or ""). ERROR_BAD_PATHNAME for a leading
// '\' or an empty component (one trailing '\' is allowed), ERROR_INVALID_PARAMETER for a
// component longer than 255 units.
LONG SplitPath(const WCHAR* path, std::vector<std::u16string>& parts);

// The live subkey `name` of `key`, or null.
KeyPtr FindSubkey(const Key& key, std::u16string_view name);
// Keys nest at most this deep below a root, as on Windows.
constexpr int kMaxDepth = 512;

// Adds the subkey `name` (which must not exist yet, and `key` must be shallower than kMaxDepth)
// and returns it.
KeyPtr AddSubkey(Key& key, std::u16string_view name, std::u16string_view cls);
// Removes `key` from its parent and marks it and everything under it deleted.
void DetachKey(KeyPtr key);

// The value `name` ("" is the default value) of `key`, or null.
Value* FindValue(Key& key, std::u16string_view name);

// Marks `key` written now.
void Touch(Key& key);

// The roots of the current tree. Reset() builds a fresh tree with the starting contents and
// marks every key of the old one deleted.
struct Roots {
    KeyPtr currentUser;
    KeyPtr localMachine;
    KeyPtr users;
};
Roots& CurrentRoots();
void Reset();

}  // namespace plat::reg
