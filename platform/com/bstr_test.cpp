/*
 * Checks the string functions against the bytes they leave in memory as well as through the
 * lengths they report. Prefix and RawBytes read from four bytes before the text pointer, so they
 * need a non-null string, which the tests assert before calling them. The cases cover layout,
 * embedded zeros, null sources, odd byte lengths, size limits and reallocation.
 */
#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/com/task_memory.h"

namespace {

uint32_t Prefix(BSTR s) {
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(s) - 4, 4);
    return prefix;
}

// The bytes from the prefix to the terminator, as they lie in memory.
std::string RawBytes(BSTR s) {
    const auto* start = reinterpret_cast<const char*>(s) - 4;
    // The size is passed explicitly because the prefix and text contain zero bytes, which would
    // end a terminated read early.
    return std::string(start, 4 + Prefix(s) + 2);
}

TEST(Bstr, LayoutIsPrefixTextTerminator) {
    BSTR s = SysAllocString(u"Ab\u4E2D");
    ASSERT_NE(s, nullptr);
    // Byte length 6, little-endian; UTF-16LE text; two zero bytes.
    const std::string expected("\x06\x00\x00\x00" "A\x00" "b\x00" "\x2D\x4E" "\x00\x00", 12);
    EXPECT_EQ(RawBytes(s), expected);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    // The memory is a task block that starts at the prefix.
    IMalloc* m;
    ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &m), S_OK);
    EXPECT_EQ(m->DidAlloc(reinterpret_cast<unsigned char*>(s) - 4), 1);
    // 4 prefix bytes, 6 text bytes and 2 terminator bytes make 12.
    EXPECT_EQ(m->GetSize(reinterpret_cast<unsigned char*>(s) - 4), 12u);
    m->Release();
    SysFreeString(s);
}

TEST(Bstr, EmbeddedZerosAndLengthsComeFromThePrefix) {
    const OLECHAR text[] = {u'a', 0, u'b', 0, u'c'};
    BSTR s = SysAllocStringLen(text, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 5u);
    EXPECT_EQ(std::u16string(s, 5), std::u16string(text, 5));
    EXPECT_EQ(s[5], 0);
    SysFreeString(s);

    // Only three units are copied, so the terminated read below stops at "abc" only if a
    // terminator was written after them.
    BSTR prefix = SysAllocStringLen(u"abcdef", 3);
    EXPECT_EQ(std::u16string(prefix), u"abc");
    SysFreeString(prefix);
}

TEST(Bstr, NullSourcesGiveZeroedText) {
    BSTR s = SysAllocStringLen(nullptr, 40);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 40u);
    // The bound is inclusive so that index 40, the terminator, is checked along with the 40 text
    // units.
    for (UINT i = 0; i <= 40; ++i) EXPECT_EQ(s[i], 0) << i;
    SysFreeString(s);

    BSTR bytes = SysAllocStringByteLen(nullptr, 9);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(RawBytes(bytes), std::string("\x09\x00\x00\x00", 4) + std::string(9 + 2, '\0'));
    SysFreeString(bytes);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    BSTR empty = SysAllocStringLen(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    SysFreeString(empty);
}

TEST(Bstr, ByteLengthsMayBeOdd) {
    BSTR s = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringByteLen(s), 3u);
    // The half unit is dropped: 3 / 2 gives 1.
    EXPECT_EQ(SysStringLen(s), 1u);
    EXPECT_EQ(RawBytes(s), std::string("\x03\x00\x00\x00" "abc" "\x00\x00", 9));
    SysFreeString(s);
}

TEST(Bstr, NullIsTheEmptyString) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Bstr, LengthsBeyondThePrefixAreRefused) {
    // Doubling 0x80000000 gives 2^32 bytes, which would wrap to 0 in 32-bit arithmetic and pass as
    // an empty string.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
    // The first byte length refused: 0xFFFFFFFF less 4 for the prefix and 2 for the terminator
    // leaves 0xFFFFFFF9 as the largest allowed.
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFAu), nullptr);
}

TEST(Bstr, ReallocationReplacesAndFreesTheOldString) {
    BSTR s = SysAllocString(u"first");
    ASSERT_EQ(SysReAllocString(&s, u"second text"), TRUE);
    EXPECT_EQ(std::u16string(s), u"second text");
    EXPECT_EQ(SysStringLen(s), 11u);

    // The new text may come from the old string itself.
    ASSERT_EQ(SysReAllocString(&s, s + 7), TRUE);
    EXPECT_EQ(std::u16string(s), u"text");
    // The source again lies inside the string being replaced: two units from index 1 of "text" are
    // "ex".
    ASSERT_EQ(SysReAllocStringLen(&s, s + 1, 2), TRUE);
    EXPECT_EQ(std::u16string(s), u"ex");

    ASSERT_EQ(SysReAllocStringLen(&s, nullptr, 3), TRUE);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[0], 0);
    // Null text still succeeds, leaving an allocated string of length 0 in place of the old one.
    ASSERT_EQ(SysReAllocString(&s, nullptr), TRUE);
    EXPECT_EQ(SysStringLen(s), 0u);

    // Failures keep the old string.
    ASSERT_EQ(SysReAllocString(&s, u"kept"), TRUE);
    EXPECT_EQ(SysReAllocStringLen(&s, nullptr, 0xFFFFFFFFu), FALSE);
    EXPECT_EQ(std::u16string(s), u"kept");
    EXPECT_EQ(SysReAllocString(nullptr, u"x"), FALSE);
    SysFreeString(s);
}

}  // namespace
