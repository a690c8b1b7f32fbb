/*
 * Exercises the registry calls from outside, through handles and return codes, against the one
 * tree the process shares. Because that tree is global, the fixture resets it before and after
 * each test and closes the handles its helpers opened. Small helpers write and read strings and
 * numbers and list subkeys, so that most tests read as a series of calls and expected answers. A
 * second fixture points the processor facts at a text file of its own and resets again, since
 * those facts are read when the tree is built. The last test runs several threads against one key.
 */
#include "platform/win32/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace {

// Every test starts from and leaves behind the starting tree.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { plat::ResetRegistry(); }
    void TearDown() override {
        // The result is not checked, since a test may have closed a handle itself. Closing matters
        // because a reset leaves old handles open.
        for (HKEY k : open_) RegCloseKey(k);
        plat::ResetRegistry();
    }

    // Makes or opens `path` and leaves the handle to TearDown. A failure is reported but does not
    // stop the test, and the handle returned is then null.
    HKEY Create(HKEY parent, const char16_t* path, DWORD* disposition = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disposition),
                  ERROR_SUCCESS);
        open_.push_back(k);
        return k;
    }
    // Gives null when the key cannot be opened, without failing the test, so tests use it to check
    // for absence as well. Only real handles are kept for closing.
    HKEY Open(HKEY parent, const char16_t* path) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(parent, path, 0, KEY_READ, &k) == ERROR_SUCCESS) open_.push_back(k);
        return k;
    }
    std::vector<HKEY> open_;
};

LONG SetString(HKEY key, const char16_t* name, const std::u16string& text) {
    // c_str() supplies the terminator and the size counts it: "v" is sent as (1 + 1) * 2 = 4
    // bytes.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

LONG SetDword(HKEY key, const char16_t* name, DWORD v) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The string value `name`, or "<error N>".
std::u16string GetString(HKEY key, const char16_t* name) {
    WCHAR buf[512];
    DWORD size = sizeof buf, type = 0;
    const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    // The code is put into the text so that a failed comparison shows it. A missing value reads as
    // "<error 2>".
    if (rc != ERROR_SUCCESS) return u"<error " + plat::FromUtf8(std::to_string(rc)) + u">";
    // The size counts the terminator, which is dropped here: 12 bytes make 6 units, of which 5 are
    // text. String data has at least one unit, so the subtraction does not go below zero.
    return std::u16string(buf, size / sizeof(WCHAR) - 1);
}

std::vector<std::u16string> SubkeyNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        // Room for the longest key name, 255 units, and its terminator. The size is set on each
        // pass because the call replaces it with the length of the name.
        WCHAR buf[256];
        DWORD size = 256;
        const LONG rc = RegEnumKeyExW(key, i, buf, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        // Only ERROR_NO_MORE_ITEMS is the normal end. Any other failure must also leave the loop,
        // which has no bound of its own.
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(buf, size);
    }
    return names;
}

TEST_F(Registry, CreateMakesMissingKeysAndReportsDisposition) {
    DWORD disposition = 0;
    // Test, A and B are all missing, so one call has to make three keys.
    Create(HKEY_CURRENT_USER, u"Software\\Test\\A\\B", &disposition);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    Create(HKEY_CURRENT_USER, u"Software\\Test\\A\\B\\", &disposition);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY)) << "one trailing separator is ignored";
    EXPECT_NE(Open(HKEY_CURRENT_USER, u"Software\\Test\\A"), nullptr);

    // Starts out non-null so that the check below shows the failed call cleared it.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\C", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
}

