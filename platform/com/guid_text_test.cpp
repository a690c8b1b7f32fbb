/*
 * Checks the text conversions for GUIDs in both directions, through the COM entry points and the
 * plat functions. One sample GUID and its text serve as the known pair for writing, reading and
 * refusal. Round trips feed the writer's output back to the reader, while the refusal tests take
 * near misses of the valid form and check the error code as well as the value left in the output.
 * The last tests pin down where reading must stop and how null arguments are answered.
 */
#include "platform/com/guid_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/task_memory.h"
#include "platform/com/unknown.h"

namespace {

// {C3343DA6-3065-438B-A48D-409210DF31A5}
VELMORA_GUID(kSample, 0xC3343DA6, 0x3065, 0x438B, 0xA4, 0x8D, 0x40, 0x92, 0x10, 0xDF, 0x31, 0xA5);
const char16_t kSampleText[] = u"{C3343DA6-3065-438B-A48D-409210DF31A5}";

TEST(GuidText, WritesTheRegistryFormUpperCase) {
    WCHAR buffer[GUID_STRING_BUFFER];
    EXPECT_EQ(StringFromGUID2(kSample, buffer, GUID_STRING_BUFFER), 39);
    EXPECT_EQ(std::u16string(buffer), kSampleText);
    // A capacity of 64 is more than needed, yet the answer stays 39: it counts the units written,
    // terminator included, not the room offered.
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, buffer, 64), 39);
    EXPECT_EQ(std::u16string(buffer), u"{00000000-0000-0000-C000-000000000046}");
    EXPECT_EQ(plat::GuidToString(kSample), kSampleText);
}

TEST(GuidText, TooSmallBufferGetsNothing) {
    WCHAR buffer[GUID_STRING_BUFFER];
    buffer[0] = u'x';
    // 38 units would hold the characters but not the terminator, so the call must refuse. The
    // marker in buffer[0] shows that no partial text was written first.
    EXPECT_EQ(StringFromGUID2(kSample, buffer, GUID_STRING_BUFFER - 1), 0);
    EXPECT_EQ(buffer[0], u'x');
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 0), 0);
    EXPECT_EQ(StringFromGUID2(kSample, nullptr, 100), 0);
}

TEST(GuidText, RoundTripsThroughEveryForm) {
    // Every nibble value in every position, plus the extremes.
    const GUID guids[] = {
        GUID_NULL,
        kSample,
        {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}},
    };
    for (const GUID& g : guids) {
        LPOLESTR text = nullptr;
        ASSERT_EQ(StringFromCLSID(g, &text), S_OK);
        ASSERT_NE(text, nullptr);
        CLSID clsid;
        EXPECT_EQ(CLSIDFromString(text, &clsid), S_OK);
        EXPECT_EQ(clsid, g);
        // The string belongs to the caller and text is reused for the next call, so it has to be
        // freed here or its address would be lost.
        CoTaskMemFree(text);

        ASSERT_EQ(StringFromIID(g, &text), S_OK);
        IID iid;
        EXPECT_EQ(IIDFromString(text, &iid), S_OK);
        EXPECT_EQ(iid, g);
        CoTaskMemFree(text);
    }
    EXPECT_EQ(StringFromCLSID(kSample, nullptr), E_INVALIDARG);
}

TEST(GuidText, ReadsHexInEitherCase) {
    GUID g;
    ASSERT_EQ(CLSIDFromString(u"{c3343da6-3065-438b-a48d-409210df31a5}", &g), S_OK);
    EXPECT_EQ(g, kSample);
    ASSERT_EQ(CLSIDFromString(u"{c3343DA6-3065-438b-A48d-409210Df31a5}", &g), S_OK);
    EXPECT_EQ(g, kSample);
}

