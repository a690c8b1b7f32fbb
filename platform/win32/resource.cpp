// The string tables of the modules, kept as pointers to each module's own array.
#include "platform/win32/resource.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/module.h"
#include "platform/win32/wstr.h"

namespace {

// Maps each module to its string table and looks texts up by id, returning them as UTF-16 or
// converted to the ANSI code page. The arrays and their texts are not copied, so they must stay
// valid while registered and for as long as a caller uses a pointer obtained from them. A null
// module means the main one when registering, clearing and loading alike. One mutex guards the
// map.
struct Table {
    const plat::StringResource* entries;
    size_t count;
};

std::mutex& TablesMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<HMODULE, Table>& Tables() {
    static auto* t = new std::map<HMODULE, Table>;
    return *t;
}

HMODULE OrMain(HMODULE module) { return module != nullptr ? module : GetModuleHandleW(nullptr); }

// Finds string `id` of `instance`: its text, or null with the last error set.
const WCHAR* FindString(HINSTANCE instance, UINT id) {
    // Resolved before locking, so the module lookup does not run with the table mutex held.
    const HMODULE module = OrMain(instance);
    std::lock_guard<std::mutex> lock(TablesMutex());
    auto it = Tables().find(module);
    if (it == Tables().end()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    for (size_t i = 0; i < it->second.count; ++i) {
        const plat::StringResource& e = it->second.entries[i];
        if (e.id != id) continue;
        // Leaves the loop instead of searching on, so a later entry with the same id is not
        // considered.
        if (e.text == nullptr || e.text[0] == 0) break;  // an empty string is no string
        return e.text;
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

}  // namespace

namespace plat {

bool SetModuleStrings(HMODULE module, const StringResource* table, size_t count) {
    // A null table with a count of zero is accepted and registers an empty table; lookups then
    // fail with the name error rather than the type error.
    if (table == nullptr && count != 0) return false;
    const HMODULE key = OrMain(module);
    std::lock_guard<std::mutex> lock(TablesMutex());
    Tables()[key] = Table{table, count};
    return true;
}

void ClearModuleStrings(HMODULE module) {
    const HMODULE key = OrMain(module);
    std::lock_guard<std::mutex> lock(TablesMutex());
    Tables().erase(key);
}

}  // namespace plat

extern "C" {

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int cchMax) {
    if (buffer == nullptr || cchMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const WCHAR* text = FindString(instance, id);
    if (text == nullptr) {
        if (cchMax > 0) buffer[0] = 0;
        return 0;
    }
    const size_t length = plat::StrLen(text);
    // With a size of zero, `buffer` is really the address of a pointer, which receives the stored
    // text itself; nothing is copied.
    if (cchMax == 0) {
        *reinterpret_cast<const WCHAR**>(buffer) = text;
        return static_cast<int>(length);
    }
    // One unit is kept for the terminator: a text of 5 units with cchMax 5 is cut to 4, and with
    // cchMax 6 it fits whole.
    const size_t copied = length < static_cast<size_t>(cchMax) ? length : static_cast<size_t>(cchMax) - 1;
    for (size_t i = 0; i < copied; ++i) buffer[i] = text[i];
    buffer[copied] = 0;
    return static_cast<int>(copied);
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int cchMax) {
    if (buffer == nullptr || cchMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    buffer[0] = 0;
    const WCHAR* text = FindString(instance, id);
    if (text == nullptr) return 0;
    // Converted one character (a surrogate pair counts as one) at a time, so truncation falls
    // between characters.
    const UINT codePage = GetACP();
    const size_t room = static_cast<size_t>(cchMax) - 1;
    std::string out;
    std::string piece;
    for (const WCHAR* p = text; *p != 0;) {
        // Reading p[1] stays inside the text, since p[0] is not the terminator. An unpaired
        // surrogate counts as one unit.
        const size_t units = (p[0] >= 0xD800 && p[0] < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) ? 2 : 1;
        if (!plat::Utf16ToMultiByteLossy(codePage, std::u16string_view(p, units), "?", piece)) piece.assign(1, '?');
        // Stops at the first character that does not fit. With cchMax 4 the room is 3 bytes, so
        // only one of two double-byte characters is kept.
        if (out.size() + piece.size() > room) break;
        out += piece;
        p += units;
    }
    out.copy(buffer, out.size());
    buffer[out.size()] = 0;
    return static_cast<int>(out.size());
}

}