TEST_F(Registry, NamesMatchWithoutCaseAndKeepTheirCase) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\MixedCase");
    ASSERT_EQ(SetString(k, u"ValueName", u"v"), ERROR_SUCCESS);
    // Both parts of the path differ in case from the stored names.
    HKEY again = Open(HKEY_CURRENT_USER, u"SOFTWARE\\mixedCASE");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetString(again, u"VALUENAME"), u"v");
    DWORD disposition = 0;
    Create(HKEY_CURRENT_USER, u"software\\MIXEDCASE", &disposition);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    const std::vector<std::u16string> subs = SubkeyNames(Open(HKEY_CURRENT_USER, u"Software"));
    // std::count compares exactly, so this looks for the spelling first used; opening the key in
    // other cases must not have changed it.
    EXPECT_EQ(std::count(subs.begin(), subs.end(), u"MixedCase"), 1);

    WCHAR name[32];
    DWORD nameSize = 32;
    ASSERT_EQ(RegEnumValueW(again, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // The value's name also comes back as first written, although it was read above as VALUENAME.
    EXPECT_EQ(std::u16string(name, nameSize), u"ValueName");
}

TEST_F(Registry, BadPathsAreRefused) {
    HKEY k = nullptr;
    // One unit over the limit of 255.
    const std::u16string tooLong(256, u'x');
    struct Case {
        std::u16string path;
        LONG rc;
    } cases[] = {
        {u"\\Software", ERROR_BAD_PATHNAME},
        {u"Software\\\\X", ERROR_BAD_PATHNAME},
        {u"Software\\X\\\\", ERROR_BAD_PATHNAME},
        {tooLong, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr), c.rc)
            << plat::ToUtf8(c.path);
        // `k` must be null after each refusal.
        EXPECT_EQ(k, nullptr);
    }
    // '/' is an ordinary character of a key name.
    Create(HKEY_CURRENT_USER, u"Software\\a/b");
    // If '/' separated keys, the key "a" would exist by now.
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software\\a"), nullptr);
    EXPECT_NE(Open(HKEY_CURRENT_USER, u"Software\\a/b"), nullptr);
    // The 1 is the reserved argument, which must be 0.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"X", 1, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_INVALID_PARAMETER);
    // Handle ids start at 0x1000 and go up by 4, so the odd number 0x12345 is never one of them.
    EXPECT_EQ(RegCreateKeyExW(reinterpret_cast<HKEY>(0x12345), u"X", 0, nullptr, 0, 0, nullptr, &k, nullptr),
              ERROR_INVALID_HANDLE);
}

TEST_F(Registry, NestingStopsAtTheWindowsDepth) {
    std::u16string deep = u"a";
    // Builds a path of 600 parts. Its text is well formed and each name is short, so only the
    // nesting can be refused.
    for (int i = 1; i < 600; ++i) deep += u"\\a";
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, deep.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(k, nullptr);
    // The keys above the limit were made before the refusal and remain. Deleting "a" removes the
    // whole chain, and success shows that the chain was there.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"a"), ERROR_SUCCESS) << "what was made on the way is removable";
}

