// The registry calls over the tree of registry_tree.h. A handle names a view: one key, or for
// HKEY_CLASSES_ROOT and what is opened through it, the user's and the machine's copy of a key.
#include "platform/win32/registry.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/win32/errors.h"
#include "platform/win32/registry_tree.h"
#include "platform/win32/wstr.h"

namespace {

using plat::reg::Key;
using plat::reg::KeyPtr;
using plat::reg::Value;

constexpr size_t kMaxValueNameLength = 16383;

// A null pointer and a key marked deleted both count as absent.
bool Live(const KeyPtr& k) { return k && !k->deleted; }

// What a handle stands for. The KeyPtrs keep a key's memory after it has left the tree, so
// `deleted` can still be read through an old handle. An unmerged view uses `key` alone and leaves
// `machine` null.
struct View {
    KeyPtr key;      // the key; in a classes view the user's copy (may be null)
    KeyPtr machine;  // classes view only: the machine's copy (may be null)
    bool merged = false;
    // True for HKEY_CLASSES_ROOT itself and for a handle opened on it with an empty path; Walk
    // clears it one step further down. It sends writes to the machine's tree and forbids deleting
    // the key.
    bool classesRoot = false;

    bool Usable() const { return Live(key) || Live(machine); }
    // Where values and new keys go (see registry.h).
    Key* WriteTarget() const {
        // There is no Live test here because Resolve has already refused a view whose only key is
        // deleted.
        if (!merged) return key.get();
        if (Live(key) && !classesRoot) return key.get();
        // Reached at the root of the classes view, or below it when the user has no live copy. The
        // user's copy is the last resort, for a root whose machine key is gone.
        return Live(machine) ? machine.get() : Live(key) ? key.get() : nullptr;
    }
    // The copy that a delete through the view removes: the user's when there is one.
    KeyPtr DeleteTarget() const { return Live(key) ? key : machine; }
};

// Open handles by id. The map is made on first use and never destroyed, so it is still there for
// calls made while static objects are torn down. Access needs RegistryMutex().
std::map<uintptr_t, View>& Handles() {
    static auto* h = new std::map<uintptr_t, View>;
    return *h;
}
// Guarded by the same lock as Handles(). Ids only grow, so a closed handle stays unknown instead
// of naming some later key.
uintptr_t g_nextHandle = 0x1000;

// Finds Software\`name` under `root`; with `create`, makes whichever of the two keys is missing.
// Without it a missing key gives null, which Resolve stores as an absent copy.
KeyPtr ClassesOf(const KeyPtr& root, const char16_t* name, bool create) {
    KeyPtr software = plat::reg::FindSubkey(*root, u"Software");
    if (!software && create) software = plat::reg::AddSubkey(*root, u"SOFTWARE", u"");
    if (!software) return nullptr;
    KeyPtr classes = plat::reg::FindSubkey(*software, name);
    if (!classes && create) classes = plat::reg::AddSubkey(*software, name, u"");
    return classes;
}

// The view of `key`. Caller holds the registry lock.
LONG Resolve(HKEY key, View& out) {
    // The roots are fetched on each call, so a predefined key names the tree of the moment, while
    // an opened handle keeps the keys it was opened on.
    plat::reg::Roots& roots = plat::reg::CurrentRoots();
    if (key == HKEY_CLASSES_ROOT) {
        // Only the machine's Classes key is made when missing. The view then has at least one
        // copy, so no Usable test is needed, and reading through it adds nothing to the user's
        // tree.
        out = View{ClassesOf(roots.currentUser, u"Classes", false), ClassesOf(roots.localMachine, u"Classes", true),
                   true, true};
        return ERROR_SUCCESS;
    }
    if (key == HKEY_CURRENT_USER) out = View{roots.currentUser, nullptr, false, false};
    else if (key == HKEY_LOCAL_MACHINE) out = View{roots.localMachine, nullptr, false, false};
    else if (key == HKEY_USERS) out = View{roots.users, nullptr, false, false};
    else {
        auto it = Handles().find(reinterpret_cast<uintptr_t>(key));
        if (it == Handles().end()) return ERROR_INVALID_HANDLE;
        out = it->second;
    }
    // A merged handle fails only when both copies are gone: if the user's copy is deleted, the
    // handle goes on with the machine's.
    return out.Usable() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Follows `path` from `from` into `out`; with `create`, makes the keys that are missing (the last
// one with class `cls`) and sets *created when it made any.
LONG Walk(const View& from, const WCHAR* path, bool create, const WCHAR* cls, View& out, bool* created) {
    std::vector<std::u16string> parts;
    // The whole path is checked before any key is made, so a malformed one leaves the tree
    // unchanged.
    if (LONG rc = plat::reg::SplitPath(path, parts); rc != ERROR_SUCCESS) return rc;
    // With an empty path the loop does not run and the result is `from` itself, classesRoot
    // included.
    out = from;
    if (created) *created = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::u16string& part = parts[i];
        // Each copy is followed on its own. Once one side lacks a part it is null from there on,
        // and deeper parts are looked up only in the other.
        KeyPtr user = Live(out.key) ? plat::reg::FindSubkey(*out.key, part) : nullptr;
        KeyPtr machine = out.merged && Live(out.machine) ? plat::reg::FindSubkey(*out.machine, part) : nullptr;
        if (!user && !machine) {
            if (!create) return ERROR_FILE_NOT_FOUND;
            // The target is chosen anew at each level. For HKEY_CLASSES_ROOT\Fresh\Deeper the root
            // sends Fresh to the machine's tree, and Deeper follows because Fresh has no user
            // copy.
            Key* parent = out.WriteTarget();
            if (parent == nullptr) return ERROR_KEY_DELETED;
            // Keys already made on the way stay in the tree when this limit is hit.
            if (parent->depth >= plat::reg::kMaxDepth) return ERROR_INVALID_PARAMETER;
            // Keys made on the way get an empty class, as does the last one when `cls` is null.
            KeyPtr made = plat::reg::AddSubkey(*parent, part, i + 1 == parts.size() && cls ? cls : u"");
            (parent == out.machine.get() && out.merged ? machine : user) = made;
            // A key just made has no subkeys, so once one part is made the later ones are too.
            // *created therefore also tells that the last key is new.
            if (created) *created = true;
        }
        out = View{user, machine, from.merged, false};
    }
    return ERROR_SUCCESS;
}

// Caller holds the registry lock, which guards both the counter and the map.
HKEY NewHandle(const View& view) {
    const uintptr_t id = g_nextHandle;
    g_nextHandle += 4;
    Handles()[id] = view;
    return reinterpret_cast<HKEY>(id);
}

// The count stops one past the limit: 16383 units pass, while a longer name counts as 16384 and is
// refused without being read to its end.
bool ValueNameOk(const WCHAR* name) { return plat::StrLenN(name, kMaxValueNameLength + 1) <= kMaxValueNameLength; }
// Null and "" give the same empty name, that of the default value.
std::u16string_view NameOf(const WCHAR* name) { return std::u16string_view(name ? name : u"", plat::StrLen(name)); }

// The value `name` as the view reads it, or null.
const Value* ReadValue(const View& v, const WCHAR* name) {
    // The user's value hides the machine's of the same name. The pointer returned leads into the
    // key's own list, so it is good only under the lock and until that list changes.
    if (Live(v.key))
        if (const Value* found = plat::reg::FindValue(*v.key, NameOf(name))) return found;
    if (v.merged && Live(v.machine)) return plat::reg::FindValue(*v.machine, NameOf(name));
    return nullptr;
}

// The subkeys / values the view lists: the user's, then the machine's not shadowed by them.
std::vector<const Key*> ListSubkeys(const View& v) {
    // Built anew for each call from borrowed pointers, so the list must not outlive the lock.
    std::vector<const Key*> out;
    if (Live(v.key))
        for (const KeyPtr& k : v.key->subkeys) out.push_back(k.get());
    if (v.merged && Live(v.machine)) {
        for (const KeyPtr& k : v.machine->subkeys)
            if (!Live(v.key) || !plat::reg::FindSubkey(*v.key, k->name)) out.push_back(k.get());
        // Two sorted lists were joined end to end: Shared, UserOnly, then MachineOnly must become
        // MachineOnly, Shared, UserOnly. An unmerged list is in order already.
        std::stable_sort(out.begin(), out.end(),
                         [](const Key* a, const Key* b) { return plat::reg::CompareNames(a->name, b->name) < 0; });
    }
    return out;
}
std::vector<const Value*> ListValues(const View& v) {
    // Nothing is sorted here: the user's values keep their order and the machine's unshadowed ones
    // follow.
    std::vector<const Value*> out;
    if (Live(v.key))
        for (const Value& val : v.key->values) out.push_back(&val);
    if (v.merged && Live(v.machine))
        for (const Value& val : v.machine->values)
            if (!Live(v.key) || !plat::reg::FindValue(*v.key, val.name)) out.push_back(&val);
    return out;
}

// Copies `data` out as RegQueryValueExW does: size query, ERROR_MORE_DATA, or the bytes.
LONG CopyData(const std::vector<BYTE>& data, LPBYTE out, LPDWORD size) {
    if (out != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    if (size == nullptr) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(data.size());
    if (out != nullptr && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (out != nullptr && needed > 0) std::memcpy(out, data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// Copies a name into `out` of *size units with its terminator; *size gets the length.
LONG CopyName(std::u16string_view name, LPWSTR out, LPDWORD size) {
    if (out == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    // The `<=` keeps room for the terminator: "alpha" has 5 units and needs a *size of 6. Unlike
    // CopyData, this leaves *size alone on failure.
    if (*size <= name.size()) return ERROR_MORE_DATA;
    name.copy(out, name.size());
    out[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

void StoreTime(LONGLONG ticks, PFILETIME out) {
    if (out == nullptr) return;
    // Splits the 64-bit count into halves: 0x0000000500000007 gives low 7 and high 5.
    out->dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(ticks) & 0xFFFFFFFFu);
    out->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(ticks) >> 32);
}

// String data always ends in a whole 0 unit, and a REG_MULTI_SZ list in two.
void TerminateStrings(DWORD type, std::vector<BYTE>& data) {
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return;
    // Three bytes become four, so that the terminator starts on a unit boundary.
    if (data.size() % 2 != 0) data.push_back(0);
    // `fromEnd` counts units from the end, 1 being the last. Data shorter than that answers false,
    // so empty data gets its terminator in the next step.
    auto lastUnitIsZero = [&](size_t fromEnd) {
        const size_t n = data.size();
        return n >= 2 * fromEnd && data[n - 2 * fromEnd] == 0 && data[n - 2 * fromEnd + 1] == 0;
    };
    if (!lastUnitIsZero(1)) data.insert(data.end(), {0, 0});
    // "a\0b" (6 bytes) gains one unit above and one here, 10 bytes in all; "a\0" gains only this
    // one. An empty list stays at a single unit, its size being 2.
    if (type == REG_MULTI_SZ && data.size() > 2 && !lastUnitIsZero(2)) data.insert(data.end(), {0, 0});
}

// Caller holds the registry lock and has checked the name, type and size.
LONG SetValueLocked(const View& v, const WCHAR* name, DWORD type, const BYTE* data, DWORD size) {
    Key* target = v.WriteTarget();
    if (target == nullptr) return ERROR_KEY_DELETED;
    std::vector<BYTE> bytes(data, data + size);
    TerminateStrings(type, bytes);
    // Overwriting in place keeps the value's index and the first spelling of its name; only a new
    // name goes to the end.
    if (Value* existing = plat::reg::FindValue(*target, NameOf(name))) {
        existing->type = type;
        existing->data = std::move(bytes);
    } else {
        target->values.push_back(Value{std::u16string(NameOf(name)), type, std::move(bytes)});
    }
    plat::reg::Touch(*target);
    return ERROR_SUCCESS;
}

// Runs `f(view)` under the registry lock with the view of `key`, or answers why there is none.
template <typename F>
LONG WithKey(HKEY key, F&& f) {
    // The lock is held while `f` runs, and std::mutex is not recursive, so `f` must not call a Reg
    // function.
    std::lock_guard<std::mutex> lock(plat::reg::RegistryMutex());
    View v;
    if (LONG rc = Resolve(key, v); rc != ERROR_SUCCESS) return rc;
    return f(v);
}

// As WithKey, with the view of `subKey` below `key` (made when missing if `create`).
template <typename F>
LONG WithSubkey(HKEY key, LPCWSTR subKey, bool create, F&& f) {
    return WithKey(key, [&](const View& from) {
        // The walk and `f` share one lock, so the key found cannot be deleted in between.
        View to;
        if (LONG rc = Walk(from, subKey, create, nullptr, to, nullptr); rc != ERROR_SUCCESS) return rc;
        return f(to);
    });
}

}  // namespace

extern "C" {

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (reserved != 0) return ERROR_INVALID_PARAMETER;
    return WithKey(key, [&](const View& from) {
        View to;
        bool created = false;
        if (LONG rc = Walk(from, subKey, true, cls, to, &created); rc != ERROR_SUCCESS) return rc;
        *result = NewHandle(to);
        if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        // The lambda's return type is deduced, so its returns must all be of one type, here LONG.
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    return RegCreateKeyExW(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return WithSubkey(key, subKey, false, [&](const View& to) {
        *result = NewHandle(to);
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    // A null `result` falls through to RegOpenKeyExW, which refuses it.
    if (result != nullptr && (subKey == nullptr || *subKey == 0)) {
        *result = nullptr;
        // WithKey serves only to check that `key` is open and not deleted. No new handle is made,
        // so closing *result closes `key` as well.
        return WithKey(key, [&](const View&) {
            *result = key;
            return LONG(ERROR_SUCCESS);
        });
    }
    return RegOpenKeyExW(key, subKey, 0, KEY_ALL_ACCESS, result);
}

LONG RegCloseKey(HKEY key) {
    if (key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS)
        return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(plat::reg::RegistryMutex());
    // The key itself is not looked at, so a handle to a deleted key closes normally.
    return Handles().erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    if (reserved != 0 || (data == nullptr && size != 0) || !ValueNameOk(name)) return ERROR_INVALID_PARAMETER;
    if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && size != 4) return ERROR_INVALID_PARAMETER;
    if (type == REG_QWORD && size != 8) return ERROR_INVALID_PARAMETER;
    return WithKey(key, [&](const View& v) { return SetValueLocked(v, name, type, data, size); });
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
    return WithKey(key, [&](const View& v) {
        const Value* value = ReadValue(v, name);
        if (value == nullptr) return LONG(ERROR_FILE_NOT_FOUND);
        // Set before the copy, so the caller learns the type even with ERROR_MORE_DATA.
        if (type != nullptr) *type = value->type;
        return CopyData(value->data, data, size);
    });
}

LONG RegSetValueW(HKEY key, LPCWSTR subKey, DWORD type, LPCWSTR data, DWORD) {
    if (type != REG_SZ || data == nullptr) return ERROR_INVALID_PARAMETER;
    // Measured from the string, with its terminator: "inner" gives (5 + 1) * 2 = 12 bytes.
    const DWORD bytes = static_cast<DWORD>((plat::StrLen(data) + 1) * sizeof(WCHAR));
    return WithSubkey(key, subKey, true, [&](const View& to) {
        return SetValueLocked(to, nullptr, REG_SZ, reinterpret_cast<const BYTE*>(data), bytes);
    });
}

LONG RegQueryValueW(HKEY key, LPCWSTR subKey, LPWSTR data, PLONG size) {
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    // A negative size would turn into a huge DWORD below and pass for ample room.
    if (size != nullptr && *size < 0) return ERROR_INVALID_PARAMETER;
    return WithSubkey(key, subKey, false, [&](const View& to) {
        static const std::vector<BYTE> kEmpty{0, 0};
        const Value* value = ReadValue(to, nullptr);
        if (value != nullptr && value->type != REG_SZ && value->type != REG_EXPAND_SZ) return LONG(ERROR_INVALID_DATA);
        // CopyData wants a DWORD, so the LONG goes through a local, which is written back on
        // ERROR_MORE_DATA too.
        DWORD bytes = size != nullptr ? static_cast<DWORD>(*size) : 0;
        const LONG rc = CopyData(value != nullptr ? value->data : kEmpty, reinterpret_cast<LPBYTE>(data),
                                 size != nullptr ? &bytes : nullptr);
        if (size != nullptr) *size = static_cast<LONG>(bytes);
        return rc;
    });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    // Null is refused here, but "" goes on and names `key` itself.
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    return WithSubkey(key, subKey, false, [&](const View& to) {
        const KeyPtr target = to.DeleteTarget();
        if (to.classesRoot || !Live(target) || target->parent == nullptr) return LONG(ERROR_ACCESS_DENIED);
        // Only the chosen copy is asked: a user's copy without subkeys can go even when the
        // machine's has some.
        if (!target->subkeys.empty()) return LONG(ERROR_ACCESS_DENIED);
        plat::reg::DetachKey(target);
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    return WithSubkey(key, subKey, false, [&](const View& to) {
        const KeyPtr target = to.DeleteTarget();
        if (!Live(target)) return LONG(ERROR_KEY_DELETED);
        // Only the copy from DeleteTarget is emptied, so in a merged view the machine's entries
        // can show through afterwards.
        if (subKey == nullptr) {
            while (!target->subkeys.empty()) plat::reg::DetachKey(target->subkeys.back());
            target->values.clear();
            plat::reg::Touch(*target);
            return LONG(ERROR_SUCCESS);
        }
        if (to.classesRoot || target->parent == nullptr) return LONG(ERROR_ACCESS_DENIED);
        plat::reg::DetachKey(target);
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    return WithKey(key, [&](const View& v) {
        // The user's copy is tried first and at most one value is erased, so a machine's value of
        // the same name becomes readable. For an unmerged view the second entry is null and is
        // skipped.
        for (const KeyPtr& copy : {v.key, v.merged ? v.machine : KeyPtr()}) {
            if (!Live(copy)) continue;
            auto& values = copy->values;
            auto it = std::find_if(values.begin(), values.end(), [&](const Value& val) {
                return plat::reg::CompareNames(val.name, NameOf(name)) == 0;
            });
            if (it == values.end()) continue;
            values.erase(it);
            plat::reg::Touch(*copy);
            return LONG(ERROR_SUCCESS);
        }
        return LONG(ERROR_FILE_NOT_FOUND);
    });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR cls,
                   LPDWORD clsSize, PFILETIME lastWrite) {
    if (name == nullptr || nameSize == nullptr || reserved != nullptr || (cls != nullptr && clsSize == nullptr))
        return ERROR_INVALID_PARAMETER;
    return WithKey(key, [&](const View& v) {
        const std::vector<const Key*> subkeys = ListSubkeys(v);
        if (index >= subkeys.size()) return LONG(ERROR_NO_MORE_ITEMS);
        const Key& sub = *subkeys[index];
        // Both sizes are tested before either text is copied, so a short class buffer leaves the
        // name unwritten too.
        if (*nameSize <= sub.name.size() || (cls != nullptr && *clsSize <= sub.cls.size())) return LONG(ERROR_MORE_DATA);
        CopyName(sub.name, name, nameSize);
        if (cls != nullptr) CopyName(sub.cls, cls, clsSize);
        StoreTime(sub.lastWrite, lastWrite);
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameSize) {
    // `nameSize` is this function's own copy, so the length written back is dropped.
    return RegEnumKeyExW(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize) {
    if (name == nullptr || nameSize == nullptr || reserved != nullptr || (data != nullptr && dataSize == nullptr))
        return ERROR_INVALID_PARAMETER;
    return WithKey(key, [&](const View& v) {
        const std::vector<const Value*> values = ListValues(v);
        if (index >= values.size()) return LONG(ERROR_NO_MORE_ITEMS);
        const Value& value = *values[index];
        // The name goes out before the data is tested. If the data then does not fit, *nameSize
        // already holds the name's length and must be reset to the buffer's size before a retry.
        if (LONG rc = CopyName(value.name, name, nameSize); rc != ERROR_SUCCESS) return rc;
        if (type != nullptr) *type = value.type;
        return CopyData(value.data, data, dataSize);
    });
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD clsSize, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                      LPDWORD maxValueLength, LPDWORD securityDescriptorSize, PFILETIME lastWrite) {
    if (reserved != nullptr || (cls != nullptr && clsSize == nullptr)) return ERROR_INVALID_PARAMETER;
    return WithKey(key, [&](const View& v) {
        // Resolve let the view through, so when the user's copy is not live the machine's is.
        const Key& self = Live(v.key) ? *v.key : *v.machine;
        // Done first, so a class buffer that is too small leaves the other outputs unwritten.
        if (cls != nullptr)
            if (LONG rc = CopyName(self.cls, cls, clsSize); rc != ERROR_SUCCESS) return rc;
        const std::vector<const Key*> subs = ListSubkeys(v);
        const std::vector<const Value*> vals = ListValues(v);
        size_t maxSub = 0, maxClass = 0, maxName = 0, maxData = 0;
        LONGLONG newest = self.lastWrite;
        for (const Key* k : subs) {
            maxSub = std::max(maxSub, k->name.size());
            maxClass = std::max(maxClass, k->cls.size());
        }
        for (const Value* val : vals) {
            maxName = std::max(maxName, val->name.size());
            maxData = std::max(maxData, val->data.size());
        }
        // With two live copies the later of their write times counts.
        if (v.merged && Live(v.key) && Live(v.machine)) newest = std::max(v.key->lastWrite, v.machine->lastWrite);
        if (subKeys) *subKeys = static_cast<DWORD>(subs.size());
        if (maxSubKeyLength) *maxSubKeyLength = static_cast<DWORD>(maxSub);
        if (maxClassLength) *maxClassLength = static_cast<DWORD>(maxClass);
        if (values) *values = static_cast<DWORD>(vals.size());
        if (maxValueNameLength) *maxValueNameLength = static_cast<DWORD>(maxName);
        if (maxValueLength) *maxValueLength = static_cast<DWORD>(maxData);
        if (securityDescriptorSize) *securityDescriptorSize = 0;
        StoreTime(newest, lastWrite);
        return LONG(ERROR_SUCCESS);
    });
}

}

namespace plat {

void ResetRegistry() {
    std::lock_guard<std::mutex> lock(reg::RegistryMutex());
    // Handles() is not cleared and ids carry on from where they were, so an old handle cannot come
    // to name a key of the new tree.
    reg::Reset();
}

}  // namespace plat
