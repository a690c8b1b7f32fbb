// Builds the operating-system description from the version record and two registry places.
#include "framework/core/os_description.h"

#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"

namespace velmora {
namespace {

// Decimal digits are plain ASCII, so widening each char to one UTF-16 unit is exact.
std::u16string Number(DWORD value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// Folds the letters A to Z only and leaves other characters alone, so the result does not depend
// on the locale.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
    // Equal lengths are checked first, because the loop indexes both strings by the size of the
    // first.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// "ProductType" of the product options key (at most 80 bytes); false when it cannot be read.
bool ReadProductType(std::u16string* type) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    WCHAR buffer[40] = {};
    DWORD size = sizeof(buffer);
    DWORD kind = 0;
    const LONG result = RegQueryValueExW(key, u"ProductType", nullptr, &kind, reinterpret_cast<BYTE*>(buffer), &size);
    // The key is closed before the result is looked at, so the failing path does not leak it.
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || kind != REG_SZ) return false;
    // The size comes back in bytes and may include the terminator: "WinNT" with its null is 12
    // bytes, so 6 units, which the next line cuts to 5.
    type->assign(buffer, size / sizeof(WCHAR));
    if (const size_t end = type->find(u'\0'); end != std::u16string::npos) type->resize(end);
    return true;
}

// Opening the key is the whole test; no value in it is read.
bool HotfixQ246009Present() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The edition words of an extended NT record, by product type.
std::u16string Edition(const OsVersionRecord& r) {
    if (r.productType == 1) {
        if (r.major == 4) return u"Workstation 4.0 ";
        return (r.suiteMask & 0x200) ? u"Home Edition " : u"Professional ";
    }
    if (r.productType != 2 && r.productType != 3) return {};
    if (r.major == 5 && r.minor == 2) {
        // The order decides when several bits are set: a mask of 0x82 has both 0x80 and 0x2 and is
        // described as Datacenter.
        if (r.suiteMask & 0x80) return u"Datacenter Edition ";
        if (r.suiteMask & 0x2) return u"Enterprise Edition ";
        if (r.suiteMask == 0x400) return u"Web Edition ";
        return u"Standard Edition ";
    }
    if (r.major == 5 && r.minor == 0) {
        if (r.suiteMask & 0x80) return u"Datacenter Server ";
        if (r.suiteMask & 0x2) return u"Advanced Server ";
        return u"Server ";
    }
    return (r.suiteMask & 0x2) ? u"Server 4.0, Enterprise Edition" : u"Server 4.0";
}

std::u16string DescribeNt(const OsVersionRecord& r) {
    std::u16string text;
    if (r.major == 5) {
        if (r.minor == 0) text = u"Microsoft Windows 2000 ";
        else if (r.minor == 1) text = u"Microsoft Windows XP ";
        else if (r.minor == 2) text = u"Microsoft Windows Server 2003, ";
    } else {
        text = u"Microsoft Windows NT ";
    }

    if (r.extended) {
        text += Edition(r);
    } else {
        std::u16string type;
        // Without a product type the text ends after the product name, with no version, service
        // pack or build.
        if (!ReadProductType(&type)) return text;
        if (SameIgnoringCase(type, u"WINNT")) text += u"Workstation ";
        else if (SameIgnoringCase(type, u"LANMANNT")) text += u"Server ";
        else if (SameIgnoringCase(type, u"SERVERNT")) text += u"Advanced Server ";
        text += Number(r.major) + u"." + Number(r.minor) + u" ";
    }

    // Only the low 16 bits are the build number: 0x00010893 gives 0x0893, shown as 2195.
    const std::u16string build = u" (Build " + Number(r.build & 0xFFFF) + u")";
    // The registry is asked last, so it is opened only for version 4 with exactly this service
    // pack. When the hotfix key exists, "6a" replaces the record's own text.
    if (r.major == 4 && SameIgnoringCase(r.servicePack, u"Service Pack 6") && HotfixQ246009Present()) {
        text += u"Service Pack 6a" + build;
    } else {
        text += r.servicePack + build;
    }
    return text;
}

}  // namespace

// An unknown platform or version gives an empty string, which callers have to expect.
std::u16string DescribeOperatingSystem(const OsVersionRecord& r) {
    switch (r.platform) {
        case 0:
            return u"Microsoft Win32s";
        case 1: {
            if (r.major != 4) return {};
            // The letter is looked for at index 1, so " B" on Windows 95 gives "OSR2". A shorter
            // text gives a null character, which matches no letter and adds nothing.
            const char16_t second = r.servicePack.size() > 1 ? r.servicePack[1] : u'\0';
            if (r.minor == 0) return std::u16string(u"Microsoft Windows 95 ") + ((second == u'C' || second == u'B') ? u"OSR2" : u"");
            if (r.minor == 10) return std::u16string(u"Microsoft Windows 98 ") + (second == u'A' ? u"SE" : u"");
            if (r.minor == 90) return u"Microsoft Windows Millennium Edition";
            return {};
        }
        case 2:
            return DescribeNt(r);
        default:
            return {};
    }
}

}  // namespace velmora
