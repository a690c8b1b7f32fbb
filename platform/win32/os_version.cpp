// The configurable Windows identity and the version calls over it.
#include "platform/win32/os_version.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/settings.h"

namespace {

// Overrides shared by the version calls, read and written under `lock`. While `identity` is empty
// the settings decide; the two refusal flags affect GetVersionExW only.
struct TestState {
    std::mutex lock;
    std::optional<plat::OsIdentity> identity;
    bool refuseExtended = false;
    bool refusePlain = false;
};

TestState& State() {
    // Built on first use, so a call made during static initialisation also finds a live object.
    static TestState state;
    return state;
}

// The trailing decimal number of `text` (0 without one).
WORD TrailingNumber(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    size_t start = end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    // At most four digits are accepted, so the value stays within 9999, fits a WORD and cannot
    // make stoul throw. "Service Pack 1" has start 13 and end 14 and gives 1; "Pack 12345" gives
    // 0.
    if (start == end || end - start > 4) return 0;
    return static_cast<WORD>(std::stoul(text.substr(start, end - start)));
}

unsigned Condition(ULONGLONG mask, DWORD typeBit) {
    // Each type bit owns three bits of the mask, at three times its bit number: type bit 2 is
    // field 1, bits 3 to 5. `typeBit` must not be zero, for which the builtin is undefined. A
    // result of 0 means that no condition was set.
    const int field = __builtin_ctz(typeBit);
    return static_cast<unsigned>((mask >> (3 * field)) & 7u);
}

template <class T>
bool Compare(T actual, T wanted, unsigned condition) {
    switch (condition) {
        case VER_EQUAL: return actual == wanted;
        case VER_GREATER: return actual > wanted;
        case VER_GREATER_EQUAL: return actual >= wanted;
        case VER_LESS: return actual < wanted;
        case VER_LESS_EQUAL: return actual <= wanted;
        default: return false;
    }
}

}  // namespace

namespace plat {

OsIdentity CurrentOsIdentity() {
    {
        TestState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        // Returns a copy made under the lock; the lock is released before the settings are read.
        if (state.identity) return *state.identity;
    }
    OsIdentity identity;
    unsigned major = 0, minor = 0, build = 0;
    char rest = 0;
    const std::string version = GetSettingOr("VELMORA_OS_VERSION", "6.1.7601");
    // The extra %c catches trailing text: "6.1.7601" converts three items, "6.1.7601x" four.
    // Anything but three leaves the version members at their defaults.
    if (std::sscanf(version.c_str(), "%u.%u.%u%c", &major, &minor, &build, &rest) == 3) {
        identity.major = major;
        identity.minor = minor;
        identity.build = build;
    }
    // 127 units leave room for the terminator in the 128-unit szCSDVersion.
    const std::string pack = GetSettingOr("VELMORA_OS_SERVICE_PACK", "Service Pack 1").substr(0, 127);
    identity.servicePack.assign(pack.begin(), pack.end());  // the setting is ASCII text
    identity.servicePackMajor = TrailingNumber(pack);
    identity.servicePackMinor = 0;
    return identity;
}

void SetOsIdentityForTesting(std::optional<OsIdentity> identity, bool refuseExtended, bool refusePlain) {
    TestState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // All three values change under one lock. An empty `identity` hands the choice back to the
    // settings.
    state.identity = std::move(identity);
    state.refuseExtended = refuseExtended;
    state.refusePlain = refusePlain;
}

}  // namespace plat

