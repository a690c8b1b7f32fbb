/*
 * Checks DescribeOperatingSystem by comparing its whole result with literal texts, so blanks and
 * letter case count as much as the words. Two builders fill the records, and the fixture's helpers
 * write the registry state that some descriptions depend on. Where one record is described several
 * times, the registry is changed between the calls, so the order of those steps is part of the
 * test.
 */
#include "framework/core/os_description.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"

namespace velmora {
namespace {

// The service-pack numbers stay 0, so the service pack reaches the description only through the
// text `sp`, which must not be null. `type` and `suite` are both integers: swapping them would
// still compile and silently describe another edition.
OsVersionRecord Extended(DWORD major, DWORD minor, DWORD build, BYTE type, WORD suite, const char16_t* sp) {
    OsVersionRecord r;
    r.extended = true;
    r.platform = 2;
    r.major = major;
    r.minor = minor;
    r.build = build;
    r.productType = type;
    r.suiteMask = suite;
    r.servicePack = sp;
    return r;
}

// Takes the platform first, unlike Extended. The product type and suite mask keep their zero
// defaults and `extended` stays false, which is what sends the description to the registry for an
// NT record.
OsVersionRecord Plain(DWORD platform, DWORD major, DWORD minor, DWORD build, const char16_t* sp) {
    OsVersionRecord r;
    r.platform = platform;
    r.major = major;
    r.minor = minor;
    r.build = build;
    r.servicePack = sp;
    return r;
}

// Every test starts from, and leaves behind, the registry's starting tree.
class OsDescription : public ::testing::Test {
protected:
    void SetUp() override { plat::ResetRegistry(); }
    void TearDown() override { plat::ResetRegistry(); }
    // Creates the key without values, as its mere presence is what the hot-fix test needs. The
    // helper returns void because ASSERT_EQ needs that, and a failed assertion leaves only the
    // helper, not the calling test.
    static void CreateKey(const char16_t* path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Overwrites an earlier value, so a test can call it repeatedly without resetting the
    // registry.
    static void SetProductType(const std::u16string& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminator: "WINNT" is (5 + 1) * 2 = 12.
        ASSERT_EQ(RegSetValueExW(key, u"ProductType", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(OsDescription, ExtendedRecords) {
    struct Case {
        OsVersionRecord record;
        std::u16string expected;
    };
    // The rows also pin precedence and spacing. With 0x80 and 0x2 both set, Datacenter wins over
    // Enterprise. An empty service pack still leaves its separating blank, hence two blanks before
    // "(Build 3790)", while the NT Server 4.0 names run straight into the service pack. In the
    // last row 0x12341DB1 is cut to 0x1DB1, which is 7601.
    const Case cases[] = {
        {Extended(5, 1, 2600, 1, 0, u"Service Pack 3"), u"Microsoft Windows XP Professional Service Pack 3 (Build 2600)"},
        {Extended(5, 1, 2600, 1, 0x200, u"Service Pack 2"), u"Microsoft Windows XP Home Edition Service Pack 2 (Build 2600)"},
        {Extended(5, 2, 3790, 3, 0x80 | 0x2, u""), u"Microsoft Windows Server 2003, Datacenter Edition  (Build 3790)"},
        {Extended(5, 2, 3790, 3, 0x2, u"Service Pack 1"),
         u"Microsoft Windows Server 2003, Enterprise Edition Service Pack 1 (Build 3790)"},
        {Extended(5, 2, 3790, 2, 0x400, u"x"), u"Microsoft Windows Server 2003, Web Edition x (Build 3790)"},
        // The web edition needs the suite mask to be exactly that bit.
        {Extended(5, 2, 3790, 3, 0x400 | 0x10, u"x"), u"Microsoft Windows Server 2003, Standard Edition x (Build 3790)"},
        {Extended(5, 0, 2195, 3, 0x80, u"SP4"), u"Microsoft Windows 2000 Datacenter Server SP4 (Build 2195)"},
        {Extended(5, 0, 2195, 3, 0x2, u"SP4"), u"Microsoft Windows 2000 Advanced Server SP4 (Build 2195)"},
        {Extended(5, 0, 2195, 2, 0, u"SP4"), u"Microsoft Windows 2000 Server SP4 (Build 2195)"},
        {Extended(5, 0, 2195, 1, 0, u"SP4"), u"Microsoft Windows 2000 Professional SP4 (Build 2195)"},
        {Extended(4, 0, 1381, 1, 0, u"Service Pack 5"), u"Microsoft Windows NT Workstation 4.0 Service Pack 5 (Build 1381)"},
        {Extended(4, 0, 1381, 3, 0x2, u"Service Pack 5"),
         u"Microsoft Windows NT Server 4.0, Enterprise EditionService Pack 5 (Build 1381)"},
        {Extended(4, 0, 1381, 3, 0, u"Service Pack 5"), u"Microsoft Windows NT Server 4.0Service Pack 5 (Build 1381)"},
        // An unnamed minor of version 5 and an unknown product type add nothing.
        {Extended(5, 7, 9, 9, 0, u"SP"), u"SP (Build 9)"},
        // Only the low 16 bits of the build.
        {Extended(6, 1, 0x12341DB1, 1, 0x100, u"Service Pack 1"),
         u"Microsoft Windows NT Professional Service Pack 1 (Build 7601)"},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeOperatingSystem(c.record), c.expected);
}

TEST_F(OsDescription, NtFourServicePackSixWithAndWithoutTheHotfix) {
    // The lower-case text shows that the match ignores case: without the key it is echoed
    // unchanged, with the key it is replaced as a whole by "Service Pack 6a".
    const OsVersionRecord r = Extended(4, 0, 1381, 1, 0, u"service pack 6");
    EXPECT_EQ(DescribeOperatingSystem(r), u"Microsoft Windows NT Workstation 4.0 service pack 6 (Build 1381)");
    CreateKey(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009");
    EXPECT_EQ(DescribeOperatingSystem(r), u"Microsoft Windows NT Workstation 4.0 Service Pack 6a (Build 1381)");
    // The hot fix means nothing on another version.
    EXPECT_EQ(DescribeOperatingSystem(Extended(5, 1, 2600, 1, 0, u"Service Pack 6")),
              u"Microsoft Windows XP Professional Service Pack 6 (Build 2600)");
}

TEST_F(OsDescription, PlainRecordReadsTheProductType) {
    // The first expectation must run before the loop, while no product type has been written.
    const OsVersionRecord r = Plain(2, 5, 1, 2600, u"Service Pack 1");
    EXPECT_EQ(DescribeOperatingSystem(r), u"Microsoft Windows XP ");  // no product type: ends here
    struct Case {
        std::u16string type;
        std::u16string expected;
    };
    // The product type is matched without regard to case, as "lanmannt" shows. An unknown type
    // only drops the edition word, whereas an unreadable one cuts off everything after the name:
    // 50 letters and the terminator take 102 bytes.
    const Case cases[] = {
        {u"WINNT", u"Microsoft Windows XP Workstation 5.1 Service Pack 1 (Build 2600)"},
        {u"lanmannt", u"Microsoft Windows XP Server 5.1 Service Pack 1 (Build 2600)"},
        {u"ServerNT", u"Microsoft Windows XP Advanced Server 5.1 Service Pack 1 (Build 2600)"},
        {u"other", u"Microsoft Windows XP 5.1 Service Pack 1 (Build 2600)"},
        // Longer than 80 bytes: cannot be read.
        {std::u16string(50, u'W'), u"Microsoft Windows XP "},
    };
    for (const Case& c : cases) {
        SetProductType(c.type);
        EXPECT_EQ(DescribeOperatingSystem(r), c.expected);
    }
}

TEST_F(OsDescription, NinetyFiveFamilyAndWin32s) {
    struct Case {
        OsVersionRecord record;
        std::u16string expected;
    };
    // Here the service-pack text only selects a variant, such as " B" or " C" for OSR2, and
    // neither it nor the build is printed.
    const Case cases[] = {
        {Plain(1, 4, 0, 950, u" C"), u"Microsoft Windows 95 OSR2"},
        {Plain(1, 4, 0, 950, u" B"), u"Microsoft Windows 95 OSR2"},
        {Plain(1, 4, 0, 950, u""), u"Microsoft Windows 95 "},
        {Plain(1, 4, 10, 2222, u" A "), u"Microsoft Windows 98 SE"},
        {Plain(1, 4, 10, 1998, u" "), u"Microsoft Windows 98 "},
        {Plain(1, 4, 90, 3000, u""), u"Microsoft Windows Millennium Edition"},
        {Plain(1, 4, 3, 1, u""), u""},
        {Plain(1, 3, 0, 1, u""), u""},
        {Plain(0, 3, 11, 1, u""), u"Microsoft Win32s"},
        {Plain(7, 6, 1, 1, u""), u""},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeOperatingSystem(c.record), c.expected);
}

}  // namespace
}  // namespace velmora
