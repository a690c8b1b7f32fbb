// The call context's text copies and its thread check: Latin-1 text of every length widens to
// UTF-16 character for character (the copy works in groups of eight characters), through the
// argument getters and the value readers; a call context handed to another thread while its hook
// runs answers nothing there, and goes on answering on its own thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "framework/script/script_test_support.h"

namespace velmora::script {
namespace {

using testing::CountingSink;
using testing::Decode;

// The characters of latin(n) below: 0x41 to 0xFF, so half of them have the top bit set.
char16_t LatinChar(int i) { return static_cast<char16_t>(0x41 + (i * 37) % 0xBF); }

constexpr char kLatin[] =
    "function latin(n) { var s = ''; for (var i = 0; i < n; ++i) s += String.fromCharCode(0x41 + (i * 37) % 0xBF); "
    "return s; }";

class ScriptValues : public testing::ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        probe_ = Publish("probe", &sink_, 0, false);
        ASSERT_NE(probe_, nullptr);
        Check(kLatin);
    }
    void TearDown() override {
        if (probe_ != nullptr) probe_->Release();
        ScriptFixture::TearDown();
    }

    CountingSink sink_;
    ICoScriptObject* probe_ = nullptr;
};

TEST_F(ScriptValues, LatinTextOfEveryLengthWidensCharacterForCharacter) {
    struct Texts {
        std::vector<std::u16string> wide;
        std::vector<std::string> narrow;
    } texts;
    ASSERT_EQ(probe_->DefineMethod("take", &texts,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       auto* t = static_cast<Texts*>(self);
                                       const WCHAR* wide = nullptr;
                                       const char* narrow = nullptr;
                                       // Two copies in one hook: the second lies right after the first.
                                       if (handler->GetArgUCString(0, &wide)) t->wide.push_back(wide);
                                       if (handler->GetArgUCString(1, &wide)) t->wide.push_back(wide);
                                       if (handler->GetArgString(0, &narrow)) t->narrow.push_back(narrow);
                                       return handler->VoidValue();
                                   }),
              S_OK);
    constexpr int kLongest = 40;
    Check("for (var n = 0; n <= " + std::to_string(kLongest) + "; ++n) probe.take(latin(n), latin(n + 1));");
    ASSERT_EQ(texts.wide.size(), 2u * (kLongest + 1));
    ASSERT_EQ(texts.narrow.size(), kLongest + 1u);
    for (int n = 0; n <= kLongest; ++n) {
        std::u16string expected;
        std::string narrow;
        for (int i = 0; i < n; ++i) {
            expected += LatinChar(i);
            narrow += static_cast<char>(LatinChar(i));
        }
        EXPECT_EQ(texts.wide[2 * n], expected) << n << " characters";
        EXPECT_EQ(texts.wide[2 * n + 1], expected + LatinChar(n)) << n + 1 << " characters";
        EXPECT_EQ(texts.narrow[n], narrow) << n << " characters";
    }
    // The reader outside a hook makes the same copies.
    for (int n = 0; n <= kLongest; ++n) {
        const WCHAR* text = script_->ValueToUCString(script_->CallFunctionInt("latin", n));
        ASSERT_NE(text, nullptr) << n;
        std::u16string expected;
        for (int i = 0; i < n; ++i) expected += LatinChar(i);
        EXPECT_EQ(std::u16string(text), expected) << n << " characters";
    }
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(ScriptValues, AHookHandedToAnotherThreadAnswersNothingThere) {
    struct Seen {
        bool intThere = true, doubleThere = true, textThere = true, madeThere = true;
        INT intValue = 7;
        double doubleValue = 7.5;
        const WCHAR* text = u"untouched";
        bool intHere = false, textHere = false;
        INT here = 0;
    } seen;
    ASSERT_EQ(probe_->DefineMethod("hand", &seen,
                                   [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                                       auto* s = static_cast<Seen*>(self);
                                       std::thread([&] {
                                           s->intThere = handler->GetArgInt(0, &s->intValue);
                                           s->doubleThere = handler->GetArgDouble(1, &s->doubleValue);
                                           s->textThere = handler->GetArgUCString(2, &s->text);
                                           s->madeThere = !Decode(handler->NewUCString(u"x")).isUndefined();
                                       }).join();
                                       const WCHAR* text = nullptr;
                                       s->intHere = handler->GetArgInt(0, &s->here);
                                       s->textHere = handler->GetArgUCString(2, &text) && text == std::u16string(u"abc");
                                       return handler->NewUCString(u"made here");
                                   }),
              S_OK);
    Check("if (probe.hand(3, 2.5, 'abc') !== 'made here') throw new Error('no answer on the owner thread');");
    EXPECT_FALSE(seen.intThere);
    EXPECT_FALSE(seen.doubleThere);
    EXPECT_FALSE(seen.textThere);
    EXPECT_FALSE(seen.madeThere);
    EXPECT_EQ(seen.intValue, 7);
    EXPECT_EQ(seen.doubleValue, 7.5);
    EXPECT_EQ(std::u16string(seen.text), u"untouched");
    EXPECT_TRUE(seen.intHere);
    EXPECT_EQ(seen.here, 3);
    EXPECT_TRUE(seen.textHere);
}

}  // namespace
}  // namespace velmora::script