extern "C" {

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size the caller filled in tells which of the two structures it passed, and so how much
    // may be written.
    const bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW);
    if (!extended && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    {
        // This block must end before CurrentOsIdentity is called: that function takes the same
        // non-recursive mutex and would deadlock.
        TestState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        if (extended ? state.refuseExtended : state.refusePlain) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
    }
    const plat::OsIdentity id = plat::CurrentOsIdentity();
    info->dwMajorVersion = id.major;
    info->dwMinorVersion = id.minor;
    info->dwBuildNumber = id.build;
    info->dwPlatformId = id.platform;
    // Zeroing the whole array first guarantees a terminator, since the copy below writes at most
    // 127 units.
    std::fill(std::begin(info->szCSDVersion), std::end(info->szCSDVersion), u'\0');
    std::copy_n(id.servicePack.begin(), std::min<size_t>(id.servicePack.size(), 127), info->szCSDVersion);
    if (extended) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
        ex->wServicePackMajor = id.servicePackMajor;
        ex->wServicePackMinor = id.servicePackMinor;
        ex->wSuiteMask = id.suiteMask;
        ex->wProductType = id.productType;
        ex->wReserved = 0;
    }
    return TRUE;
}

ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD typeBit, BYTE condition) {
    // Requires exactly one bit: 6 & 5 leaves 4, so a combined type is refused and the mask comes
    // back unchanged.
    if (typeBit == 0 || (typeBit & (typeBit - 1)) != 0 || typeBit > VER_PRODUCT_TYPE) return mask;
    if (condition < VER_EQUAL || condition > VER_LESS_EQUAL) return mask;
    const int field = __builtin_ctz(typeBit);
    // Clears the field first, so a second call for the same type replaces the condition instead of
    // mixing the two codes.
    mask &= ~(ULONGLONG{7} << (3 * field));
    return mask | (ULONGLONG{condition} << (3 * field));
}

// Rejects bad arguments first, then compares the requested fields with the current identity. The
// version and service pack fields are judged together as one number when all those asked use
// VER_GREATER_EQUAL, otherwise one by one.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask) {
    constexpr DWORD kAll = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID |
                           VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR | VER_SUITENAME | VER_PRODUCT_TYPE;
    if (info == nullptr || typeMask == 0 || (typeMask & ~kAll) != 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
        // A requested field without a condition is an argument error, reported before anything is
        // compared.
        if ((typeMask & bit) && Condition(conditionMask, bit) == 0) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return FALSE;
        }
    }
    const plat::OsIdentity id = plat::CurrentOsIdentity();
    bool pass = true;
    constexpr DWORD kVersionFields = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
    DWORD single = typeMask;
    bool allGreaterEqual = (typeMask & kVersionFields) != 0;
    for (DWORD bit : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR}) {
        if ((typeMask & bit) && Condition(conditionMask, bit) != VER_GREATER_EQUAL) allGreaterEqual = false;
    }
    if (allGreaterEqual) {
        // One version compared field by field, from the major down; fields not asked count as equal.
        const DWORD have[] = {id.major, id.minor, id.servicePackMajor, id.servicePackMinor};
        const DWORD want[] = {info->dwMajorVersion, info->dwMinorVersion, info->wServicePackMajor,
                              info->wServicePackMinor};
        const DWORD bits[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR};
        for (int i = 0; i < 4; ++i) {
            // The first differing field decides. System 6.1 against a wanted 5.2 passes on 6 > 5,
            // whereas a separate minor check, 1 >= 2, would fail. If no field differs, `pass`
            // stays true.
            if (!(typeMask & bits[i]) || have[i] == want[i]) continue;
            pass = have[i] > want[i];
            break;
        }
        // These fields are settled, so the single checks below must skip them.
        single &= ~kVersionFields;
    }
    auto check = [&](DWORD bit, DWORD have, DWORD want) {
        // Once one check has failed, later ones leave the result alone.
        if (pass && (single & bit)) pass = Compare(have, want, Condition(conditionMask, bit));
    };
    check(VER_MAJORVERSION, id.major, info->dwMajorVersion);
    check(VER_MINORVERSION, id.minor, info->dwMinorVersion);
    check(VER_SERVICEPACKMAJOR, id.servicePackMajor, info->wServicePackMajor);
    check(VER_SERVICEPACKMINOR, id.servicePackMinor, info->wServicePackMinor);
    check(VER_BUILDNUMBER, id.build, info->dwBuildNumber);
    check(VER_PLATFORMID, id.platform, info->dwPlatformId);
    check(VER_PRODUCT_TYPE, id.productType, info->wProductType);
    if (pass && (single & VER_SUITENAME)) {
        const unsigned c = Condition(conditionMask, VER_SUITENAME);
        // Suites are flags, not an amount: every wanted bit must be present and extra ones do no
        // harm. Having 0x300 satisfies a wanted 0x100.
        const bool all = (id.suiteMask & info->wSuiteMask) == info->wSuiteMask;
        pass = (c == VER_EQUAL || c == VER_GREATER_EQUAL) ? all : Compare<DWORD>(id.suiteMask, info->wSuiteMask, c);
    }
    if (!pass) {
        // The same error covers each failed comparison, even a VER_LESS one where the system is
        // too new.
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
