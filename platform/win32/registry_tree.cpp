// The registry's tree and its starting contents.
#include "platform/win32/registry_tree.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace plat::reg {
namespace {

// Keeps registry keys as a tree of shared nodes under three roots and fills a new tree with class
// keys and one key per processor. Subkey lists stay sorted, so finding and adding both use a
// binary search and must agree on one name order. The tree is built on the first call to
// CurrentRoots(), and Reset() swaps a newly built one into the same object. Parents own their
// children, while the link back up is a raw pointer that DetachKey() clears on the key it removes.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxProcessors = 64;

WCHAR FoldUpper(WCHAR c) { return ToUpperAscii(c); }

bool Less(const KeyPtr& a, std::u16string_view b) { return CompareNames(a->name, b) < 0; }

// ---- Starting contents ----

std::string_view Trim(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

struct Processor {
    std::string name;
    bool hasMhz = false;
    DWORD mhz = 0;
};

// The processors of a /proc/cpuinfo text: one per "processor" line, with the "model name" and
// "cpu MHz" lines that follow it.
std::vector<Processor> ParseCpuInfo(const std::string& text) {
    std::vector<Processor> cpus;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view field = Trim(std::string_view(line).substr(0, colon));
        const std::string_view value = Trim(std::string_view(line).substr(colon + 1));
        if (field == "processor") {
            // A 65th "processor" line ends the whole parse, not just that entry; the 64 collected
            // so far keep what was read for them.
            if (cpus.size() == kMaxProcessors) break;
            cpus.emplace_back();
        } else if (cpus.empty()) {
            continue;
        } else if (field == "model name") {
            cpus.back().name = std::string(value);
        } else if (field == "cpu MHz") {
            double mhz = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mhz);
            // The whole value must parse as a number, so "2399.998" is stored as 2400 but "2400
            // MHz" is dropped. The bounds also reject NaN and keep the rounded result within a
            // DWORD.
            if (ec == std::errc() && end == value.data() + value.size() && mhz >= 0 && mhz < 4294967295.0) {
                cpus.back().hasMhz = true;
                cpus.back().mhz = static_cast<DWORD>(std::llround(mhz));
            }
        }
    }
    // Empty or unusable text still yields one nameless processor, so key "0" exists in every new
    // tree.
    if (cpus.empty()) cpus.emplace_back();
    return cpus;
}

// Appends without looking for an existing value, so a caller must use each name once per key.
// `size` is in bytes.
void SetValue(Key& key, std::u16string_view name, DWORD type, const void* data, size_t size) {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    key.values.push_back(Value{std::u16string(name), type, std::vector<BYTE>(bytes, bytes + size)});
}

// Reuses the subkeys that exist and adds the rest, so overlapping paths share their common keys
// instead of duplicating them.
KeyPtr CreatePath(const KeyPtr& root, std::u16string_view path) {
    std::vector<std::u16string> parts;
    SplitPath(std::u16string(path).c_str(), parts);
    KeyPtr key = root;
    for (const std::u16string& part : parts) {
        KeyPtr next = FindSubkey(*key, part);
        key = next ? next : AddSubkey(*key, part, u"");
    }
    return key;
}

