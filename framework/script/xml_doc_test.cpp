/*
 * Drives CCoXMLDoc through its parse, load, save and tree operations, and checks the answers, the
 * printed tree, the bytes on disk and the log lines they leave. The fixture makes a new document
 * for a test; Parse feeds it UTF-8 text, Walk finds a node by names, Printed shows the whole tree,
 * and TakeLog returns and empties what was logged. A parse appends to what the tree already holds,
 * so tests that reuse the document in a loop call Clear first. The XmlLimits tests need no
 * document: they hold the limit scanner against the tree TinyXML builds and against known
 * refusals.
 */
#include "framework/script/xml_doc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <tinyxml.h>

#include <string>
#include <vector>

#include "framework/core/module.h"
#include "framework/include/velmora/clsid.h"
#include "framework/script/script_test_support.h"
#include "framework/script/xml_limits.h"
#include "platform/win32/file.h"
#include "platform/win32/handle.h"

namespace velmora::script {
namespace {

using plat::com::ComPtr;

std::u16string U(const std::string& utf8) { return plat::FromUtf8(utf8); }
// A null text becomes "(null)", so a missing name shows up as a failed comparison instead of a
// string built from a null pointer.
std::string U8(const WCHAR* text) { return text != nullptr ? plat::ToUtf8(text) : std::string("(null)"); }

// The bytes of `text` as UTF-16LE.
std::string Utf16Le(const std::u16string& text) {
    // The bytes are split by shifts, so the result does not depend on the host's byte order:
    // U+4E2D gives 2D 4E.
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// The separator follows the start tags only. With "\n" the first tag is on row 0 and the 1001st on
// row 1000, which is the row the limit tests expect.
std::string Nested(size_t depth, const char* separator = "") {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += std::string("<e>") + separator;
    for (size_t i = 0; i < depth; ++i) text += "</e>";
    return text;
}

// The separator stands before an attribute, so with "\n" the tag name is on row 0, a0 on row 1 and
// the 1025th attribute on row 1025. The names differ because TinyXML rejects an element that has
// the same attribute twice. The inner parentheses make the sum a std::string before the separator
// pointer is added.
std::string Wide(size_t attributes, const char* separator = " ") {
    std::string text = "<e";
    for (size_t i = 0; i < attributes; ++i) text += separator + ("a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"");
    return text + "/>";
}

std::string Repeat(const std::string& piece, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Gives a test one initialised document with no script system, on top of the host directory and
// log of ScriptFixture.
class XmlDoc : public testing::ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        ASSERT_EQ(CCoXMLDoc::Create(nullptr, doc_.ReleaseAndGetAddressOf()), S_OK);
    }
    // The reverse order of SetUp: the document is released while the base fixture is still up.
    void TearDown() override {
        doc_.Reset();
        ScriptFixture::TearDown();
    }

    // The path as the document takes it. Tests reach the same file through Host(name) when they
    // write or read it directly.
    std::u16string Path(const std::string& name) const { return u"com:" + U(Host(name)); }

    // The text goes in as a zero-terminated string, so anything after a zero character would not
    // reach the parser.
    HRESULT Parse(const std::string& utf8) { return doc_->Parse(U(utf8).c_str()); }

    // Null stands for the fixture's own document. A failed print is recorded as a test failure,
    // and the text gathered so far is still returned.
    std::string Printed(CCoXMLDoc* doc = nullptr) {
        std::string text;
        EXPECT_TRUE((doc != nullptr ? doc : doc_.Get())->Print(&text));
        return text;
    }

    // The names of the top-level nodes.
    std::vector<std::string> TopLevel() {
        std::vector<std::string> names;
        // A null parent means the document and a null name matches a node of any kind, so comments
        // and declarations are listed too.
        for (CoXMLNode* n = doc_->NodeFirst(nullptr, nullptr); n != nullptr; n = doc_->NodeNext(n, nullptr))
            names.push_back(U8(doc_->NodeName(n)));
        return names;
    }

    // Starts at null, which stands for the document, and takes the first child with the given name
    // at each step; an empty list therefore answers null.
    CoXMLNode* Walk(std::initializer_list<const char16_t*> names) {
        CoXMLNode* node = nullptr;
        for (const char16_t* name : names) {
            node = doc_->NodeFirst(node, name);
            // Must stop here: a null node passed to the next NodeFirst would mean the document,
            // and the search would go on at the top level.
            if (node == nullptr) return nullptr;
        }
        return node;
    }

    ComPtr<CCoXMLDoc> doc_;
};

// --- Parsing and the error line -------------------------------------------------------------------

TEST_F(XmlDoc, ParseAnswersAndLogsOneLinePerFailure) {
    struct Row {
        const char* what;
        std::u16string text;
        bool null;
        HRESULT hr;
        std::string line;  // after "ERROR: "
    } const rows[] = {
        {"mark and blanks before '<'", u"\uFEFF  <a/>", false, S_OK, ""},
        {"empty", u"", false, E_FAIL, "XML Error 13: (line -1) Error document empty."},
        {"no '<'", u"abc", false, E_FAIL, "XML Error 13: (line -1) Error document empty."},
        {"null", u"", true, E_FAIL, "XML Error 13: (line -1) Error document empty."},
        {"wrong end tag", u"<a>\n<b>\n</c>\n</a>", false, E_FAIL, "XML Error 9: (line 2) Error reading end tag."},
        {"attribute twice", u"<a\n b=\"1\" b=\"2\"/>", false, E_FAIL, "XML Error 4: (line 1) Error parsing Element."},
        {"open comment", u"<a>\n<!-- x", false, E_FAIL, "XML Error 6: (line -1) Error reading Element value."},
        {"1000 levels", U(Nested(1000)), false, S_OK, ""},
        {"1024 attributes", U(Wide(1024)), false, S_OK, ""},
        {"1001 levels", U(Nested(1001, "\n")), false, E_FAIL,
         "XML Error 1: (line 1000) Error elements nested deeper than 1000 levels."},
        {"1025 attributes", U(Wide(1025, "\n")), false, E_FAIL,
         "XML Error 1: (line 1025) Error more than 1024 attributes on one element."},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(doc_->Clear(), S_OK);
        // Gives the row something that must survive, and its success also ends the error state
        // left by the row before.
        ASSERT_EQ(Parse("<keep/>"), S_OK);
        EXPECT_EQ(doc_->Parse(row.null ? nullptr : row.text.c_str()), row.hr) << row.what;
        // The whole log is compared, so a second line for the same failure, or a line for a
        // success, fails the row.
        EXPECT_EQ(TakeLog(), row.line.empty() ? "" : "ERROR: " + row.line + "\r\n") << row.what;
        // What was there stays, also after a failure.
        EXPECT_EQ(U8(doc_->NodeName(doc_->NodeFirst(nullptr, nullptr))), "keep") << row.what;
    }
}

TEST_F(XmlDoc, ParseAppendsAndReadsEveryReferenceAsUtf8) {
    ASSERT_EQ(Parse("<a/>"), S_OK);
    ASSERT_EQ(Parse("<a/>"), S_OK);
    EXPECT_EQ(TopLevel(), (std::vector<std::string>{"a", "a"}));

    ASSERT_EQ(doc_->Clear(), S_OK);
    // The declaration names GBK, yet the references must come out as Unicode: the encoding name
    // does not steer the reading. U+1F600 lies above U+FFFF and becomes a pair: 1F600 - 10000 =
    // F600, whose upper ten bits 3D give D83D and lower ten bits 200 give DE00.
    ASSERT_EQ(Parse("<?xml version=\"1.0\" encoding=\"GBK\"?><z>&#x4E2D;&#x1F600;</z>"), S_OK);
    EXPECT_EQ(std::u16string(doc_->NodeText(Walk({u"z"}))), (std::u16string{0x4E2D, 0xD83D, 0xDE00}));
    // The declaration stays in the tree as a node.
    EXPECT_EQ(U8(doc_->NodeName(doc_->NodeFirst(nullptr, nullptr))), "");
    // The declaration has an empty name but is a sibling like the others, so a search by name can
    // start from it.
    EXPECT_NE(doc_->NodeNext(doc_->NodeFirst(nullptr, nullptr), u"z"), nullptr);
    EXPECT_EQ(TakeLog(), "");
}

// The limits never count fewer levels or attributes than TinyXML builds, also where TinyXML's
// reading of markup is unusual.
TEST(XmlLimits, ScanCountsAtLeastWhatTinyXmlBuilds) {
    const char* const texts[] = {
        "<a><b><c/></b></a>",
        "<a x='>'><b y=\"<c>\"><d/></b></a>",
        "<a>&#x\"<b><b><b>x41;<c/></a>",            // a reference runs to the next ';'
        "<a v=\"&#x\"<b><b>x41;\"><c><d/></c></a>",  // ... also inside a quoted value
        "<a>&#<b><b>#65;<c/></a>",
        "<?xml version=\"><!--\"?><a><b><c/></b></a>-->",  // a quoted '>' in the declaration
        "<?XML encoding='>'?><a><b/></a>",
        "<a><!-- <b><b><b> --><c/></a>",
        "<a><![CDATA[<b><b>]]><c/></a>",
        "<a><!DOCTYPE x [<!ENTITY e \"<b>\">]><b><c/></b></a>",
        "<a><?pi <b> ?><b><c/></b></a>",
        "<a>< b><c/></a>",
        "<a b=1 c=2><d/></a>",
        "<a b = \"1\"\n\tc='2'><d e=\"&amp;&lt;&gt;&quot;&apos;&foo;\"/></a>",
        "<a>\xEF\xBB\xBF<b>\xE4\xB8\xAD<c\xE4\xB8\xAD/></b></a>",
        "<a><b></a></b><c><d/></c>",  // an error: the scan goes on counting
        "<a/>x<b><c/></b>",
        "</a><b><c/></b>",
        "<a b=\"1\"c=\"2\"><d/></a>",
        "<_a><_b/></_a>",
        "<a><b/ ><c/></a>",
    };
    for (const char* text : texts) {
        // The answer of the parse is not looked at, because several texts are malformed on
        // purpose. What TinyXML linked before it stopped is still a tree the scan has to cover.
        TiXmlDocument tree;
        tree.Parse(text, nullptr, TIXML_ENCODING_UTF8);
        size_t depth = 0;
        size_t attributes = 0;
        MeasureXmlTree(&tree, &depth, &attributes);
        const XmlScan scan = ScanXmlLimits(text);
        EXPECT_FALSE(scan.refused) << text;
        // At least, not equal: counting too much only refuses a document early, while counting too
        // little would let a tree past the limit.
        EXPECT_GE(scan.depth, depth) << text;
        EXPECT_GE(scan.attributes, attributes) << text;
    }
}

// The <r> row shows that an outer element counts as a level: 1 + 1000 = 1001, all of it on row 1.
// In the "\r\n" row the 1025th attribute is on row 1025, so a CR LF pair counts as one row break.
// A run of 2000 '<' without names does not count as 2000 levels.
TEST(XmlLimits, RefusesPastTheLimitsWithTheRowOfTheTag) {
    struct Row {
        std::string text;
        bool refused;
        int row;
    } const rows[] = {
        {Nested(1000, "\n"), false, 0},
        {Nested(1001, "\n"), true, 1000},
        {"<r>\n" + Nested(1000), true, 1},
        {Wide(1024, "\n"), false, 0},
        {Wide(1025, "\r\n"), true, 1025},
        {std::string(2000, '<') + "a", false, 0},
        // After a syntax error every later element start counts one level deeper.
        {"<a b=\"1\"/ >" + Repeat("<c/>", 1001), true, 0},
    };
    for (const Row& row : rows) {
        const XmlScan scan = ScanXmlLimits(row.text);
        EXPECT_EQ(scan.refused, row.refused) << row.text.substr(0, 40);
        // The row and the reason are checked for refusals only; the 0 in the other rows of the
        // table is a filler.
        if (row.refused) {
            EXPECT_EQ(scan.row, row.row) << row.text.substr(0, 40);
            EXPECT_NE(scan.reason, nullptr);
        }
    }
}

// --- Loading --------------------------------------------------------------------------------------

TEST_F(XmlDoc, OneDocumentInEachEncodingLoadsToTheSameTree) {
    // The same text in four encodings. The attribute and the element text both hold the two
    // Chinese characters, so names aside, both kinds of content go through the conversion.
    const std::u16string text = u"<r a=\"\u4E2D\u6587\">\n  <t>\u4E2D\u6587 &amp; x</t>\n</r>\n";
    std::string utf8 = plat::ToUtf8(text);
    std::string be;
    for (char16_t c : text) {
        // High byte first, the mirror of Utf16Le: U+4E2D gives 4E 2D.
        be += static_cast<char>(c >> 8);
        be += static_cast<char>(c & 0xFF);
    }
    // "中文" in code page 936, the platform's default ANSI code page.
    std::string ansi = utf8;
    const std::string zhongwen = "\xE4\xB8\xAD\xE6\x96\x87";
    // Searches from the start again after a replacement and ends when nothing is found. It cannot
    // loop for ever, as the four bytes put in do not contain the six bytes searched for.
    for (size_t at; (at = ansi.find(zhongwen)) != std::string::npos;) ansi.replace(at, zhongwen.size(), "\xD6\xD0\xCE\xC4");
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"le.xml", "\xFF\xFE" + Utf16Le(text)},
        {"be.xml", "\xFE\xFF" + be},
        {"utf8.xml", "\xEF\xBB\xBF" + utf8},
        {"ansi.xml", ansi},
    };
    std::string expected;
    for (const auto& file : files) {
        plat::testing::WriteHostFile(Host(file.name), file.bytes);
        ComPtr<CCoXMLDoc> doc;
        ASSERT_EQ(CCoXMLDoc::Create(nullptr, doc.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(doc->Load(Path(file.name).c_str()), S_OK) << file.name;
        EXPECT_EQ(std::u16string(doc->AttrText(doc->NodeFirst(nullptr, u"r"), u"a")), u"\u4E2D\u6587") << file.name;
        // The first file, le.xml, sets the expected print, and the later ones are compared with
        // it.
        if (expected.empty()) expected = Printed(doc.Get());
        EXPECT_EQ(Printed(doc.Get()), expected) << file.name;
    }
    // Equal prints alone would also pass if all four files were read wrongly in the same way, so
    // the common result is checked against known UTF-8 bytes.
    EXPECT_NE(expected.find("<t>\xE4\xB8\xAD\xE6\x96\x87 &amp; x</t>"), std::string::npos) << expected;
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(XmlDoc, LoadAnswersTheLoadersFailure) {
    // This failure and the one for the one-byte file leave no log line: the log checked below
    // holds a single line, that of mark.xml, the only file here that gets as far as the parser.
    EXPECT_EQ(doc_->Load(Path("missing.xml").c_str()), E_FAIL);
    plat::testing::WriteHostFile(Host("one.xml"), "<");
    EXPECT_EQ(doc_->Load(Path("one.xml").c_str()), E_FAIL);  // under 2 bytes
    plat::testing::WriteHostFile(Host("mark.xml"), "\xFF\xFE");
    // A mark alone loads as the empty text, which parses as an empty document.
    EXPECT_EQ(doc_->Load(Path("mark.xml").c_str()), E_FAIL);
    EXPECT_EQ(doc_->NodeFirst(nullptr, nullptr), nullptr);
    EXPECT_EQ(TakeLog(), "ERROR: XML Error 13: (line -1) Error document empty.\r\n");

    // A document without services (as the class map makes it) parses but loads and saves nothing.
    ComPtr<CCoXMLDoc> bare;
    // Made without Init, so the document is not bound to the log or the file system. Its failed
    // parse still answers E_FAIL, but the log stays empty.
    ASSERT_EQ(plat::com::CreateObject(bare.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(bare->Parse(u"<a/>"), S_OK);
    EXPECT_EQ(bare->Parse(u""), E_FAIL);
    EXPECT_EQ(bare->Load(Path("mark.xml").c_str()), E_FAIL);
    EXPECT_EQ(bare->Save(Path("bare.xml").c_str()), E_FAIL);
    EXPECT_FALSE(plat::testing::HostExists(Host("bare.xml")));
    EXPECT_EQ(TakeLog(), "");
}

// --- Saving ---------------------------------------------------------------------------------------

TEST_F(XmlDoc, SaveWritesTinyXmlsLayoutAsUtf16Le) {
    // Covers what the printer changes: the mark and blanks in front are gone, the single-quoted
    // value is printed in double quotes with its inner quote as &quot;, a lone text child stays on
    // the line of its element, and references come out as characters. The declaration keeps its
    // GBK although the file is UTF-16.
    const std::u16string text =
        u"\uFEFF  <?xml version=\"1.0\" encoding=\"GBK\"?><!--c--><root a=\"1\" q='x\"y'><e/><t>a &amp; b</t>"
        u"<m>txt<i/>more</m><z>&#x4E2D;&#x1F600;</z></root><tail/>";
    ASSERT_EQ(doc_->Parse(text.c_str()), S_OK);
    ASSERT_EQ(doc_->Save(Path("out.xml").c_str()), S_OK);
    const std::u16string expected =
        u"<?xml version=\"1.0\" encoding=\"GBK\" ?>\n"
        u"<!--c-->\n"
        u"<root a=\"1\" q='x&quot;y'>\n"
        u"    <e />\n"
        u"    <t>a &amp; b</t>\n"
        u"    <m>txt\n"
        u"        <i />more\n"
        u"    </m>\n"
        u"    <z>\u4E2D\U0001F600</z>\n"
        u"</root>\n"
        u"<tail />\n";
    const std::string bytes = plat::testing::ReadHostFile(Host("out.xml"));
    EXPECT_EQ(bytes, "\xFF\xFE" + Utf16Le(expected));
    // Written out by hand so that the check does not rest on Utf16Le alone: 2D 4E is U+4E2D, 3D D8
    // 00 DE is the pair for U+1F600. The length 6 is given because the bytes contain a zero.
    EXPECT_NE(bytes.find(std::string("\x2D\x4E\x3D\xD8\x00\xDE", 6)), std::string::npos);

    // Loading the file gives the same tree.
    ComPtr<CCoXMLDoc> again;
    // A second document is needed, since loading into the first would append to the tree it has.
    ASSERT_EQ(CCoXMLDoc::Create(nullptr, again.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(again->Load(Path("out.xml").c_str()), S_OK);
    EXPECT_EQ(Printed(again.Get()), Printed());
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(XmlDoc, SaveFailsForAPathThatCannotBeCreatedAndReportsAFailedParseAgain) {
    ASSERT_EQ(Parse("<a/>"), S_OK);
    // A path that cannot be created is answered by the result alone, with nothing logged.
    EXPECT_EQ(doc_->Save(Path("no/such/dir/x.xml").c_str()), E_FAIL);
    EXPECT_EQ(TakeLog(), "");

    // The element is never closed, so the parse fails. Its log line is kept to compare with what
    // the later saves report.
    EXPECT_EQ(Parse("<b>"), E_FAIL);
    const std::string line = TakeLog();
    ASSERT_NE(line, "");
    // Save answers the failure of the last parse and logs it again, so E_FAIL from it does not
    // mean that no file was written.
    EXPECT_EQ(doc_->Save(Path("kept.xml").c_str()), E_FAIL);
    EXPECT_EQ(TakeLog(), line);
    // The file is written all the same, with what the failed parse linked.
    const std::string bytes = plat::testing::ReadHostFile(Host("kept.xml"));
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_NE(bytes.find(Utf16Le(u"<a />")), std::string::npos);
    // Clear keeps the error state, as TinyXML does.
    ASSERT_EQ(doc_->Clear(), S_OK);
    // The tree is empty now, but the error belongs to the last parse and not to the tree. It lasts
    // until a later parse succeeds.
    EXPECT_EQ(doc_->Save(Path("kept.xml").c_str()), E_FAIL);
    EXPECT_EQ(TakeLog(), line);
}

TEST_F(XmlDoc, AWriteThatFailsMidwayFailsAndReleasesTheFile) {
    // Prints as 4008 characters with the tags and the line end, so the file would take 2 + 2 *
    // 4008 = 8018 bytes, far over the 1000 allowed below.
    ASSERT_EQ(Parse("<r>" + std::string(4000, 'x') + "</r>"), S_OK);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore{}, old{};
    // A write past the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write fail with an error that Save can answer. This has to be in place before
    // the limit is lowered.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, because a process without privileges
    // could not raise it again afterwards.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const HRESULT hr = doc_->Save(Path("cut.xml").c_str());
    // The limit holds for the whole process, so it is lifted before anything is checked or any
    // other file is written.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_LE(plat::testing::ReadHostFile(Host("cut.xml")).size(), 1000u);
    // Released: an exclusive open succeeds.
    HANDLE file = Open(Win("cut.xml"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    EXPECT_EQ(TakeLog(), "");
}

// --- The tree operations --------------------------------------------------------------------------

TEST_F(XmlDoc, NullNodesAndNonElementsAnswerAsTheirKind) {
    // Supplies a text node and a comment node. Neither can have attributes, and the loop below
    // holds them to the same answers as a null node.
    ASSERT_EQ(Parse("<r a=\"1\"><t>x</t><!--c--></r>"), S_OK);
    CoXMLNode* r = Walk({u"r"});
    CoXMLNode* text = doc_->NodeFirst(Walk({u"r", u"t"}), nullptr);
    CoXMLNode* comment = doc_->NodeLast(r, nullptr);
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(U8(doc_->NodeName(comment)), "c");
    const std::string before = Printed();
    // The cast gives the three list entries one type; a bare nullptr would keep the list from
    // being deduced.
    for (CoXMLNode* node : {static_cast<CoXMLNode*>(nullptr), text, comment}) {
        const std::string what = node == nullptr ? "null" : U8(doc_->NodeName(node));
        EXPECT_EQ(doc_->AttrDelete(node, u"a"), E_FAIL) << what;
        EXPECT_EQ(doc_->AttrFind(node, u"a"), nullptr) << what;
        EXPECT_EQ(doc_->AttrText(node, u"a"), nullptr) << what;
        EXPECT_EQ(doc_->AttrFirst(node), nullptr) << what;
        EXPECT_EQ(doc_->AttrLast(node), nullptr) << what;
        // S_OK although nothing is set: on a node that is no element AttrSet is a no-op, so its
        // result does not prove that the attribute exists.
        EXPECT_EQ(doc_->AttrSet(node, u"n", u"v"), S_OK) << what;
        EXPECT_EQ(doc_->AttrFirst(node), nullptr) << what;
        EXPECT_EQ(doc_->NodeText(node), nullptr) << what;
        EXPECT_EQ(doc_->NodeSetText(node, u"y"), E_FAIL) << what;
    }
    // Shows that none of the calls above, including the ones that answered S_OK, touched the tree.
    EXPECT_EQ(Printed(), before);
    EXPECT_EQ(doc_->AttrName(nullptr), nullptr);
    EXPECT_EQ(doc_->AttrValue(nullptr), nullptr);
    EXPECT_EQ(doc_->AttrNext(nullptr), nullptr);
    EXPECT_EQ(doc_->AttrPrev(nullptr), nullptr);
    EXPECT_EQ(doc_->AttrSetName(nullptr, u"x"), E_FAIL);
    EXPECT_EQ(doc_->AttrSetValue(nullptr, u"x"), E_FAIL);
    EXPECT_EQ(doc_->NodeName(nullptr), nullptr);
    EXPECT_EQ(doc_->NodeNext(nullptr, nullptr), nullptr);
    EXPECT_EQ(doc_->NodePrev(nullptr, nullptr), nullptr);
    EXPECT_EQ(doc_->NodeParent(nullptr), nullptr);
    // Setting the name through a null node succeeds and does nothing, unlike AttrSetName above,
    // which fails for a null attribute.
    EXPECT_EQ(doc_->NodeSetName(nullptr, u"x"), S_OK);
    EXPECT_EQ(doc_->NodeInsert(nullptr, nullptr), nullptr);
    // Nothing goes under a text or a comment: it would never be saved.
    EXPECT_EQ(doc_->NodeInsert(text, u"x"), nullptr);
    EXPECT_EQ(doc_->NodeInsert(comment, u"x"), nullptr);
    // Null names: a missing attribute.
    EXPECT_EQ(doc_->AttrFind(r, nullptr), nullptr);
    EXPECT_EQ(doc_->AttrText(r, nullptr), nullptr);
    // Deleting an attribute that is not there counts as done, so callers need not look it up
    // first.
    EXPECT_EQ(doc_->AttrDelete(r, nullptr), S_OK);
    EXPECT_EQ(doc_->AttrSet(r, nullptr, u"v"), S_OK);
    EXPECT_EQ(Printed(), before);
}

// Order matters to the saved file: a changed or renamed attribute keeps its place, and a new one
// goes to the end.
TEST_F(XmlDoc, AttributesAreReplacedInPlaceAndAppendedAfterTheOthers) {
    ASSERT_EQ(Parse("<e a=\"1\" b=\"2\"/>"), S_OK);
    CoXMLNode* e = Walk({u"e"});
    // This copy is freed when the attribute changes, so it is compared before AttrSet and not used
    // afterwards.
    const WCHAR* old = doc_->AttrText(e, u"a");
    EXPECT_EQ(std::u16string(old), u"1");
    EXPECT_EQ(doc_->AttrSet(e, u"a", u"9"), S_OK);
    // A null value is stored as an empty one, c="", and does not delete the attribute.
    EXPECT_EQ(doc_->AttrSet(e, u"c", nullptr), S_OK);
    EXPECT_EQ(Printed(), "<e a=\"9\" b=\"2\" c=\"\" />\n");
    EXPECT_EQ(std::u16string(doc_->AttrText(e, u"a")), u"9");
    CoXMLAttr* first = doc_->AttrFirst(e);
    // The attributes are a, b and c at this point, so two steps from the first must reach the
    // last.
    EXPECT_EQ(doc_->AttrNext(doc_->AttrNext(first)), doc_->AttrLast(e));
    EXPECT_EQ(doc_->AttrPrev(first), nullptr);
    EXPECT_EQ(doc_->AttrNext(doc_->AttrLast(e)), nullptr);
    EXPECT_EQ(doc_->AttrFind(e, u"A"), nullptr);  // names are case-sensitive
    EXPECT_EQ(doc_->AttrSetName(first, u"z"), S_OK);
    // The value is set unescaped; the printer turns it into &lt;&amp;&gt; when the tree is
    // written.
    EXPECT_EQ(doc_->AttrSetValue(first, u"<&>"), S_OK);
    EXPECT_EQ(std::u16string(doc_->AttrName(first)), u"z");
    EXPECT_EQ(doc_->AttrDelete(e, u"b"), S_OK);
    EXPECT_EQ(doc_->AttrDelete(e, u"missing"), S_OK);
    EXPECT_EQ(Printed(), "<e z=\"&lt;&amp;&gt;\" c=\"\" />\n");

    // The 1025th attribute is refused, and nothing changes.
    ASSERT_EQ(doc_->Clear(), S_OK);
    ASSERT_EQ(Parse(Wide(1024)), S_OK);
    e = Walk({u"e"});
    EXPECT_EQ(doc_->AttrSet(e, u"extra", u"x"), E_FAIL);
    // The element is full at 1024, but a5 exists already, so only its value changes and the limit
    // does not apply.
    EXPECT_EQ(doc_->AttrSet(e, u"a5", u"x"), S_OK);  // a replacement adds nothing
    EXPECT_EQ(doc_->AttrFind(e, u"extra"), nullptr);
}

// Both methods look at the first child alone. An empty element answers null and gets a new text
// node when a text is set; with an element in front, NodeSetText changes that element's name.
TEST_F(XmlDoc, NodeTextAndNodeSetTextFollowTheFirstChild) {
    ASSERT_EQ(Parse("<e/><a><b/></a><m><b/>t</m>"), S_OK);
    CoXMLNode* e = Walk({u"e"});
    EXPECT_EQ(doc_->NodeText(e), nullptr);
    EXPECT_EQ(doc_->NodeSetText(e, u"\u4E2D&"), S_OK);
    EXPECT_EQ(std::u16string(doc_->NodeText(e)), u"\u4E2D&");
    EXPECT_EQ(doc_->NodeSetText(Walk({u"a"}), u"c"), S_OK);
    EXPECT_NE(Walk({u"a", u"c"}), nullptr);  // the first child, an element, is renamed
    // The element has a text, "t", but <b/> comes before it, so the answer is null.
    EXPECT_EQ(doc_->NodeText(Walk({u"m"})), nullptr);
    EXPECT_EQ(Printed(), "<e>\xE4\xB8\xAD&amp;</e>\n<a>\n    <c />\n</a>\n<m>\n    <b />t\n</m>\n");
}

// The document can be named in two ways, by null and by its own node, and searches, inserts and
// deletes must treat both alike.
TEST_F(XmlDoc, WalksTakeTheDocumentsOwnNodeForTheDocument) {
    ASSERT_EQ(Parse("<!--x--><r><i n=\"1\"/><j/><i n=\"2\"/></r><r/>"), S_OK);
    CoXMLNode* top = doc_->NodeFirst(nullptr, nullptr);
    CoXMLNode* self = doc_->NodeParent(top);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self, doc_->DocumentNode());
    EXPECT_EQ(doc_->NodeFirst(self, nullptr), top);
    EXPECT_EQ(doc_->NodeLast(self, u"r"), doc_->NodeLast(nullptr, nullptr));
    // Null here ends a walk up the tree. A top-level node's parent is the document's node, so such
    // a walk passes through it first.
    EXPECT_EQ(doc_->NodeParent(self), nullptr);
    CoXMLNode* r = Walk({u"r"});
    CoXMLNode* i1 = doc_->NodeFirst(r, u"i");
    CoXMLNode* i2 = doc_->NodeLast(r, u"i");
    // Steps over <j/>, which stands between the two; with a null name the next node is <j/>
    // itself.
    EXPECT_EQ(doc_->NodeNext(i1, u"i"), i2);
    EXPECT_EQ(doc_->NodePrev(i2, u"i"), i1);
    EXPECT_EQ(U8(doc_->NodeName(doc_->NodeNext(i1, nullptr))), "j");
    EXPECT_EQ(doc_->NodeParent(i1), r);
    CoXMLNode* added = doc_->NodeInsert(self, u"new");
    EXPECT_EQ(doc_->NodeLast(nullptr, nullptr), added);
    EXPECT_EQ(doc_->NodeDelete(self, added), S_OK);
    EXPECT_EQ(doc_->NodeLast(nullptr, u"new"), nullptr);
}

// A node is deleted only through its direct parent in the same document. With a null parent that
// means a top-level node, so <a> inside <r> is refused there.
TEST_F(XmlDoc, NodeDeleteRefusesWhatIsNoChildAndTheProcessLives) {
    ASSERT_EQ(Parse("<r><a><g/></a><b/></r>"), S_OK);
    const std::string before = Printed();
    CoXMLNode* r = Walk({u"r"});
    CoXMLNode* a = Walk({u"r", u"a"});
    CoXMLNode* b = Walk({u"r", u"b"});
    CoXMLNode* g = Walk({u"r", u"a", u"g"});
    ComPtr<CCoXMLDoc> other;
    ASSERT_EQ(CCoXMLDoc::Create(nullptr, other.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(other->Parse(u"<r><a/></r>"), S_OK);
    CoXMLNode* foreignParent = other->NodeFirst(nullptr, nullptr);
    const struct {
        const char* what;
        CoXMLNode* parent;
        CoXMLNode* child;
    } refused[] = {
        {"a sibling", a, b},          {"a grandchild", r, g}, {"null", r, nullptr},
        {"top level, not there", nullptr, a}, {"itself", a, a},
        {"a child of another document", foreignParent, other->NodeFirst(foreignParent, nullptr)},
    };
    // A refused pair must leave both trees as they were, which the two prints below confirm.
    for (const auto& c : refused) EXPECT_EQ(doc_->NodeDelete(c.parent, c.child), E_FAIL) << c.what;
    EXPECT_EQ(Printed(), before);
    EXPECT_EQ(Printed(other.Get()), "<r>\n    <a />\n</r>\n");
    // The subtree goes along: <g/> is no longer in the print either.
    EXPECT_EQ(doc_->NodeDelete(r, a), S_OK);
    EXPECT_EQ(Printed(), "<r>\n    <b />\n</r>\n");
}

// The first insert under null makes a top-level element, depth 1, so after kXmlMaxDepth rounds the
// innermost element is exactly at the limit and the next insert answers null.
TEST_F(XmlDoc, InsertingStopsAtTheDepthLimit) {
    CoXMLNode* node = nullptr;
    for (size_t depth = 1; depth <= kXmlMaxDepth; ++depth) {
        node = doc_->NodeInsert(node, u"e");
        ASSERT_NE(node, nullptr) << depth;
    }
    EXPECT_EQ(doc_->NodeInsert(node, u"e"), nullptr);
    ASSERT_EQ(doc_->Save(Path("deep.xml").c_str()), S_OK);
    ComPtr<CCoXMLDoc> again;
    ASSERT_EQ(CCoXMLDoc::Create(nullptr, again.ReleaseAndGetAddressOf()), S_OK);
    // Inserting and parsing share one limit: the deepest tree that can be built by inserts can
    // also be saved and read back.
    EXPECT_EQ(again->Load(Path("deep.xml").c_str()), S_OK);
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(XmlDoc, ReturnedTextsLiveUntilTheirNodeChanges) {
    ASSERT_EQ(Parse("<a x=\"1\">t</a>"), S_OK);
    CoXMLNode* a = Walk({u"a"});
    const WCHAR* name = doc_->NodeName(a);
    // The pointer itself is compared: a second request returns the stored copy as long as the node
    // has not changed.
    EXPECT_EQ(doc_->NodeName(a), name);  // one copy per node
    EXPECT_EQ(std::u16string(name), u"a");
    ASSERT_EQ(doc_->NodeSetName(a, u"b"), S_OK);
    EXPECT_EQ(std::u16string(doc_->NodeName(a)), u"b");
    const WCHAR* text = doc_->NodeText(a);
    // The pointer taken just before must not be read after this call, so the new text is asked for
    // again.
    ASSERT_EQ(doc_->NodeSetText(a, u"u"), S_OK);
    EXPECT_EQ(std::u16string(doc_->NodeText(a)), u"u");
    (void)text;
    CoXMLAttr* x = doc_->AttrFind(a, u"x");
    EXPECT_EQ(std::u16string(doc_->AttrValue(x)), u"1");
    // The value was read through the attribute's handle and is changed through its node. Both ways
    // must drop the same stored copy, or AttrValue would go on answering "1".
    ASSERT_EQ(doc_->AttrSet(a, u"x", u"2"), S_OK);
    EXPECT_EQ(std::u16string(doc_->AttrValue(x)), u"2");
    EXPECT_EQ(std::u16string(doc_->AttrText(a, u"x")), u"2");
}

TEST_F(XmlDoc, TheClassMapMakesItOnlyInsideAnOuterObject) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_CoXMLDoc, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    // Preset to something other than null, so that the check below proves the failing call cleared
    // it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICoXMLDoc, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
}

// TinyXML's own readings, kept: each text below saves a file that reads back otherwise.
TEST_F(XmlDoc, TinyXmlsPrinterAndReaderDisagreeOnDeclarationValuesAndUnknownEntities) {
    // A row gives the text parsed, the tree's print, and the print after saving and loading once
    // more. Where the last two differ, a round trip changes the content although both reads
    // succeed and nothing is logged.
    struct Row {
        const char* text;
        const char* saved;    // what Save lays out (as UTF-8)
        const char* resaved;  // what the saved file gives when loaded and saved again
    } const rows[] = {
        // Declaration values are printed as they are: a '"' or an '&' in one reads back otherwise.
        {"<?xml version='a\"b'?><r/>", "<?xml version=\"a\"b\" ?>\n<r />\n", "<?xml version=\"a\" ?>\n<r />\n"},
        {"<?xml encoding=\"&amp;x\"?><r/>", "<?xml encoding=\"&x\" ?>\n<r />\n", "<?xml encoding=\"x\" ?>\n<r />\n"},
        // An unknown entity's '&' is dropped and the blank after it starts the text; the next read
        // drops that blank.
        {"<a>& x</a>", "<a> x</a>\n", "<a>x</a>\n"},
        // "&foo;" reads as "foo;".
        {"<a>&foo;</a>", "<a>foo;</a>\n", "<a>foo;</a>\n"},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(doc_->Clear(), S_OK);
        ASSERT_EQ(Parse(row.text), S_OK) << row.text;
        EXPECT_EQ(Printed(), row.saved) << row.text;
        ASSERT_EQ(doc_->Save(Path("quirk.xml").c_str()), S_OK);
        ComPtr<CCoXMLDoc> again;
        ASSERT_EQ(CCoXMLDoc::Create(nullptr, again.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(again->Load(Path("quirk.xml").c_str()), S_OK) << row.text;
        EXPECT_EQ(Printed(again.Get()), row.resaved) << row.text;
    }
    EXPECT_EQ(TakeLog(), "");
}

// --- Hostile documents ----------------------------------------------------------------------------

TEST_F(XmlDoc, EveryPrefixOfADocumentParsesOrFailsWithOneLine) {
    const std::string text =
        "<?xml version=\"1.0\"?><!--c--><r a=\"1\" b='&amp;'><![CDATA[x<y]]><t>&#x4E2D;&lt;</t><e/></r>";
    // The text is plain ASCII, so a cut at any length leaves valid characters and tests only the
    // markup. Length 0 is the empty document, which fails.
    for (size_t length = 0; length <= text.size(); ++length) {
        ASSERT_EQ(doc_->Clear(), S_OK);
        const HRESULT hr = Parse(text.substr(0, length));
        const std::string log = TakeLog();
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(log, "") << length;
        } else {
            // rfind with position 0 looks at the start of the log only. The next check wants the
            // first line end to be the last two characters, which means exactly one line.
            EXPECT_EQ(log.rfind("ERROR: XML Error ", 0), 0u) << length << " " << log;
            EXPECT_EQ(log.find("\r\n"), log.size() - 2) << length << " " << log;
        }
    }
}

TEST_F(XmlDoc, HostileDocumentsFailWithOneLineOrLoadAsStated) {
    struct Row {
        const char* what;
        std::string text;
        HRESULT hr;
        std::string logStart;
    } const rows[] = {
        {"nesting 100,000 deep", Nested(100000), E_FAIL, "ERROR: XML Error 1: (line 0) Error elements nested deeper"},
        {"100,000 attributes", Wide(100000), E_FAIL, "ERROR: XML Error 1: (line 0) Error more than 1024 attributes"},
        {"an unterminated reference", "<a>&#x41</a>", E_FAIL, "ERROR: XML Error "},
        {"entity declarations", "<!DOCTYPE r [<!ENTITY a \"&b;&b;\"><!ENTITY b \"x\">]><r>&a;</r>", S_OK, ""},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(doc_->Clear(), S_OK);
        EXPECT_EQ(Parse(row.text), row.hr) << row.what;
        const std::string log = TakeLog();
        EXPECT_EQ(log.rfind(row.logStart, 0), 0u) << row.what << ": " << log;
        EXPECT_EQ(log.empty() ? 0 : log.find("\r\n"), log.empty() ? 0 : log.size() - 2) << row.what;
    }
    // Nothing of the declarations is expanded: the unknown node ends at its first '>'.
    EXPECT_EQ(U8(doc_->NodeName(doc_->NodeFirst(nullptr, nullptr))).rfind("!DOCTYPE r [<!ENTITY a", 0), 0u);
    // If the entities were expanded, &a; would become &b;&b; and then "xx".
    EXPECT_EQ(Printed().find("xx"), std::string::npos);
}

// D800 is half of a surrogate pair, and 110000 is one past the last code point, 10FFFF. How many
// replacement characters stand for one reference is left open; the text just may not be empty or
// hold anything else.
TEST_F(XmlDoc, ReferencesThatAreNoCharactersBecomeReplacementCharacters) {
    for (const char* reference : {"&#xD800;", "&#x110000;"}) {
        ASSERT_EQ(doc_->Clear(), S_OK);
        ASSERT_EQ(Parse(std::string("<z>") + reference + "</z>"), S_OK) << reference;
        const std::u16string text = doc_->NodeText(Walk({u"z"}));
        EXPECT_FALSE(text.empty()) << reference;
        EXPECT_EQ(text.find_first_not_of(u'\uFFFD'), std::u16string::npos) << reference;
        EXPECT_EQ(doc_->Save(Path("r.xml").c_str()), S_OK);
    }
    // "&#0;" puts a 0 into the value: the text ends there, and it is saved as a reference.
    ASSERT_EQ(doc_->Clear(), S_OK);
    ASSERT_EQ(Parse("<z>a&#0;b</z>"), S_OK);
    // The text is handed out as a zero-terminated string, so a caller sees "a" only. The tree
    // still holds all three characters, as the print shows.
    EXPECT_EQ(std::u16string(doc_->NodeText(Walk({u"z"}))), u"a");
    EXPECT_EQ(Printed(), std::string("<z>a&#x00;b</z>\n"));
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(XmlDoc, InvalidBytesAndLoneSurrogatesLoadAsReplacementCharacters) {
    // FF occurs nowhere in UTF-8, C3 lacks its second byte, and E4 B8 is a three-byte character
    // cut short.
    plat::testing::WriteHostFile(Host("bad8.xml"), "\xEF\xBB\xBF<a v=\"\xFF\xC3\">\xE4\xB8</a>");
    // A lone high surrogate, D800, in the value and a lone low one, DC00, in the text. Their low
    // byte is zero, hence the explicit length of 2.
    plat::testing::WriteHostFile(Host("bad16.xml"), "\xFF\xFE" + Utf16Le(u"<a v=\"") + std::string("\x00\xD8", 2) +
                                                        Utf16Le(u"\">") + std::string("\x00\xDC", 2) + Utf16Le(u"</a>"));
    for (const char* name : {"bad8.xml", "bad16.xml"}) {
        ASSERT_EQ(doc_->Clear(), S_OK);
        ASSERT_EQ(doc_->Load(Path(name).c_str()), S_OK) << name;
        CoXMLNode* a = Walk({u"a"});
        const std::u16string value = doc_->AttrText(a, u"v");
        const std::u16string text = doc_->NodeText(a);
        EXPECT_FALSE(value.empty()) << name;
        EXPECT_EQ(value.find_first_not_of(u'\uFFFD'), std::u16string::npos) << name;
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.find_first_not_of(u'\uFFFD'), std::u16string::npos) << name;
    }
    TakeLog();  // the loader's warning lines
}

// Text is narrowed in blocks of ASCII units: a character or a lone surrogate at every place around
// a block's edge must come back as it went in, a lone surrogate as U+FFFD.
TEST_F(XmlDoc, ParsedTextKeepsEveryCharacterAroundAsciiBlocks) {
    // What goes in and what must come back. In the last row only the stray low surrogate is
    // replaced; the whole pair behind it has to survive.
    struct Piece {
        const char* name;
        std::u16string given;
        std::u16string read;
    } pieces[] = {
        {"two-byte character", u"\u00E9", u"\u00E9"},
        {"three-byte characters", u"\u4E2D\u6587", u"\u4E2D\u6587"},
        {"surrogate pair", std::u16string{0xD83D, 0xDE00}, std::u16string{0xD83D, 0xDE00}},
        {"lone high surrogate", std::u16string{0xD83D}, u"\uFFFD"},
        {"lone low surrogate", std::u16string{0xDE00}, u"\uFFFD"},
        {"pair after a lone low", std::u16string{0xDE00, 0xD83D, 0xDE00}, std::u16string{0xFFFD, 0xD83D, 0xDE00}},
    };
    for (const Piece& piece : pieces) {
        // The value begins after the six characters of <e v=" so the piece lands at offsets 6 to
        // 15 of the document, and at others in the element text. Ten places in a row cover every
        // remainder of a block of up to ten units.
        for (size_t before = 0; before <= 9; ++before) {
            SCOPED_TRACE(std::string(piece.name) + " after " + std::to_string(before));
            std::u16string ascii;
            for (size_t i = 0; i < before; ++i) ascii += static_cast<char16_t>(u'a' + i);
            const std::u16string text = ascii + piece.given + u" tail";
            const std::u16string document = u"<e v=\"" + text + u"\">" + text + u"</e>";
            ASSERT_EQ(doc_->Clear(), S_OK);  // a parse appends to what is there
            ASSERT_EQ(doc_->Parse(document.c_str()), S_OK);
            CoXMLNode* e = Walk({u"e"});
            ASSERT_NE(e, nullptr);
            const std::u16string expected = ascii + piece.read + u" tail";
            EXPECT_EQ(std::u16string(doc_->NodeText(e)), expected);
            // The same piece is read from the attribute and from the element text, which sit at
            // different distances from a block's edge.
            EXPECT_EQ(std::u16string(doc_->AttrText(e, u"v")), expected);
        }
    }
}

TEST_F(XmlDoc, TextAfterAZeroIsNotParsed) {
    // The length of 16 carries the zero into the file: 3 bytes of mark, 8 for <a>x</a>, the zero
    // and 4 for <b/>. Without it the string would end at the zero and the test would show nothing.
    plat::testing::WriteHostFile(Host("zero.xml"), std::string("\xEF\xBB\xBF<a>x</a>\0<b/>", 16));
    ASSERT_EQ(doc_->Load(Path("zero.xml").c_str()), S_OK);
    EXPECT_EQ(TopLevel(), std::vector<std::string>{"a"});
}

TEST_F(XmlDoc, AHugeAttributeValueLoads) {
    std::string text = "<a v=\"";
    // 50 << 20 is 52,428,800 characters. They are ASCII, so the UTF-16 copy handed out has the
    // same number of units and the size can be compared directly.
    text.append(50u << 20, 'x');
    text += "\"/>";
    ASSERT_EQ(Parse(text), S_OK);
    EXPECT_EQ(std::u16string(doc_->AttrText(Walk({u"a"}), u"v")).size(), 50u << 20);
    EXPECT_EQ(TakeLog(), "");
}

}  // namespace
}  // namespace velmora::script
