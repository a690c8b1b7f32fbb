/*
 * Checks error objects and the thread slot mainly through reference counts: Release returns the
 * count that remains, so an expected 0 proves that nobody else still holds the object. The first
 * test covers the object's fields and its two faces, the second the handover through SetErrorInfo
 * and GetErrorInfo, and the third the separation between threads. Tests on the main thread share
 * one slot, so each leaves it empty for the next.
 */
#include "platform/com/error_info.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Turns a BSTR into a string and frees it, so the caller must not use `s` afterwards. Null gives
// an empty string: its length is 0, and the literal stands in because a string cannot be built
// from a null pointer.
std::u16string Take(BSTR s) {
    std::u16string text(s ? s : u"", SysStringLen(s));
    SysFreeString(s);
    return text;
}

// {4A4A0412-065D-4E54-AC5C-892DE2A0CBD1}
VELMORA_GUID(kSomeInterface, 0x4A4A0412, 0x065D, 0x4E54, 0xAC, 0x5C, 0x89, 0x2D, 0xE2, 0xA0, 0xCB, 0xD1);

// Returns an error object with exactly one reference, owned by the caller: creation gives one,
// QueryInterface adds a second, and releasing `create` takes one away.
IErrorInfo* MakeError(const char16_t* description) {
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(description));
    void* info = nullptr;
    EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, &info), S_OK);
    create->Release();
    return static_cast<IErrorInfo*>(info);
}

TEST(ErrorInfo, ObjectKeepsWhatWasSet) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    void* raw = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, &raw), S_OK);
    auto* info = static_cast<IErrorInfo*>(raw);

    // Nothing set yet.
    BSTR text = reinterpret_cast<BSTR>(0x1);
    // The junk start value shows that the getter really stores null for an unset text.
    EXPECT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(text, nullptr);
    GUID guid;
    EXPECT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_EQ(guid, GUID_NULL);

    EXPECT_EQ(create->SetGUID(kSomeInterface), S_OK);
    EXPECT_EQ(create->SetSource(const_cast<LPOLESTR>(u"Velmora.Storage")), S_OK);
    EXPECT_EQ(create->SetDescription(const_cast<LPOLESTR>(u"The archive is damaged")), S_OK);
    EXPECT_EQ(create->SetHelpFile(const_cast<LPOLESTR>(u"help.chm")), S_OK);
    EXPECT_EQ(create->SetHelpContext(77), S_OK);

    EXPECT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_EQ(guid, kSomeInterface);
    ASSERT_EQ(info->GetSource(&text), S_OK);
    EXPECT_EQ(Take(text), u"Velmora.Storage");
    ASSERT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(Take(text), u"The archive is damaged");
    ASSERT_EQ(info->GetHelpFile(&text), S_OK);
    EXPECT_EQ(Take(text), u"help.chm");
    DWORD context = 0;
    EXPECT_EQ(info->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 77u);

    // Each getter hands out a copy of its own.
    BSTR a = nullptr;
    BSTR b = nullptr;
    info->GetDescription(&a);
    info->GetDescription(&b);
    // Both copies are still allocated at this point, so equal addresses could only mean a shared
    // buffer.
    EXPECT_NE(a, b);
    SysFreeString(a);
    SysFreeString(b);

    // Null clears the text, after which the getter answers as if it had never been set.
    EXPECT_EQ(create->SetDescription(nullptr), S_OK);
    ASSERT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(text, nullptr);

    EXPECT_EQ(info->GetDescription(nullptr), E_INVALIDARG);
    EXPECT_EQ(info->GetGUID(nullptr), E_INVALIDARG);
    EXPECT_EQ(info->GetHelpContext(nullptr), E_INVALIDARG);

    // One object: both faces share identity and count.
    void* u1 = nullptr;
    void* u2 = nullptr;
    info->QueryInterface(IID_IUnknown, &u1);
    create->QueryInterface(IID_IUnknown, &u2);
    // COM identity: asking for IUnknown through either face must give the same pointer.
    EXPECT_EQ(u1, u2);
    static_cast<IUnknown*>(u1)->Release();
    static_cast<IUnknown*>(u2)->Release();
    create->Release();
    // The count went from 1 for `create` to 2 with `info` and 4 with both IUnknown pointers; three
    // releases leave this last one.
    EXPECT_EQ(info->Release(), 0u);
    EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, GetErrorInfoHandsOverAndClears) {
    IErrorInfo* none = reinterpret_cast<IErrorInfo*>(0x1);
    // This relies on the main thread's slot being empty when the test starts.
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);

    IErrorInfo* info = MakeError(u"first");
    EXPECT_EQ(SetErrorInfo(0, info), S_OK);
    // One reference from MakeError plus one from the slot is 2, so dropping the first leaves 1.
    EXPECT_EQ(info->Release(), 1u) << "the thread's slot holds a reference of its own";

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(got, info);
    BSTR text = nullptr;
    got->GetDescription(&text);
    EXPECT_EQ(Take(text), u"first");
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE) << "taking it out clears the slot";
    EXPECT_EQ(got->Release(), 0u) << "the slot's reference moved to the caller";

    // A new error object replaces the old one, which is given back; null clears.
    IErrorInfo* older = MakeError(u"older");
    IErrorInfo* newer = MakeError(u"newer");
    SetErrorInfo(0, older);
    SetErrorInfo(0, newer);
    // Storing `newer` already released the slot's reference to `older`, so the test's own is the
    // last.
    EXPECT_EQ(older->Release(), 0u);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(newer->Release(), 0u);
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);

    // The remaining argument is valid in the first two calls, so the refusal is due to the
    // non-zero `reserved`.
    EXPECT_EQ(SetErrorInfo(1, nullptr), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(1, &none), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, EachThreadHasItsOwn) {
    IErrorInfo* mine = MakeError(u"main thread");
    SetErrorInfo(0, mine);

    IErrorInfo* seenThere = reinterpret_cast<IErrorInfo*>(0x1);
    HRESULT thereResult = E_FAIL;
    IErrorInfo* leftThere = MakeError(u"left behind");
    std::thread other([&] {
        thereResult = GetErrorInfo(0, &seenThere);
        // Set and never taken: the thread's end gives it back.
        SetErrorInfo(0, leftThere);
    });
    // Besides making the results safe to read, the join waits for the thread's end, when its
    // thread_local slot is destroyed and releases `leftThere`.
    other.join();
    EXPECT_EQ(thereResult, S_FALSE);
    EXPECT_EQ(seenThere, nullptr);
    EXPECT_EQ(leftThere->Release(), 0u) << "released when its thread ended";

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(got, mine) << "the other thread neither saw nor replaced this thread's object";
    got->Release();
    // The slot's reference went away through `got`, so this releases the one from MakeError.
    EXPECT_EQ(mine->Release(), 0u);
}

}  // namespace