void SeedProcessors(const KeyPtr& localMachine) {
    std::ifstream file(GetSettingOr("VELMORA_CPUINFO", "/proc/cpuinfo"), std::ios::binary);
    std::ostringstream text;
    // If the file did not open, the text stays empty and ParseCpuInfo() supplies its single
    // default entry.
    if (file) text << file.rdbuf();
    const std::vector<Processor> cpus = ParseCpuInfo(text.str());
    const KeyPtr central = CreatePath(localMachine, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor");
    for (size_t i = 0; i < cpus.size(); ++i) {
        // The names are ordered as text, not as numbers: with eleven processors, "10" sits between
        // "1" and "2".
        const KeyPtr cpu = AddSubkey(*central, FromUtf8(std::to_string(i)), u"");
        std::u16string name;
        if (cpus[i].name.empty() || !Utf8ToUtf16(cpus[i].name, name)) name = u"Unknown processor";
        // The size counts the terminating zero: "Unknown processor" has 17 units, so 36 bytes are
        // stored.
        SetValue(*cpu, u"ProcessorNameString", REG_SZ, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        if (cpus[i].hasMhz) SetValue(*cpu, u"~MHz", REG_DWORD, &cpus[i].mhz, sizeof(DWORD));
    }
}

Roots MakeTree() {
    Roots roots{std::make_shared<Key>(), std::make_shared<Key>(), std::make_shared<Key>()};
    roots.currentUser->name = u"HKEY_CURRENT_USER";
    roots.localMachine->name = u"HKEY_LOCAL_MACHINE";
    roots.users->name = u"HKEY_USERS";
    CreatePath(roots.localMachine, u"SOFTWARE\\Classes");
    CreatePath(roots.currentUser, u"Software\\Classes");
    SeedProcessors(roots.localMachine);
    return roots;
}

// Sets flags but unlinks nothing. It recurses so that a handle open on a deep descendant can see
// the deletion too.
void MarkDeleted(Key& key) {
    key.deleted = true;
    for (const KeyPtr& sub : key.subkeys) MarkDeleted(*sub);
}

}  // namespace

std::mutex& RegistryMutex() {
    // Never freed, so the mutex remains usable while static objects are being destroyed at exit.
    static auto* m = new std::mutex;
    return *m;
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const WCHAR x = FoldUpper(a[i]), y = FoldUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // When one name is a prefix of the other, the shorter sorts first: "Soft" comes before
    // "SOFTWARE".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

LONG SplitPath(const WCHAR* path, std::vector<std::u16string>& parts) {
    parts.clear();
    if (path == nullptr || *path == 0) return ERROR_SUCCESS;
    std::u16string_view rest(path, StrLen(path));
    if (rest.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (rest.back() == u'\\') rest.remove_suffix(1);
    while (true) {
        const size_t cut = rest.find(u'\\');
        const std::u16string_view part = rest.substr(0, cut);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        if (cut == std::u16string_view::npos) return ERROR_SUCCESS;
        rest.remove_prefix(cut + 1);
    }
}

KeyPtr FindSubkey(const Key& key, std::u16string_view name) {
    // The search gives the first name not less than `name`, which may be a different key, hence
    // the equality check.
    auto it = std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name, Less);
    return it != key.subkeys.end() && CompareNames((*it)->name, name) == 0 ? *it : nullptr;
}

KeyPtr AddSubkey(Key& key, std::u16string_view name, std::u16string_view cls) {
    auto sub = std::make_shared<Key>();
    sub->name = std::u16string(name);
    sub->cls = std::u16string(cls);
    sub->parent = &key;
    sub->depth = key.depth + 1;
    Touch(*sub);
    // Inserting at the lower bound keeps the order FindSubkey() relies on. A duplicate name would
    // land before the existing key and hide it from lookups.
    key.subkeys.insert(std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name, Less), sub);
    Touch(key);
    return sub;
}

// Taken by value so that this reference keeps the key alive once its parent's list lets go of it.
// A root has no parent and is only marked.
void DetachKey(KeyPtr key) {
    if (Key* parent = key->parent) {
        auto& subs = parent->subkeys;
        subs.erase(std::remove(subs.begin(), subs.end(), key), subs.end());
        Touch(*parent);
    }
    MarkDeleted(*key);
    key->parent = nullptr;
}

// The result points into the key's vector, so adding or removing values can invalidate it.
Value* FindValue(Key& key, std::u16string_view name) {
    for (Value& v : key.values)
        if (CompareNames(v.name, name) == 0) return &v;
    return nullptr;
}

void Touch(Key& key) { key.lastWrite = ClockWallTime(); }

// The object is created once and assigned in place by Reset(), so the returned reference stays
// good, though the pointers inside it change.
Roots& CurrentRoots() {
    static auto* roots = new Roots(MakeTree());
    return *roots;
}

void Reset() {
    Roots& roots = CurrentRoots();
    // The old keys are marked before being replaced because open handles can keep them alive after
    // the tree lets them go.
    MarkDeleted(*roots.currentUser);
    MarkDeleted(*roots.localMachine);
    MarkDeleted(*roots.users);
    roots = MakeTree();
}

}  // namespace plat::reg
