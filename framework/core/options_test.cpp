/*
 * Exercises the options service through its COM interface: typed keys in named sections, XML
 * loading, section handles, use from several threads and creation through the class factory. Most
 * tests share a fixture that creates a framework object, asks it for the options service and works
 * in a temporary directory, so a typical path runs from raw file bytes through Load to FindSection
 * and a typed getter. The order of reads matters, because a getter of another type converts the
 * stored value and the next read starts from the result. Tests that count log lines have to open
 * the log before the load and close it before reading it back.
 */
#include "framework/core/options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/published.h"
#include "framework/core/report.h"
#include "framework/core/test_files.h"
#include "framework/include/velmora/clsid.h"
#include "framework/include/velmora/velmora.h"
#include "framework/include/velmora/xml.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace velmora {
namespace {

using plat::com::ComPtr;
using plat::testing::HostExists;
using plat::testing::ReadHostFile;
using plat::testing::W;
using plat::testing::WriteHostFile;

// A BSTR as a string; "<null>" for null.
std::string Text(BSTR text) { return text == nullptr ? "<null>" : plat::ToUtf8(text); }

// Splits each unit by shift and mask, so the result does not depend on the host's byte order:
// U+6E38 becomes the bytes 38 6E. The mark FF FE goes in front only when asked for.
std::string Utf16Le(const std::u16string& text, bool mark) {
    std::string out = mark ? std::string("\xFF\xFE") : std::string();
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

// The high byte goes first, so U+6E38 becomes 6E 38, behind a fixed FE FF mark that tells a reader
// the order.
std::string Utf16Be(const std::u16string& text) {
    std::string out("\xFE\xFF");
    for (char16_t unit : text) {
        out += static_cast<char>(unit >> 8);
        out += static_cast<char>(unit & 0xFF);
    }
    return out;
}

// A framework object and its options service; files live in the test's own directory.
class Options : public plat::testing::TempDirTest {
protected:
    // The code page override is in place before the framework object exists, so it holds from the
    // object's first use. With it, files without a byte order mark decode as code page 936
    // whatever the machine's own setting is.
    void SetUp() override {
        TempDirTest::SetUp();
        plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
        ASSERT_EQ(VelmoraCreate(framework_.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(framework_.As(IID_ICoOptions, &options_), S_OK);
    }
    // Undoes SetUp in reverse: the service goes before the framework object it came from, and both
    // go before the setting and the directory they were using.
    void TearDown() override {
        options_.Reset();
        framework_.Reset();
        plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
        TempDirTest::TearDown();
    }

    // The framework's own calls take the path with the "com:" prefix, while the host file helpers
    // take the plain result of Host. Mixing the two forms up would address the wrong file.
    std::u16string Com(const std::string& name) const { return u"com:" + W(Host(name)); }

    // Writes `bytes` as the file `name` and loads it.
    HRESULT LoadBytes(const std::string& name, const std::string& bytes) {
        // The bytes reach the disk untouched, so a test controls marks, encodings and broken
        // characters exactly. The result is Load's own, which lets failure tests use this helper
        // as well.
        WriteHostFile(Host(name), bytes);
        return options_->Load(Com(name).c_str());
    }

    // Opens the framework log on a file of the test's directory.
    void OpenLog() {
        // The log is borrowed from the published services and not released here. A failing ASSERT
        // leaves only this helper, not the calling test.
        ICoReport* log = Published().log;
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(log->Create(Com("framework.log").c_str()), S_OK);
    }
    std::vector<std::string> TakeLog() {
        // Closing comes before reading, so that the lines are complete in the file. Close is
        // reached through the concrete class, so the published log must really be a CCoReport.
        // Nothing can be logged to this file afterwards, which is why tests call this after their
        // last load.
        EXPECT_EQ(static_cast<CCoReport*>(Published().log)->Close(), S_OK);
        return testing::LogLines(ReadHostFile(Host("framework.log")));
    }

    // A missing section needs no check of its own: FindSection then gives a null handle, GetString
    // answers null for it, and the result is "<null>".
    std::string String(const WCHAR* section, const WCHAR* key) {
        return Text(options_->GetString(options_->FindSection(section), key));
    }

    ComPtr<IVelmora> framework_;
    ComPtr<ICoOptions> options_;
};

// Names of nested items are joined with a slash, so "video" inside "render" becomes
// "render/video". The three files differ only in what surrounds the items, and have to give the
// same sections.
TEST_F(Options, NestedItemsNameTheSectionAtTheTopOrInsideARootElement) {
    const std::string items =
        "<item name=\"render\"><item name=\"video\"><key type=\"int\" name=\"width\" value=\"800\"/></item></item>";
    const struct {
        const char* what;
        std::string file;
    } kCases[] = {
        {"top level", items},
        {"inside a root", "<?xml version=\"1.0\"?>\n<options>" + items + "</options>"},
        {"inside a root with a comment", "<!-- render settings --><options><!--x-->" + items + "</options>"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case starts empty, otherwise the section left by the case before could satisfy the
        // checks even if this file loaded nothing.
        ASSERT_EQ(options_->RemoveAll(), S_OK);
        ASSERT_EQ(LoadBytes("render.xml", c.file), S_OK);
        CoOptionsSection* video = options_->FindSection(u"render/video");
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(std::u16string(options_->GetSectionName(video)), u"render/video");
        EXPECT_EQ(options_->GetInt(video, u"width"), 800);
        // The text is read after the integer because this read turns the stored 800 into a string.
        EXPECT_EQ(Text(options_->GetString(video, u"width")), "800");
        EXPECT_EQ(options_->FindSection(u"render"), nullptr) << "sections are made only for keys";
        EXPECT_EQ(options_->FindSection(u"options/render/video"), nullptr) << "the root names nothing";
    }
}

// Well-formed XML with unusable elements is no error: Load still returns S_OK and the good key
// beside them is kept. Type and element names count only in lower case, and a key needs its type,
// name and value and must sit directly inside a named item.
TEST_F(Options, MalformedElementsArePassedOver) {
    ASSERT_EQ(LoadBytes("odd.xml",
                        "<options>"
                        "<key type=\"int\" name=\"outside\" value=\"1\"/>"
                        "<item name=\"s\">"
                        "<key type=\"Int\" name=\"capital\" value=\"1\"/>"
                        "<key type=\"int\" name=\"novalue\"/>"
                        "<key name=\"notype\" value=\"1\"/>"
                        "<key type=\"int\" value=\"1\"/>"
                        "<key type=\"int\" name=\"good\" value=\"5\"/>"
                        "<Key type=\"int\" name=\"upper\" value=\"1\"/>"
                        "<group><key type=\"int\" name=\"grouped\" value=\"1\"/>"
                        "<item name=\"deep\"><key type=\"int\" name=\"d\" value=\"1\"/></item></group>"
                        "</item>"
                        "<item><key type=\"int\" name=\"nameless\" value=\"3\"/></item>"
                        "<item name=\"empty\"><item name=\"inner\"/></item>"
                        "</options>"),
              S_OK);
    CoOptionsSection* s = options_->FindSection(u"s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(options_->GetInt(s, u"good"), 5);
    // GetString is used because its null shows that a key is absent. GetInt would return 0 both
    // for a missing key and for a stored zero.
    for (const char16_t* key : {u"capital", u"novalue", u"notype", u"upper", u"grouped", u"outside", u"nameless"}) {
        EXPECT_EQ(options_->GetString(s, key), nullptr) << plat::ToUtf8(key);
    }
    // The empty name stands for the places where the key outside an item and the key in the
    // nameless item could have ended up. "empty" and "empty/inner" hold no keys, so no section is
    // made for them either.
    for (const char16_t* name : {u"", u"s/group", u"s/deep", u"s/group/deep", u"empty", u"empty/inner", u"options"}) {
        EXPECT_EQ(options_->FindSection(name), nullptr) << plat::ToUtf8(name);
    }
}

TEST_F(Options, NumberTextsOfTheFileConvertAsTheirTypeSays) {
    struct Case {
        const char* type;
        const char* value;
        const char* asText;  // what GetString reads back: the stored kind shows
    };
    // A bool goes by the number at the start of its text, so "2" and "-1" are true while "yes" and
    // "true" count as zero. An int skips leading blanks, stops at the first character that does
    // not fit and is held to the 32-bit range, so " 42abc" gives 42 and "0x10" gives 0.
    const Case kCases[] = {
        {"bool", "2", "True"},         {"bool", "-1", "True"},          {"bool", "yes", "False"},
        {"bool", "true", "False"},     {"bool", "0", "False"},          {"int", " 42abc", "42"},
        {"int", "abc", "0"},           {"int", "99999999999", "2147483647"}, {"int", "-99999999999", "-2147483648"},
        {"int", "0x10", "0"},          {"float", "1e3", "1000"},        {"float", "abc", "0"},
        {"float", "2.5", "2.5"},       {"string", " 42abc", " 42abc"},
    };
    std::string file = "<item name=\"n\">";
    // Keys are named by their index in the table, k0 to k13, and the numbers in the later checks
    // refer to these positions. Inserting a case in the middle shifts them.
    for (size_t i = 0; i < std::size(kCases); ++i) {
        file += "<key type=\"" + std::string(kCases[i].type) + "\" name=\"k" + std::to_string(i) + "\" value=\"" +
                kCases[i].value + "\"/>";
    }
    ASSERT_EQ(LoadBytes("numbers.xml", file + "</item>"), S_OK);
    CoOptionsSection* n = options_->FindSection(u"n");
    ASSERT_NE(n, nullptr);
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const std::u16string key = u"k" + W(std::to_string(i));
        EXPECT_EQ(Text(options_->GetString(n, key.c_str())), kCases[i].asText)
            << kCases[i].type << " \"" << kCases[i].value << "\"";
    }
    // Read as their own kind.
    EXPECT_TRUE(options_->GetBool(n, u"k0"));
    // The loop above has already read every key as text, so these reads convert back from that
    // text: k2 from "False", k5 from "42" and k10 from "1000".
    EXPECT_FALSE(options_->GetBool(n, u"k2"));
    EXPECT_EQ(options_->GetInt(n, u"k5"), 42);
    EXPECT_EQ(options_->GetInt(n, u"k7"), 2147483647);
    EXPECT_EQ(options_->GetFloat(n, u"k10"), 1000.0);
    EXPECT_EQ(options_->GetFloat(n, u"k11"), 0.0);
}

// A getter that has to convert stores the result under the key in place of the old value. When the
// conversion fails it returns null or zero and the stored value stays, so each group of reads
// below depends on the order of its calls.
TEST_F(Options, ReadingConvertsTheStoredKindInPlace) {
    CoOptionsSection* s = options_->CreateSection(u"s");
    ASSERT_NE(s, nullptr);

    ASSERT_EQ(options_->SetInt(s, u"i", 800), S_OK);
    EXPECT_EQ(Text(options_->GetString(s, u"i")), "800");
    EXPECT_EQ(options_->GetInt(s, u"i"), 800) << "converted back from the text it became";

    ASSERT_EQ(options_->SetString(s, u"t", u"abc"), S_OK);
    // "abc" is no number, so both numeric reads give zero. The text read after them shows that
    // neither zero was written back.
    EXPECT_EQ(options_->GetInt(s, u"t"), 0);
    EXPECT_EQ(options_->GetFloat(s, u"t"), 0.0);
    EXPECT_EQ(Text(options_->GetString(s, u"t")), "abc") << "a failed conversion leaves the value";

    struct Case {
        double value;
        INT asInt;
    };
    // 2.5 going to 2 rules out rounding halves away from zero, and 3.5 going to 4 rules out
    // cutting off the fraction. The value is set anew in each round because the GetInt before it
    // left an integer under the key.
    for (const Case& c : {Case{2.5, 2}, Case{3.5, 4}, Case{-2.5, -2}, Case{2.4, 2}, Case{2.6, 3}}) {
        ASSERT_EQ(options_->SetFloat(s, u"f", c.value), S_OK);
        EXPECT_EQ(options_->GetInt(s, u"f"), c.asInt) << c.value << ": halves to even";
    }
    // 1e20 does not fit a 32-bit integer. The zero returned looks like a stored zero, so the float
    // read afterwards is needed to show that the value survived.
    ASSERT_EQ(options_->SetFloat(s, u"big", 1e20), S_OK);
    EXPECT_EQ(options_->GetInt(s, u"big"), 0) << "out of range does not convert";
    EXPECT_EQ(options_->GetFloat(s, u"big"), 1e20) << "and leaves the value";

    // Text and booleans: the conversion table's rule, not the file's.
    ASSERT_EQ(options_->SetString(s, u"b", u"True"), S_OK);
    // The text "True" converts to true here, whereas a file key of type bool with the value "true"
    // loads as False, because the file's rule looks for a number.
    EXPECT_TRUE(options_->GetBool(s, u"b"));
    ASSERT_EQ(options_->SetString(s, u"y", u"yes"), S_OK);
    EXPECT_FALSE(options_->GetBool(s, u"y"));
    EXPECT_EQ(Text(options_->GetString(s, u"y")), "yes");
    ASSERT_EQ(options_->SetBool(s, u"on", true), S_OK);
    EXPECT_EQ(options_->GetInt(s, u"on"), -1) << "VARIANT_TRUE";
    ASSERT_EQ(options_->SetBool(s, u"off", false), S_OK);
    EXPECT_EQ(Text(options_->GetString(s, u"off")), "False");
    // The read before this one turned the boolean into the text "False", so this checks the way
    // back from text as well.
    EXPECT_FALSE(options_->GetBool(s, u"off"));

    // A null text stores a null string, which reads as nothing and as zero.
    ASSERT_EQ(options_->SetString(s, u"null", nullptr), S_OK);
    EXPECT_EQ(options_->GetString(s, u"null"), nullptr);
    EXPECT_EQ(options_->GetInt(s, u"null"), 0);

    // Keys compare exactly.
    EXPECT_EQ(options_->GetString(s, u"I"), nullptr);
    // Removing a key succeeds whether or not it exists, so callers need not look it up first.
    EXPECT_EQ(options_->RemoveKey(s, u"i"), S_OK);
    EXPECT_EQ(options_->GetString(s, u"i"), nullptr);
    EXPECT_EQ(options_->RemoveKey(s, u"i"), S_OK) << "also when it is gone";
}

// Loading adds to what is there: a key named again takes the new file's value and kind, and
// sections the new file does not mention stay.
TEST_F(Options, ALaterFileWinsItsKeysAndKeepsTheRest) {
    ASSERT_EQ(LoadBytes("first.xml",
                        "<options><item name=\"a\"><key type=\"int\" name=\"x\" value=\"1\"/></item>"
                        "<item name=\"b\"><key type=\"string\" name=\"y\" value=\"keep\"/></item></options>"),
              S_OK);
    ASSERT_EQ(LoadBytes("second.xml", "<item name=\"a\"><key type=\"string\" name=\"x\" value=\"two\"/></item>"),
              S_OK);
    CoOptionsSection* a = options_->FindSection(u"a");
    ASSERT_NE(a, nullptr);
    // The integer is read first on purpose. Had the first file's 1 survived it would show here,
    // and the text check below then proves that the failed conversion left "two" in place.
    EXPECT_EQ(options_->GetInt(a, u"x"), 0) << "the second file's kind: text that is no number";
    EXPECT_EQ(Text(options_->GetString(a, u"x")), "two");
    EXPECT_EQ(String(u"b", u"y"), "keep");
}

TEST_F(Options, EveryEncodingLoadsTheSameOptions) {
    // "设置" / "中文" in the section "游戏".
    const std::u16string text =
        u"<item name=\"\u6E38\u620F\"><key type=\"string\" name=\"\u8BBE\u7F6E\" value=\"\u4E2D\u6587\"/>"
        u"<key type=\"int\" name=\"n\" value=\"7\"/></item>";
    const std::string cp936 =
        "<item name=\"\xD3\xCE\xCF\xB7\"><key type=\"string\" name=\"\xC9\xE8\xD6\xC3\" value=\"\xD6\xD0\xCE\xC4\"/>"
        "<key type=\"int\" name=\"n\" value=\"7\"/></item>";
    // The first three cases announce their encoding with a mark. The last has none and depends on
    // the code page 936 that SetUp puts in place.
    const struct {
        const char* what;
        std::string bytes;
    } kCases[] = {
        {"UTF-16LE", Utf16Le(text, true)},
        {"UTF-16BE", Utf16Be(text)},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + plat::ToUtf8(text)},
        {"CP936 without mark", cp936},
    };
    int index = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(options_->RemoveAll(), S_OK);
        // The index gives each case a file of its own, enc0.xml to enc3.xml, and the failing case
        // is named by the trace.
        ASSERT_EQ(LoadBytes("enc" + std::to_string(index++) + ".xml", c.bytes), S_OK);
        CoOptionsSection* game = options_->FindSection(u"\u6E38\u620F");
        ASSERT_NE(game, nullptr);
        EXPECT_EQ(Text(options_->GetString(game, u"\u8BBE\u7F6E")), plat::ToUtf8(u"\u4E2D\u6587"));
        EXPECT_EQ(options_->GetInt(game, u"n"), 7);
    }
}

// A load is all or nothing: sections, values and handles from before a failed one must still be
// good afterwards.
TEST_F(Options, ABadOrMissingFileFailsAndChangesNothing) {
    OpenLog();
    CoOptionsSection* a = options_->CreateSection(u"a");
    ASSERT_EQ(options_->SetInt(a, u"x", 1), S_OK);

    // The key x with value 9 is complete before the unclosed items make the file malformed. If
    // keys were stored while parsing, x would already be 9 when the error came.
    const HRESULT malformed =
        LoadBytes("bad.xml", "<item name=\"a\"><key type=\"int\" name=\"x\" value=\"9\"/><item name=\"b\">");
    EXPECT_TRUE(FAILED(malformed));
    // A missing file fails as the XML document's own load does.
    ComPtr<ICoXMLDoc> doc;
    ComPtr<ICoUtility> utility;
    ASSERT_EQ(framework_.As(IID_ICoUtility, &utility), S_OK);
    ASSERT_EQ(utility->GetMisc()->CreateXMLDoc(doc.ReleaseAndGetAddressOf()), S_OK);
    // The expected code is taken from a document made by the same framework object instead of
    // being written out, so the test holds whatever failure code the document reports.
    const HRESULT docMissing = doc->Load(Com("missing.xml").c_str());
    ASSERT_TRUE(FAILED(docMissing));
    EXPECT_EQ(options_->Load(Com("missing.xml").c_str()), docMissing);

    // Comparing with the old handle shows more than that a section of this name exists: it was not
    // removed and made again.
    EXPECT_EQ(options_->FindSection(u"a"), a);
    EXPECT_EQ(options_->GetInt(a, u"x"), 1);
    EXPECT_EQ(options_->FindSection(u"a/b"), nullptr);

    const std::vector<std::string> lines = TakeLog();
    size_t xmlErrors = 0;
    // Each comparison adds 0 or 1, so this counts matching lines. One in total also means that the
    // two attempts on the missing file log no "XML Error".
    for (const std::string& line : lines) xmlErrors += line.find("XML Error") != std::string::npos;
    EXPECT_EQ(xmlErrors, 1u) << "the malformed file's parse error, once";
}

TEST_F(Options, ACutDoubleByteCharacterLoadsWithOneWarning) {
    OpenLog();
    // The value's last byte is the lead byte of a double-byte character without its trail.
    ASSERT_EQ(LoadBytes("cut.xml", "<item name=\"a\"><key type=\"string\" name=\"k\" value=\"\xD6\xD0\xD6\"/></item>"),
              S_OK);
    // D6 D0 is one whole character and the last D6 is a lead byte followed by the closing quote.
    // The lone byte becomes U+FFFD and the quote must not be swallowed as its trail, or the
    // attribute would not end there.
    const std::string value = String(u"a", u"k");
    EXPECT_EQ(value, plat::ToUtf8(u"\u4E2D\uFFFD"));
    const std::vector<std::string> lines = TakeLog();
    size_t warnings = 0;
    // The warning is recognized by the file's name, so its wording may change but it has to go on
    // naming the file.
    for (const std::string& line : lines) warnings += line.find("cut.xml") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
}

// A handle is good only for the object that made it and only until its section is removed. Calls
// with any of the dead handles tried here must fail quietly and not reach another section.
TEST_F(Options, SectionHandles) {
    CoOptionsSection* s = options_->CreateSection(u"s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(options_->CreateSection(u"s"), s) << "the same section";
    EXPECT_EQ(options_->FindSection(u"s"), s);
    EXPECT_NE(options_->CreateSection(u"S"), s) << "names compare case-sensitively";
    EXPECT_EQ(options_->LookupSection(u"s"), S_OK);
    // The result is S_OK for a missing section too, so it says nothing about existence.
    // FindSection is the call that does.
    EXPECT_EQ(options_->LookupSection(u"none"), S_OK);

    // A null handle, a removed section's, one after RemoveAll and another object's answer alike.
    CoOptionsSection* removed = options_->CreateSection(u"removed");
    // The key holds a value before the section is removed. A zero or null read through the dead
    // handle later therefore comes from the handle, not from a key that was never set.
    ASSERT_EQ(options_->SetInt(removed, u"k", 1), S_OK);
    ASSERT_EQ(options_->RemoveSection(removed), S_OK);
    EXPECT_EQ(options_->FindSection(u"removed"), nullptr);
    CoOptionsSection* again = options_->CreateSection(u"removed");
    // If a new section took over an old handle, a caller still holding the old one would silently
    // change the wrong section.
    EXPECT_NE(again, removed) << "handles are not reused";
    EXPECT_EQ(options_->GetString(again, u"k"), nullptr) << "a new section is empty";

    ComPtr<ICoOptions> other;
    ASSERT_EQ(CCoOptions::Create(other.ReleaseAndGetAddressOf()), S_OK);
    CoOptionsSection* foreign = other->CreateSection(u"s");
    ASSERT_EQ(other->SetInt(foreign, u"k", 1), S_OK);

    CoOptionsSection* cleared = options_->CreateSection(u"cleared");
    ASSERT_EQ(options_->SetInt(cleared, u"k", 1), S_OK);
    CoOptionsSection* beforeAll = options_->CreateSection(u"all");
    ASSERT_EQ(options_->SetInt(beforeAll, u"k", 1), S_OK);
    ASSERT_EQ(options_->RemoveSection(cleared), S_OK);

    const std::vector<CoOptionsSection*> dead = {nullptr, removed, cleared, foreign};
    // Getters have no way to report an error, so they answer null, zero or false. The setters and
    // RemoveSection return E_HANDLE, while RemoveKey returns E_FAIL.
    auto expectDead = [&](CoOptionsSection* h, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(options_->GetSectionName(h), nullptr);
        EXPECT_EQ(options_->GetString(h, u"k"), nullptr);
        EXPECT_EQ(options_->GetFloat(h, u"k"), 0.0);
        EXPECT_FALSE(options_->GetBool(h, u"k"));
        EXPECT_EQ(options_->GetInt(h, u"k"), 0);
        EXPECT_EQ(options_->RemoveSection(h), E_HANDLE);
        EXPECT_EQ(options_->RemoveKey(h, u"k"), E_FAIL);
        EXPECT_EQ(options_->SetString(h, u"k", u"v"), E_HANDLE);
        EXPECT_EQ(options_->SetFloat(h, u"k", 1.0), E_HANDLE);
        EXPECT_EQ(options_->SetBool(h, u"k", true), E_HANDLE);
        EXPECT_EQ(options_->SetInt(h, u"k", 1), E_HANDLE);
    };
    expectDead(nullptr, "null");
    expectDead(removed, "after RemoveSection");
    expectDead(cleared, "after RemoveSection of another");
    expectDead(foreign, "another object's");
    EXPECT_EQ(other->GetInt(foreign, u"k"), 1) << "its own object still answers it";

    ASSERT_EQ(options_->RemoveAll(), S_OK);
    expectDead(beforeAll, "after RemoveAll");
    expectDead(s, "after RemoveAll");
    EXPECT_EQ(options_->FindSection(u"s"), nullptr);
}

TEST_F(Options, NullArgumentsAndSave) {
    // A null section name gives a null handle, which the other methods then turn down like any
    // dead one. Null keys on the live section below get E_INVALIDARG from the setters and
    // RemoveKey, and null or zero from the getters.
    EXPECT_EQ(options_->CreateSection(nullptr), nullptr);
    EXPECT_EQ(options_->FindSection(nullptr), nullptr);
    EXPECT_EQ(options_->LookupSection(nullptr), S_OK);
    CoOptionsSection* s = options_->CreateSection(u"s");
    EXPECT_EQ(options_->SetString(s, nullptr, u"v"), E_INVALIDARG);
    EXPECT_EQ(options_->SetFloat(s, nullptr, 1.0), E_INVALIDARG);
    EXPECT_EQ(options_->SetBool(s, nullptr, true), E_INVALIDARG);
    EXPECT_EQ(options_->SetInt(s, nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(options_->RemoveKey(s, nullptr), E_INVALIDARG);
    EXPECT_EQ(options_->GetString(s, nullptr), nullptr);
    EXPECT_EQ(options_->GetFloat(s, nullptr), 0.0);
    EXPECT_FALSE(options_->GetBool(s, nullptr));
    EXPECT_EQ(options_->GetInt(s, nullptr), 0);
    EXPECT_EQ(options_->Load(nullptr), E_INVALIDARG);

    ASSERT_EQ(options_->SetInt(s, u"k", 1), S_OK);
    // Save fails even with a key to write, and must not leave an empty file behind.
    EXPECT_EQ(options_->Save(Com("saved.xml").c_str()), E_FAIL);
    EXPECT_FALSE(HostExists(Host("saved.xml")));
    EXPECT_EQ(options_->Save(nullptr), E_FAIL);
}

// Checks that the store stands up to concurrent use: one thread loads the same file five times
// while four others create, set and read. The threads report through an atomic flag, which the
// main thread checks once they have ended.
TEST_F(Options, SettersAndGettersRunWhileAnotherThreadLoads) {
    std::string file = "<options>";
    for (int item = 0; item < 20; ++item) {
        file += "<item name=\"load" + std::to_string(item) + "\">";
        for (int key = 0; key < 20; ++key) {
            // The value encodes its place as item * 100 + key, with keys below 100, so every value
            // is distinct: key k4 of load3 is 304 and k19 of load19 is 1919.
            file += "<key type=\"int\" name=\"k" + std::to_string(key) + "\" value=\"" + std::to_string(item * 100 + key) +
                    "\"/>";
        }
        file += "</item>";
    }
    WriteHostFile(Host("big.xml"), file + "</options>");
    const std::u16string path = Com("big.xml");

    constexpr int kWorkers = 4;
    constexpr int kRounds = 300;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
            if (options_->Load(path.c_str()) != S_OK) failed = true;
        }
    });
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            // Each worker has a section to itself, so no other thread can change a key between its
            // set and its get. CreateSection returns the existing section from the second round
            // on.
            const std::u16string name = u"worker" + W(std::to_string(w));
            for (int i = 0; i < kRounds; ++i) {
                CoOptionsSection* s = options_->CreateSection(name.c_str());
                if (options_->SetInt(s, u"n", i) != S_OK || options_->GetInt(s, u"n") != i) failed = true;
                if (options_->SetString(s, u"t", u"text") != S_OK || Text(options_->GetString(s, u"t")) != "text") {
                    failed = true;
                }
                // Reading a section the loader is filling sees either nothing or a whole value.
                const INT loaded = options_->GetInt(options_->FindSection(u"load3"), u"k4");
                // Zero is what a read gives before the section or key exists, as a null handle is
                // answered with 0. 304 is the only other value the file can put there.
                if (loaded != 0 && loaded != 304) failed = true;
            }
        });
    }
    // The threads refer to the path, the flag and the fixture's service, so they have to end
    // before the test returns. The checks below also need the final state: the last round stores
    // kRounds - 1, which is 299.
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    for (int w = 0; w < kWorkers; ++w) {
        const std::u16string name = u"worker" + W(std::to_string(w));
        EXPECT_EQ(options_->GetInt(options_->FindSection(name.c_str()), u"n"), kRounds - 1);
    }
    EXPECT_EQ(options_->GetInt(options_->FindSection(u"load19"), u"k19"), 1919);
}