TEST_F(Registry, ValuesOfEveryTypeRoundTrip) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Types");
    const std::u16string sz = u"text";
    // The length is given because the text has zeros inside: 3 + 1 + 3 + 1 + 1 = 9 units, which is
    // the 18 bytes below.
    const std::u16string multi(u"one\0two\0\0", 9);
    const DWORD dword = 0xDEADBEEF;
    const ULONGLONG qword = 0x0123456789ABCDEFull;
    const BYTE binary[] = {0, 1, 2, 0xFF, 0};
    struct Case {
        const char16_t* name;
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {
        {u"sz", REG_SZ, sz.c_str(), 10},
        {u"expand", REG_EXPAND_SZ, sz.c_str(), 10},
        {u"multi", REG_MULTI_SZ, multi.data(), 18},
        {u"dword", REG_DWORD, &dword, 4},
        {u"qword", REG_QWORD, &qword, 8},
        {u"binary", REG_BINARY, binary, 5},
        {u"empty", REG_BINARY, nullptr, 0},
    };
    // Every value is written before the first is read back, so one that overwrote another would be
    // noticed.
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size), ERROR_SUCCESS);
    for (const Case& c : cases) {
        BYTE buf[64];
        DWORD type = 0, size = sizeof buf;
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        // The string data above already ends in its terminators, so nothing is added and the sizes
        // must match exactly.
        ASSERT_EQ(size, c.size);
        // The empty value has null data, which must not be handed to memcmp.
        if (c.size) {
            EXPECT_EQ(std::memcmp(buf, c.data, c.size), 0) << plat::ToUtf8(c.name);
        }
    }
    // Setting again replaces type and data and keeps the value's place.
    ASSERT_EQ(SetDword(k, u"SZ", 5), ERROR_SUCCESS);
    // The read uses the first spelling, "sz", and must find what was set as "SZ".
    DWORD type = 0, v = 0, size = 4;
    ASSERT_EQ(RegQueryValueExW(k, u"sz", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(v, 5u);
    WCHAR name[16];
    DWORD nameSize = 16;
    // Index 0 still holds "sz": the value was replaced where it stood and not moved to the end.
    ASSERT_EQ(RegEnumValueW(k, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, nameSize), u"sz");
}

TEST_F(Registry, StringDataIsAlwaysTerminated) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Terminators");
    struct Case {
        DWORD type;
        std::u16string given;    // the units handed over, without an added terminator
        std::u16string stored;   // what is read back
    } cases[] = {
        {REG_SZ, u"abc", std::u16string(u"abc\0", 4)},
        {REG_SZ, u"", std::u16string(u"\0", 1)},
        {REG_EXPAND_SZ, u"%PATH%", std::u16string(u"%PATH%\0", 7)},
        {REG_MULTI_SZ, std::u16string(u"a\0b", 3), std::u16string(u"a\0b\0\0", 5)},
        {REG_MULTI_SZ, std::u16string(u"a\0", 2), std::u16string(u"a\0\0", 3)},
        {REG_MULTI_SZ, u"", std::u16string(u"\0", 1)},
    };
    // The same value is set again in each case, so leftovers of a longer earlier one would show in
    // the size read back.
    for (const Case& c : cases) {
        // The size leaves out the terminator that u16string keeps, so each zero beyond those in
        // `given` must have been added by the call.
        ASSERT_EQ(RegSetValueExW(k, u"v", 0, c.type, reinterpret_cast<const BYTE*>(c.given.data()),
                                 static_cast<DWORD>(c.given.size() * 2)),
                  ERROR_SUCCESS);
        WCHAR buf[32];
        DWORD size = sizeof buf;
        ASSERT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
        // Compared with an explicit length, as a plain string comparison would stop at the first
        // zero.
        EXPECT_EQ(std::u16string(buf, size / 2), c.stored) << plat::ToUtf8(c.given);
    }
}

