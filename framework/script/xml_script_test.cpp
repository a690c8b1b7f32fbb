// The script classes "xmlFile", "xmlNode" and "xmlAttr", through the framework's own operator.
#include <gtest/gtest.h>
#include <jsapi.h>

#include <string>

#include "framework/script/script_operator.h"
#include "framework/script/script_test_support.h"

namespace velmora::script {
namespace {

using plat::com::ComPtr;

// Runs small scripts that check themselves against the XML script classes and reads the outcome in
// C++. A script calls expect for each claim; a false one throws an Error carrying the claim's
// text, so the rest of that script does not run. The fixture puts this helper in front of the
// text, evaluates it on its own script object and compares the result code and the log. Later
// tests cover deleted nodes, garbage collection, files on the host and an operator built without
// the fixture.
constexpr const char* kExpect = "function expect(c, what) { if (!c) throw new Error(what); }\n";

// Run returns the raw result for scripts that are meant to fail or to log, while Check demands
// S_OK and an empty log. All runs of one test share a global object, which is why a value put on
// globalThis in one Check can be read in the next.
class XmlScript : public testing::OperatorFixture {
protected:
    // The helper is declared again on every run. That works because a function declaration may be
    // repeated in the global scope, where a const would be refused the second time.
    HRESULT Run(const std::string& text) { return Eval(own_, kExpect + text); }

    // Text that checks itself, run without a line in the log.
    void Check(const std::string& text) {
        EXPECT_EQ(Run(text), S_OK) << text;
        EXPECT_EQ(TakeLog(), "") << text;
    }