TEST_F(Options, TheFrameworkObjectServesAndPublishesItsOptions) {
    ComPtr<IVelmora> back;
    EXPECT_EQ(options_.As(IID_IVelmora, &back), E_NOINTERFACE) << "the service is an identity of its own";
    ComPtr<IUnknown> identity;
    ASSERT_EQ(options_.As(IID_IUnknown, &identity), S_OK);
    ComPtr<IUnknown> frameworkIdentity;
    ASSERT_EQ(framework_.As(IID_IUnknown, &frameworkIdentity), S_OK);
    // COM tells objects apart by their IUnknown pointers, so it is these that are compared and not
    // the interface pointers.
    EXPECT_NE(identity.Get(), frameworkIdentity.Get());
    EXPECT_EQ(Published().options, options_.Get());
    ComPtr<ICoOptions> again;
    ASSERT_EQ(framework_.As(IID_ICoOptions, &again), S_OK);
    EXPECT_EQ(again.Get(), options_.Get()) << "one service";
}

TEST_F(Options, EachFrameworkObjectsOptionsUseItsOwnUtility) {
    // A second framework object while this one is published: its options keep its own utility.
    ComPtr<IVelmora> second;
    ASSERT_EQ(VelmoraCreate(second.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ICoOptions> secondOptions;
    ASSERT_EQ(second.As(IID_ICoOptions, &secondOptions), S_OK);
    ComPtr<ICoUtility> firstUtility;
    ASSERT_EQ(framework_.As(IID_ICoUtility, &firstUtility), S_OK);
    // Detach hands the reference over to the raw pointer. After the first service and framework
    // object are gone it should be the last one, so the Release below has to return 0.
    ICoUtility* kept = firstUtility.Detach();
    options_.Reset();
    framework_.Reset();
    EXPECT_EQ(kept->Release(), 0u) << "no other framework object's options hold the first one's utility";

    WriteHostFile(Host("second.xml"), "<item name=\"a\"><key type=\"int\" name=\"x\" value=\"2\"/></item>");
    // The first framework object and its utility are gone by now, so this load can work only with
    // the second object's own.
    ASSERT_EQ(secondOptions->Load(Com("second.xml").c_str()), S_OK);
    EXPECT_EQ(secondOptions->GetInt(secondOptions->FindSection(u"a"), u"x"), 2);
}

// An outer object for aggregation: it answers IUnknown only and counts nothing.
class Outer final : public IUnknown {
public:
    // The pointer is cleared before the check, so a refused interface leaves null behind. No
    // reference is added on success, since the counts here are constants.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
        *out = this;
        return S_OK;
    }
    // Fixed counts suit an object on the stack: Release must neither delete it nor report zero.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

TEST(OptionsClassMap, MadeOnlyInsideAnOuterObjectAndWithoutAUtility) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_CoOptions, IID_IClassFactory,
                                reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    // Starts out non-null so that the null check below proves that the failed CreateInstance
    // cleared it.
    void* alone = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICoOptions, &alone), E_FAIL);
    EXPECT_EQ(alone, nullptr);

    Outer outer;
    IUnknown* inner = nullptr;
    // COM lets an aggregated object be created only through IID_IUnknown. The pointer returned is
    // the inner object's own IUnknown, which the creator has to keep and release.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    ICoOptions* options = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ICoOptions, reinterpret_cast<void**>(&options)), S_OK);
    EXPECT_EQ(options->Load(u"com:/no/matter.xml"), E_FAIL) << "no utility to make documents with";
    CoOptionsSection* s = options->CreateSection(u"s");
    // Sections and keys work without a utility; only Load needs one.
    EXPECT_EQ(options->SetInt(s, u"k", 3), S_OK);
    EXPECT_EQ(options->GetInt(s, u"k"), 3);
    // In an aggregated object this Release goes to the outer object, whose count is fixed. The
    // inner object's own count is therefore still one, and the next Release ends it with 0.
    options->Release();
    EXPECT_EQ(inner->Release(), 0u);
}

}  // namespace
}  // namespace velmora