TEST_F(Registry, SizeQueriesAndTooSmallBuffers) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Sizes");
    ASSERT_EQ(SetString(k, u"greeting", u"hello"), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(k, u"greeting", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    // (5 + 1) * 2 bytes for "hello".
    EXPECT_EQ(size, 12u) << "bytes including the terminator";
    EXPECT_EQ(type, DWORD(REG_SZ));

    BYTE small[6];
    // A known pattern, so that any byte written into the buffer can be seen.
    std::memset(small, 0xAA, sizeof small);
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(k, u"greeting", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(small[0], 0xAA) << "the buffer is left alone";

    // Six units are exactly the 12 bytes needed, the smallest buffer that must be accepted.
    WCHAR exact[6];
    size = sizeof exact;
    ASSERT_EQ(RegQueryValueExW(k, u"greeting", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(exact), u"hello");

    // Data without a size is refused, as the call could not know the room.
    EXPECT_EQ(RegQueryValueExW(k, u"greeting", nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
    // The next two give sizes that do not fit their type: 2 bytes instead of 4, then 4 instead of
    // 8. The last gives null data with a size of 4.
    EXPECT_EQ(RegSetValueExW(k, u"d", 0, REG_DWORD, small, 2), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExW(k, u"q", 0, REG_QWORD, small, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExW(k, u"n", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, MissingAndDefaultValues) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Defaults");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"nothing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
        << "a default value never set is missing";
    // Set with a null name and read back with "".
    ASSERT_EQ(SetString(k, nullptr, u"dflt"), ERROR_SUCCESS);
    EXPECT_EQ(GetString(k, u""), u"dflt") << "null and \"\" both name the default value";

    // The default value of a subkey through the short forms.
    ASSERT_EQ(RegSetValueW(k, u"Sub", REG_SZ, u"inner", 0), ERROR_SUCCESS);
    LONG bytes = 0;
    ASSERT_EQ(RegQueryValueW(k, u"Sub", nullptr, &bytes), ERROR_SUCCESS);
    // A size query through the short form also counts the terminator, (5 + 1) * 2.
    EXPECT_EQ(bytes, 12);
    WCHAR buf[8];
    // Room for two units only; the call must then replace the 4 with the 12 bytes needed.
    bytes = 4;
    EXPECT_EQ(RegQueryValueW(k, u"Sub", buf, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, 12);
    bytes = sizeof buf;
    ASSERT_EQ(RegQueryValueW(k, u"Sub", buf, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf), u"inner");
    Create(k, u"NoDefault");
    bytes = sizeof buf;
    ASSERT_EQ(RegQueryValueW(k, u"NoDefault", buf, &bytes), ERROR_SUCCESS);
    // Two bytes are the terminator alone. RegQueryValueExW would answer ERROR_FILE_NOT_FOUND for
    // the same key.
    EXPECT_EQ(bytes, 2) << "a key without a default value reads as \"\"";
    EXPECT_EQ(RegQueryValueW(k, u"Absent", buf, &bytes), ERROR_FILE_NOT_FOUND);
    // The short form takes no type but REG_SZ.
    EXPECT_EQ(RegSetValueW(k, u"Sub", REG_DWORD, u"x", 0), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(RegDeleteValueW(k, nullptr), ERROR_SUCCESS);
    // The value is already gone, and "" must look for the same one that null named.
    EXPECT_EQ(RegDeleteValueW(k, u""), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, EnumerationOrderAndEnd) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Enum");
    // Made out of order, so the order below must come from the key and not from creation.
    for (const char16_t* name : {u"beta", u"Charlie", u"alpha", u"_under"}) Create(k, name);
    // Upper-case order: '_' (0x5F) sorts after the letters.
    EXPECT_EQ(SubkeyNames(k), (std::vector<std::u16string>{u"alpha", u"beta", u"Charlie", u"_under"}));

    WCHAR name[8];
    DWORD size = 5;  // "alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(RegEnumKeyW(k, 1, name, 8), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"beta");
    // There are four subkeys, so index 4 is the first one past the end.
    EXPECT_EQ(RegEnumKeyW(k, 4, name, 8), ERROR_NO_MORE_ITEMS);

    // Values come in the order they were first set.
    ASSERT_EQ(SetDword(k, u"z", 1), ERROR_SUCCESS);
    // The values are set as z, a, m, which is neither sorted nor reversed, so sorting them would
    // show.
    ASSERT_EQ(SetString(k, u"a", u"long text"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, u"m", 3), ERROR_SUCCESS);
    std::vector<std::u16string> values;
    for (DWORD i = 0;; ++i) {
        WCHAR n[16];
        DWORD ns = 16;
        if (RegEnumValueW(k, i, n, &ns, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        values.emplace_back(n, ns);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"m"}));

    DWORD nameSize = 16, type = 0, dataSize = 4;
    BYTE data[4];
    EXPECT_EQ(RegEnumValueW(k, 1, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
    // "long text" has 9 units, so (9 + 1) * 2 = 20 bytes against the 4 offered. The type is
    // reported all the same.
    EXPECT_EQ(dataSize, 20u);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // The name "a" needs 2 units with its terminator, so here it is the name that does not fit.
    nameSize = 1;
    EXPECT_EQ(RegEnumValueW(k, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    nameSize = 16;
    EXPECT_EQ(RegEnumValueW(k, 3, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    DWORD subKeys = 0, maxSub = 0, valueCount = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &valueCount, &maxName,
                               &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 4u);
    EXPECT_EQ(maxSub, 7u);  // "Charlie"
    EXPECT_EQ(valueCount, 3u);
    // Name lengths are in units without the terminator, while data lengths are in bytes with it;
    // hence 1 here and 20 below.
    EXPECT_EQ(maxName, 1u);
    EXPECT_EQ(maxData, 20u);
}

TEST_F(Registry, KeyClassIsKeptAndReported) {
    // An array and not a literal, because the parameter is a pointer to non-const text.
    WCHAR cls[] = u"MyClass";
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classy", 0, cls, 0, 0, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Create passes no class, so the key is made directly and its handle must be added to the list
    // by hand.
    open_.push_back(k);
    WCHAR buf[16];
    DWORD size = 16;
    ASSERT_EQ(RegQueryInfoKeyW(k, buf, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf, size), u"MyClass");
}

TEST_F(Registry, DeletingAKeyWithSubkeysIsRefused) {
    HKEY parent = Create(HKEY_CURRENT_USER, u"Software\\Del");
    Create(parent, u"Child");
    // Refused because of Child. The same call succeeds below, once Child is gone.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_SUCCESS);
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Del"), nullptr);
    // The empty path names the predefined key itself, which has no parent to be taken out of.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED) << "predefined keys stay";
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, HandleToADeletedKeyAnswersKeyDeleted) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Gone");
    // The handle names Grandchild, two levels below `k`, so the test covers a key deleted along
    // with one above it.
    HKEY child = Create(k, u"Child\\Grandchild");
    ASSERT_EQ(SetDword(child, u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Gone"), ERROR_SUCCESS);
    // Reading, writing, listing and creating must all give the same answer through either handle.
    for (HKEY h : {k, child}) {
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
        EXPECT_EQ(SetDword(h, u"v", 2), ERROR_KEY_DELETED);
        WCHAR name[8];
        EXPECT_EQ(RegEnumKeyW(h, 0, name, 8), ERROR_KEY_DELETED);
        HKEY sub = nullptr;
        EXPECT_EQ(RegCreateKeyW(h, u"New", &sub), ERROR_KEY_DELETED);
    }
    // Making the key again gives a new key; the old handles stay deleted.
    Create(HKEY_CURRENT_USER, u"Software\\Gone");
    // The handle holds on to the old key, not to its path, so a new key of the same name does not
    // revive it.
    EXPECT_EQ(SetDword(k, u"v", 3), ERROR_KEY_DELETED);
    // A handle to a deleted key is still open and closes normally.
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    // `k` was the first handle made, hence begin(); it is taken out because it has just been
    // closed.
    open_.erase(open_.begin());
    // Once closed, the handle is simply unknown, which is a different answer from a deleted key's.
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, DeleteTreeWithoutSubkeyEmptiesTheKey) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Tree");
    // Two levels deep, so the key's subkey has a subkey of its own.
    Create(k, u"A\\B");
    ASSERT_EQ(SetDword(k, u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(k, nullptr), ERROR_SUCCESS);
    // Both start at 9, so the zeros below must have been written by the call.
    DWORD subKeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // The query itself succeeding shows that `k` was emptied but not deleted.
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(RegDeleteTreeW(k, u"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(k, u"v"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, HandlesAreCheckedAndOpenKeyWithoutSubkeyHandsBackTheSame) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Handles");
    HKEY same = nullptr;
    ASSERT_EQ(RegOpenKeyW(k, nullptr, &same), ERROR_SUCCESS);
    // RegOpenKeyW without a subkey makes no new handle, so there is only one to close.
    EXPECT_EQ(same, k);
    HKEY fresh = nullptr;
    ASSERT_EQ(RegOpenKeyExW(k, u"", 0, KEY_READ, &fresh), ERROR_SUCCESS);
    // RegOpenKeyExW with an empty path does make a new one, which is closed on its own.
    EXPECT_NE(fresh, k);
    ASSERT_EQ(SetDword(fresh, u"v", 4), ERROR_SUCCESS);
    // Written through one handle and found through the other, as both name the same key. With
    // neither data nor size the call only tells whether the value exists.
    EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(fresh), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(fresh), ERROR_INVALID_HANDLE);
    // Closing a predefined key succeeds without effect.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(fresh, u"v", 5), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, ClassesRootMergesUserOverMachine) {
    // Shared exists on both sides, with "who" in both copies and "onlyMachine" in one. MachineOnly
    // and UserOnly each exist on one side only.
    HKEY machine = Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Shared");
    ASSERT_EQ(SetString(machine, u"who", u"machine"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(machine, u"onlyMachine", u"m"), ERROR_SUCCESS);
    Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\MachineOnly");
    HKEY user = Create(HKEY_CURRENT_USER, u"Software\\Classes\\Shared");
    ASSERT_EQ(SetString(user, u"who", u"user"), ERROR_SUCCESS);
    Create(HKEY_CURRENT_USER, u"Software\\Classes\\UserOnly");

    HKEY view = Open(HKEY_CLASSES_ROOT, u"shared");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(GetString(view, u"who"), u"user");
    // The user's copy lacks this value, so the read goes on to the machine's.
    EXPECT_EQ(GetString(view, u"onlyMachine"), u"m");
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(view, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // The machine's copy has two values and the user's one, and "who" is in both.
    EXPECT_EQ(values, 2u) << "a name both have is listed once";
    // The merged list is sorted as a whole and has Shared once.
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT), (std::vector<std::u16string>{u"MachineOnly", u"Shared", u"UserOnly"}));

    // A value goes to the user's copy when there is one.
    ASSERT_EQ(SetString(view, u"new", u"n"), ERROR_SUCCESS);
    EXPECT_EQ(GetString(user, u"new"), u"n");
    // Error 2 is ERROR_FILE_NOT_FOUND: the machine's copy did not get the value.
    EXPECT_EQ(GetString(machine, u"new"), u"<error 2>");

    // New keys go under the machine's classes, except beside a user copy of their parent.
    Create(HKEY_CLASSES_ROOT, u"Fresh\\Deeper");
    EXPECT_NE(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Fresh\\Deeper"), nullptr);
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Classes\\Fresh"), nullptr);
    // `view` has a user's copy of Shared, so Child is made there and not in the machine's tree.
    Create(view, u"Child");
    EXPECT_NE(Open(user, u"Child"), nullptr);
    // At the root of the view the value goes to the machine's key, although the user has a Classes
    // key as well.
    ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, u"rootValue", u"r"), ERROR_SUCCESS);
    EXPECT_EQ(GetString(Open(HKEY_LOCAL_MACHINE, u"Software\\Classes"), u"rootValue"), u"r");

    // Deleting through the view takes the user's copy first.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Shared"), ERROR_SUCCESS);
    // The key still opens, and "who" now has the value that the user's copy had hidden.
    EXPECT_EQ(GetString(Open(HKEY_CLASSES_ROOT, u"Shared"), u"who"), u"machine");
    // Only the machine's copy is left and it has no subkeys, so the plain delete is accepted.
    // After it neither side has the key.
    ASSERT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Shared"), ERROR_SUCCESS);
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Shared"), nullptr);
}

TEST_F(Registry, SeededProcessorNameIsPresent) {
    // Written in lower case throughout, unlike the names in the starting tree.
    HKEY cpu = Open(HKEY_LOCAL_MACHINE, u"hardware\\description\\system\\centralprocessor\\0");
    ASSERT_NE(cpu, nullptr);
    const std::u16string name = GetString(cpu, u"ProcessorNameString");
    ASSERT_FALSE(name.empty());
    // GetString returns its error as text, so a non-empty result alone would not prove that the
    // value was read.
    EXPECT_EQ(name.find(u"<error"), std::u16string::npos);
    EXPECT_NE(name.front(), u' ');
    EXPECT_NE(name.back(), u' ');
}

// Processor keys from a cpuinfo text of the test's own, through VELMORA_CPUINFO.
class RegistryCpuInfo : public Registry {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this must be an array that can be
        // changed.
        char tmpl[] = "/tmp/registry_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        Registry::SetUp();
    }
    void TearDown() override {
        // Cleared before the base class resets the tree, so that the last reset no longer reads
        // this test's file.
        plat::ClearSettingOverride("VELMORA_CPUINFO");
        Registry::TearDown();
        std::filesystem::remove_all(dir_);
    }
    void Seed(const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the reset below reads it.
        std::ofstream(dir_ + "/cpuinfo") << text;
        plat::SetSettingOverride("VELMORA_CPUINFO", dir_ + "/cpuinfo");
        // The processor keys are made when the tree is built, so the new text counts only after a
        // reset.
        plat::ResetRegistry();
    }
    std::string dir_;
};

TEST_F(RegistryCpuInfo, OneKeyPerProcessorWithTrimmedNameAndRoundedClock) {
    Seed("processor\t: 0\nvendor_id\t: GenuineTest\nmodel name\t:   Test CPU @ 2.90GHz  \ncpu MHz\t\t: 2893.602\n\n"
         "processor\t: 1\ncpu MHz\t\t: not a number\n\n");
    HKEY first = Open(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
    ASSERT_NE(first, nullptr);
    // The blanks around the name are cut, while those inside it stay.
    EXPECT_EQ(GetString(first, u"ProcessorNameString"), u"Test CPU @ 2.90GHz");
    DWORD mhz = 0, size = 4, type = 0;
    ASSERT_EQ(RegQueryValueExW(first, u"~MHz", nullptr, &type, reinterpret_cast<BYTE*>(&mhz), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    // 2893.602 rounds up; cutting off the fraction would give 2893.
    EXPECT_EQ(mhz, 2894u);

    HKEY second = Open(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\1");
    ASSERT_NE(second, nullptr);
    // The second processor has no model name line, and it must not take over the first one's.
    EXPECT_EQ(GetString(second, u"ProcessorNameString"), u"Unknown processor");
    // Its clock is not a number, so the value is left out, not stored as 0.
    EXPECT_EQ(RegQueryValueExW(second, u"~MHz", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // The text lists two processors, so the keys end at 1.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\2"), nullptr);
}

TEST_F(RegistryCpuInfo, MissingFileStillGivesProcessorZero) {
    // The directory exists but this file was never written in it.
    plat::SetSettingOverride("VELMORA_CPUINFO", dir_ + "/absent");
    plat::ResetRegistry();
    HKEY cpu = Open(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(GetString(cpu, u"ProcessorNameString"), u"Unknown processor");
}

TEST_F(Registry, ResetRestoresTheStartingTree) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Scratch");
    // The reset has to undo both an added key and a removed one.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"HARDWARE"), ERROR_SUCCESS);
    plat::ResetRegistry();
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Scratch"), nullptr);
    EXPECT_NE(Open(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0"), nullptr);
    EXPECT_NE(Open(HKEY_CURRENT_USER, u"Software\\Classes"), nullptr);
    // The handle was opened on the tree before the reset and must not reach the new one.
    EXPECT_EQ(SetDword(k, u"v", 1), ERROR_KEY_DELETED);
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
    HKEY parent = Create(HKEY_CURRENT_USER, u"Software\\Concurrent");
    constexpr int kThreads = 4, kKeys = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([parent, t] {
            for (int i = 0; i < kKeys; ++i) {
                // The thread number is part of the name, so no two threads make the same key and
                // each lost write lowers a count.
                const std::u16string name = plat::FromUtf8("t" + std::to_string(t) + "_" + std::to_string(i));
                HKEY k = nullptr;
                // A failure is passed over here, as it shows in the totals below.
                if (RegCreateKeyW(parent, name.c_str(), &k) != ERROR_SUCCESS) continue;
                SetDword(k, u"i", static_cast<DWORD>(i));
                // All threads add values to this one parent, so its value list is contended as
                // well as its subkeys.
                SetDword(parent, name.c_str(), static_cast<DWORD>(t));
                RegCloseKey(k);
            }
        });
    }
    // The counts are final only when every thread has finished.
    for (std::thread& th : threads) th.join();
    DWORD subKeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // 4 threads times 50 names make 200 subkeys, and as many values on the parent.
    EXPECT_EQ(subKeys, DWORD(kThreads * kKeys));
    EXPECT_EQ(values, DWORD(kThreads * kKeys));
}

}  // namespace