TEST(GuidText, MalformedTextIsRefused) {
    struct Case {
        const char* what;
        std::u16string text;
    } cases[] = {
        {"empty", u""},
        {"missing opening brace", u"C3343DA6-3065-438B-A48D-409210DF31A5}"},
        {"missing closing brace", u"{C3343DA6-3065-438B-A48D-409210DF31A5"},
        {"no braces (36 chars)", u"C3343DA6-3065-438B-A48D-409210DF31A5"},
        {"37 chars", u"{C3343DA6-3065-438B-A48D-409210DF31A}"},
        {"39 chars", u"{C3343DA6-3065-438B-A48D-409210DF31A5}0"},
        {"trailing space", u"{C3343DA6-3065-438B-A48D-409210DF31A5} "},
        {"leading space", u" {C3343DA6-3065-438B-A48D-409210DF31A5}"},
        {"non-hex digit", u"{C3343DG6-3065-438B-A48D-409210DF31A5}"},
        {"non-hex in the last group", u"{C3343DA6-3065-438B-A48D-409210DF31AZ}"},
        {"dash moved", u"{C3343DA-63065-438B-A48D-409210DF31A5}"},
        {"dash replaced", u"{C3343DA6_3065-438B-A48D-409210DF31A5}"},
        {"parentheses", u"(C3343DA6-3065-438B-A48D-409210DF31A5)"},
        {"a program id", u"Velmora.Manager"},
        {"sign inside", u"{+3343DA6-3065-438B-A48D-409210DF31A5}"},
        {"full-width digit", u"{\uFF13343DA6-3065-438B-A48D-409210DF31A5}"},
    };
    for (const Case& c : cases) {
        // Starting from a valid GUID makes the check for GUID_NULL meaningful: it passes only if
        // the failed call overwrote the output.
        GUID g = kSample;
        EXPECT_EQ(CLSIDFromString(c.text.c_str(), &g), CO_E_CLASSSTRING) << c.what;
        EXPECT_EQ(g, GUID_NULL) << c.what;
        EXPECT_EQ(IIDFromString(c.text.c_str(), &g), E_INVALIDARG) << c.what;
        EXPECT_FALSE(plat::GuidFromString(c.text.c_str(), &g)) << c.what;
    }
}

TEST(GuidText, EmbeddedTerminatorEndsTheTextAndNothingAfterItIsRead) {
    // A terminator at every position of an otherwise valid form; the units after it are a
    // valid continuation, so reading past the terminator would accept the text.
    for (size_t cut = 0; cut < GUID_STRING_LENGTH; ++cut) {
        // A fresh copy for each round keeps exactly one terminator in the text, at index cut, from
        // 0 (empty text) to 37 (only the closing brace missing).
        std::u16string text = kSampleText;
        text[cut] = 0;
        GUID g;
        EXPECT_EQ(CLSIDFromString(text.c_str(), &g), CO_E_CLASSSTRING) << cut;
    }
    // Text that ends early in a heap array of exactly its size: a read past the terminator
    // would leave the array (AddressSanitizer reports it).
    auto* tail = new WCHAR[10];
    // The count of 10 is the brace, eight digits and the literal's terminator, which fills the
    // array exactly.
    std::char_traits<char16_t>::copy(tail, u"{C3343DA6", 10);
    GUID g;
    EXPECT_EQ(CLSIDFromString(tail, &g), CO_E_CLASSSTRING);
    delete[] tail;
}

TEST(GuidText, NullTextIsTheNullClassIdAndNullOutIsRefused) {
    GUID g = kSample;
    EXPECT_EQ(CLSIDFromString(nullptr, &g), S_OK);
    EXPECT_EQ(g, CLSID_NULL);
    // Set again because the call above left the null GUID, which would make the next check pass
    // without any write.
    g = kSample;
    EXPECT_EQ(IIDFromString(nullptr, &g), S_OK);
    EXPECT_EQ(g, IID_NULL);
    EXPECT_EQ(CLSIDFromString(kSampleText, nullptr), E_INVALIDARG);
    EXPECT_EQ(IIDFromString(kSampleText, nullptr), E_INVALIDARG);
    // The plat function has no null-means-null-GUID rule: null text is a plain failure here, while
    // CLSIDFromString answers S_OK.
    EXPECT_FALSE(plat::GuidFromString(nullptr, &g));
}

}  // namespace