    // Makes a script string literal by adding quotes only. Nothing is escaped, so the path must
    // not contain a double quote or a backslash.
    std::string Quoted(const std::u16string& path) { return "\"" + plat::ToUtf8(path) + "\""; }
    std::u16string Path(const std::string& name) const { return u"com:" + plat::FromUtf8(Host(name)); }
};

TEST_F(XmlScript, WalksPropertiesAndAttributes) {
    // The steps build on each other, so their order matters. The nodePrev check goes from the last
    // item (n is 2) back to the one with text "a", and must run before nodeInsert appends "e" to
    // root. Setting Text has two outcomes: "e" has no children and gains a text child, while
    // "parent" already has the element "b", which becomes "c". Later the attributes stand as k, l;
    // renaming k to m makes a search for k fail, and m is then deleted.
    Check(R"(
        var f = new xmlFile();
        expect(f.nodeFirst() === undefined, "a new document is empty");
        expect(f.Parse('<?xml version="1.0"?><!--c--><root><item n="1">a</item><item n="2"/></root>') === true, "parse");
        var first = f.nodeFirst();
        expect(first !== undefined && first.Name === "", "the declaration comes first");
        expect(first.nodeNext().Name === "c", "then the comment");
        var item = f.nodeFirst("root", "item");
        expect(item.Name === "item" && item.Text === "a", "root, item");
        expect(item.attrText("n") === "1" && item.attrText("missing") === "", "attrText");
        expect(item.attrText() === undefined && item.attrText(5) === undefined, "attrText wants one string");
        expect(f.nodeLast("root", "item").attrText("n") === "2", "nodeLast");
        expect(item.nodeNext("item").attrText("n") === "2" && item.nodeNext("item", "x") === undefined, "nodeNext");
        expect(f.nodeLast("root").nodeLast().nodePrev().Text === "a", "nodePrev");
        expect(f.nodeFirst("root", "nothing") === undefined && f.nodeFirst("root", 5) === undefined, "missing steps");
        expect(f.nodeFirst("root").nodeFirst("item").Name === "item", "from a node");

        var e = f.nodeInsert("root", "e");
        expect(e.Name === "e" && f.nodeLast("root").nodeLast().Name === "e", "nodeInsert appends");
        expect(f.nodeInsert() === undefined && f.nodeInsert("x", "y") === undefined && f.nodeInsert(1) === undefined,
               "nodeInsert needs a walk that succeeds and a string");
        expect(e.Text === "", "no text");
        e.Text = "hello";
        expect(e.Text === "hello", "a text child is appended");
        e.Text = 5;
        e.Name = 7;
        expect(e.Text === "hello" && e.Name === "e", "writes of other values are ignored");
        var a = e.nodeInsert("b");
        var parent = f.nodeInsert("root", "a");
        parent.nodeInsert("b");
        parent.Text = "c";
        expect(parent.nodeFirst().Name === "c", "the first child element is renamed");

        expect(e.attrSet("k", "v") === true, "attrSet");
        expect(e.attrSet("k") === undefined && e.attrSet("k", 1) === undefined && e.attrSet("k", "v", "w") === undefined,
               "attrSet wants two strings");
        var k = e.attrFind("k");
        expect(k.Name === "k" && k.Text === "v", "attrFind");
        k.Text = "w";
        expect(e.attrText("k") === "w", "an attribute's Text");
        e.attrSet("l", "x");
        expect(e.attrFirst().attrNext().Name === "l" && e.attrLast().attrPrev().Name === "k", "attribute steps");
        expect(e.attrFirst(1) === undefined && e.attrLast().attrNext() === undefined && k.attrPrev() === undefined,
               "the ends");
        k.Name = "m";
        expect(e.attrFind("k") === undefined && e.attrFind("m").Text === "w", "renamed");
        expect(e.attrDelete("m") === true && e.attrDelete() === undefined && e.attrFind("m") === undefined, "attrDelete");
        expect(item.attrFind("nothing") === undefined && f.nodeFirst("root").attrFirst() === undefined, "none");
    )");
}

TEST_F(XmlScript, NodeDeleteAndClear) {
    // The last argument of nodeDelete names the child to delete and those before it are the walk
    // to its parent. A missing last name gives false, but a walk that fails or an argument that is
    // not a string gives undefined. The document has two top-level root elements, so the same call
    // succeeds twice: the first removes the one that held a and b, the second the empty one.
    Check(R"(
        var f = new xmlFile();
        f.Parse("<root><a/><b/></root><root/>");
        expect(f.nodeDelete() === false, "no arguments");
        expect(f.nodeDelete("nothing") === false, "a missing last name");
        expect(f.nodeDelete("x", "a") === undefined && f.nodeDelete("root", 1) === undefined, "a failed walk");
        expect(f.nodeDelete("root", "a") === true && f.nodeFirst("root").nodeFirst().Name === "b", "a walk");
        expect(f.nodeFirst("root").nodeDelete("b") === true, "from a node");
        expect(f.nodeDelete("root") === true, "the first root");
        expect(f.nodeFirst("root") !== undefined && f.nodeDelete("root") === true && f.nodeFirst() === undefined,
               "then the second");
        f.Parse("<x/>");
        expect(f.Clear() === true && f.nodeFirst() === undefined, "Clear");
        expect(f.Parse(5) === false && f.Parse() === false, "Parse wants a string");
    )");
}

TEST_F(XmlScript, StaleObjectsAnswerUndefined) {
    // Each script object is fetched before its node is deleted, so it is the old object that gets
    // tested. Deleting "a" must also retire "b", which was reached through it. Reads and calls
    // then give undefined, and writes are dropped without throwing, or the script would end there.
    // The last step parses a tree that again has an "r", to show that the old object is not tied
    // to the new node by name.
    Check(R"(
        var f = new xmlFile();
        f.Parse("<r><a><b/></a><c x='1'/><d/></r>");
        var a = f.nodeFirst("r", "a"), b = a.nodeFirst("b"), c = f.nodeFirst("r", "c"), x = c.attrFind("x");
        var d = f.nodeFirst("r", "d");
        expect(f.nodeDelete("r", "a") === true, "delete a");
        expect(a.Name === undefined && b.Name === undefined && b.Text === undefined, "a and its child are gone");
        expect(a.nodeFirst() === undefined && a.nodeInsert("z") === undefined && b.nodeNext() === undefined, "walks");
        expect(a.attrSet("k", "v") === undefined && a.attrText("k") === undefined, "attributes");
        a.Name = "z";
        b.Text = "z";
        expect(c.attrDelete("x") === true, "delete x");
        expect(x.Name === undefined && x.Text === undefined && x.attrNext() === undefined, "x is gone");
        x.Text = "y";
        expect(c.attrFirst() === undefined, "writes of a gone attribute do nothing");
        var r = f.nodeFirst("r");
        expect(r.nodeDelete("d") === true && d.Name === undefined, "deleted through its parent's object");
        f.Clear();
        expect(r.Name === undefined && c.Name === undefined && r.nodeFirst() === undefined, "Clear");
        f.Parse("<r/>");
        expect(r.Name === undefined, "a new tree does not bring them back");
    )");
}

TEST_F(XmlScript, ANodeOutlivesItsCollectedFile) {
    Check(R"(
        globalThis.kept = (function() {
            var f = new xmlFile();
            f.Parse("<r><i>t</i></r>");
            return f.nodeFirst("r", "i");
        })();
    )");
    // Only the node is still reachable here, through globalThis.kept. The variable f was local to
    // a function that has returned, so its xmlFile object may be collected while the tree must
    // stay usable.
    JS_GC(inner_->Context());
    JS_GC(inner_->Context());
    Check(R"(
        expect(kept.Text === "t" && kept.Name === "i", "still readable");
        kept.nodeInsert("j");
        expect(kept.nodeLast().Name === "j", "still writable");
        globalThis.kept = undefined;
    )");
    // With kept cleared, this collection can take the node too, while the context is still alive.
    JS_GC(inner_->Context());
}

TEST_F(XmlScript, ConstructionLoadAndSave) {
    // The input is UTF-8 with a byte order mark. The attribute bytes E4 B8 AD encode the single
    // character U+4E2D, which the script compares with.
    plat::testing::WriteHostFile(Host("in.xml"), "\xEF\xBB\xBF<r><i n=\"\xE4\xB8\xAD\"/></r>");
    Check("var f = new xmlFile(" + Quoted(Path("in.xml")) + ");\n" + R"(
        expect(f.nodeFirst("r", "i").attrText("n") === "\u4E2D", "loaded");
        expect(f.Save()" + Quoted(Path("out.xml")) + R"() === true, "saved");
        var g = new xmlFile();
        expect(g.Load()" + Quoted(Path("out.xml")) + R"() === true && g.nodeFirst("r", "i").attrText("n") === "\u4E2D",
               "loaded again");
        expect(g.Save()" + Quoted(Path("no/such/dir/x.xml")) + R"() === false, "a path that cannot be created");
        expect(g.Load()" + Quoted(Path("missing.xml")) + R"() === false && g.Load(1) === false && g.Save() === false,
               "Load and Save want a string that names a file");
    )");
    // FF FE is the byte order mark of little-endian UTF-16, so Save does not keep the UTF-8
    // encoding of the file that was loaded.
    EXPECT_EQ(plat::testing::ReadHostFile(Host("out.xml")).substr(0, 2), "\xFF\xFE");

    // A construction that fails ends the script without a line.
    for (const std::string& text :
         {std::string("new xmlFile(5);"), "new xmlFile(" + Quoted(Path("missing.xml")) + ");", std::string("new xmlNode();"),
          std::string("new xmlAttr();")}) {
        // Covers an argument that is not a string, a file that does not exist, and the two classes
        // a script cannot construct itself; it gets their objects from an xmlFile.
        EXPECT_EQ(Run(text), E_FAIL) << text;
        EXPECT_EQ(TakeLog(), "") << text;
    }

    // A failed parse answers false with the document's line.
    EXPECT_EQ(Run("expect(new xmlFile().Parse('<a></b>') === false, 'parse');"), S_OK);
    // Run is used here because Check would reject the log line, even though the script itself
    // succeeds.
    EXPECT_EQ(TakeLog(), "ERROR: XML Error 9: (line 0) Error reading end tag.\r\n");
}

TEST(XmlScriptAlone, AnOperatorMadeOnItsOwnPublishesTheClasses) {
    ComPtr<ICoScriptSystem> service;
    ASSERT_EQ(CreateScriptSystemService(service.ReleaseAndGetAddressOf()), S_OK);
    // The tags tell the three classes apart, so each name must be found with its own number.
    const struct {
        const char* name;
        INT tag;
    } classes[] = {{"xmlFile", 0}, {"xmlNode", 1}, {"xmlAttr", 2}};
    for (const auto& c : classes) {
        ComPtr<ICoScriptObject> found;
        ASSERT_EQ(service->FindObject(found.ReleaseAndGetAddressOf(), c.name), S_OK) << c.name;
        EXPECT_EQ(found->GetTag(), c.tag) << c.name;
    }
    CCoScript* script = nullptr;
    // Init takes the inner system, which is reached by casting the service to its concrete class.
    // The cast holds only as long as CreateScriptSystemService makes a CCoScriptSystemOperator.
    ASSERT_EQ(CCoScript::Init(static_cast<CCoScriptSystemOperator*>(service.Get())->Inner(), &script), S_OK);
    // There is no fixture to add the helper here, so kExpect is joined by hand.
    EXPECT_EQ(testing::ScriptFixture::Eval(script, std::string(kExpect) +
                                                      "var f = new xmlFile(); f.Parse('<a b=\"c\"/>');"
                                                      "expect(f.nodeFirst('a').attrText('b') === 'c', 'works');"),
              S_OK);
    // This raw pointer has no ComPtr to release it. It goes before the service, which is released
    // when the test's scope ends.
    script->Release();
}

}  // namespace
}  // namespace velmora::script
