// CCoXMLDoc: the framework's XML document, one TinyXML tree behind ICoXMLDoc, and the script
// classes "xmlFile", "xmlNode" and "xmlAttr" it publishes (its ICoScriptSink face).
//
// TinyXML holds 8-bit text: every name, value and text is kept in the tree as UTF-8 and crosses
// the interface as UTF-16. Texts handed out are per-document UTF-16 copies, made on first
// request and freed when their node or attribute changes or goes. Script objects of nodes and
// attributes carry only their handle; the document keeps the set of handles it has handed to
// scripts and checks every handle against it before use, so a handle whose node is gone answers
// undefined. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/xml.h"
#include "platform/com/object.h"

class TiXmlAttribute;
class TiXmlDocument;
class TiXmlElement;
class TiXmlNode;

namespace velmora::script {

// The deepest element nesting below `root` (a top-level element is 1) and the most attributes
// on one element, walked without recursion.
void MeasureXmlTree(const TiXmlNode* root, size_t* depth, size_t* attributes);

// Tags of the three script classes.
enum XmlClassTag : INT { kXmlFileTag = 0, kXmlNodeTag = 1, kXmlAttrTag = 2 };

class CCoXMLDoc final : public plat::com::Object<CCoXMLDoc, plat::com::Entry<ICoXMLDoc, IID_ICoXMLDoc>,
                                                 plat::com::Entry<ICoScriptSink, IID_ICoScriptSink>> {
public:
    static constexpr bool kAggregatable = true;

    CCoXMLDoc();
    ~CCoXMLDoc();

    // A new document, initialised with `scripts` (may be null), in *out with one reference;
    // null and the failure otherwise. The object factory hands documents out this way.
    static HRESULT Create(ICoScriptSystem* scripts, ICoXMLDoc** out);
    static HRESULT Create(ICoScriptSystem* scripts, CCoXMLDoc** out);

    // Makes the empty tree (E_OUTOFMEMORY without memory); a document made by the class map
    // has none yet and makes it on first use.
    HRESULT FinalConstruct();

    // Binds the document to the published services (log, file system, memory), which it looks
    // up each time it uses them, and keeps `scripts` (no reference: the script-system operator
    // holds its defining document). E_OUTOFMEMORY when the tree cannot be made.
    HRESULT Init(ICoScriptSystem* scripts);

    // Publishes "xmlFile", "xmlNode" and "xmlAttr" on the script service given to Init, with
    // this document as every member's self. S_OK; the failure of a class that cannot be
    // created (the classes after it are not defined); E_FAIL without a script service.
    HRESULT DefineScriptClasses();

    // Logs the last parse error as "XML Error ID: (line ROW) TEXT" and answers E_FAIL; S_OK
    // when the last parse succeeded (or none ran).
    HRESULT ReportParseError();

    ICoScriptSystem* Scripts() const { return scripts_; }
    ICoScriptObject* ClassOf(XmlClassTag tag) const;

    // The set of handles handed to scripts.
    bool Hand(const void* handle);
    bool Handed(const void* handle) const { return handed_.count(handle) != 0; }

    // The tree's own node, which every node operation also takes for the document.
    CoXMLNode* DocumentNode();

    // ICoXMLDoc
    HRESULT STDMETHODCALLTYPE AttrDelete(CoXMLNode* node, const WCHAR* name) override;
    CoXMLAttr* STDMETHODCALLTYPE AttrFind(CoXMLNode* node, const WCHAR* name) override;
    const WCHAR* STDMETHODCALLTYPE AttrText(CoXMLNode* node, const WCHAR* name) override;
    CoXMLAttr* STDMETHODCALLTYPE AttrFirst(CoXMLNode* node) override;
    CoXMLAttr* STDMETHODCALLTYPE AttrLast(CoXMLNode* node) override;
    const WCHAR* STDMETHODCALLTYPE AttrName(CoXMLAttr* attr) override;
    CoXMLAttr* STDMETHODCALLTYPE AttrNext(CoXMLAttr* attr) override;
    CoXMLAttr* STDMETHODCALLTYPE AttrPrev(CoXMLAttr* attr) override;
    const WCHAR* STDMETHODCALLTYPE AttrValue(CoXMLAttr* attr) override;
    HRESULT STDMETHODCALLTYPE NodeDelete(CoXMLNode* parent, CoXMLNode* child) override;
    CoXMLNode* STDMETHODCALLTYPE NodeFirst(CoXMLNode* parent, const WCHAR* name) override;
    CoXMLNode* STDMETHODCALLTYPE NodeInsert(CoXMLNode* parent, const WCHAR* name) override;
    CoXMLNode* STDMETHODCALLTYPE NodeLast(CoXMLNode* parent, const WCHAR* name) override;
    const WCHAR* STDMETHODCALLTYPE NodeName(CoXMLNode* node) override;
    CoXMLNode* STDMETHODCALLTYPE NodeNext(CoXMLNode* node, const WCHAR* name) override;
    CoXMLNode* STDMETHODCALLTYPE NodeParent(CoXMLNode* node) override;
    CoXMLNode* STDMETHODCALLTYPE NodePrev(CoXMLNode* node, const WCHAR* name) override;
    const WCHAR* STDMETHODCALLTYPE NodeText(CoXMLNode* node) override;
    HRESULT STDMETHODCALLTYPE AttrSetName(CoXMLAttr* attr, const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE AttrSetValue(CoXMLAttr* attr, const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE AttrSet(CoXMLNode* node, const WCHAR* name, const WCHAR* value) override;
    HRESULT STDMETHODCALLTYPE NodeSetName(CoXMLNode* node, const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE NodeSetText(CoXMLNode* node, const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE Clear() override;
    HRESULT STDMETHODCALLTYPE Load(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE Parse(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE Save(const WCHAR* path) override;

    // ICoScriptSink of the three classes (xml_script.cpp)
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler* handler) override;

    // The document's text as Save lays it out, as UTF-8 (TinyXML's printer on a memory stream).
    // False without memory.
    bool Print(std::string* out) const;

    // The bytes Save writes: FF FE and the printed text as UTF-16LE. False without memory or
    // for a text of 4 GB or more.
    bool FileBytes(std::vector<BYTE>* out) const;

    // The tree itself, for tests.
    const TiXmlDocument* Tree() const { return tree_.get(); }

private:
    enum class Field : uintptr_t { kValue = 0, kName = 1 };
    struct Key {
        const void* owner;
        Field field;
        bool operator==(const Key& other) const { return owner == other.owner && field == other.field; }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return std::hash<const void*>()(key.owner) ^ static_cast<size_t>(key.field);
        }
    };
    struct ParseError {
        bool set = false;
        int id = 0;
        int row = -1;
        std::string text;
    };

    enum class StepKind { kFirstChild, kLastChild, kNext, kPrev };
    CoXMLNode* Step(CoXMLNode* from, const WCHAR* name, StepKind kind);
    HRESULT AttrSetField(CoXMLAttr* attr, Field field, const WCHAR* text);
    bool EnsureTree();
    TiXmlNode* Own(CoXMLNode* node);  // null node: the tree; a node of another tree: null
    TiXmlElement* OwnElement(CoXMLNode* node);
    const WCHAR* Copy(const void* owner, Field field, const std::string& utf8);
    void Forget(const void* owner);
    void ForgetSubtree(TiXmlNode* node);
    HRESULT ParseUtf8(const std::string& utf8);
    HRESULT WriteFile(ICoFileSystem* fileSystem, const WCHAR* path);

    ICoScriptObject* attrClass_ = nullptr;
    ICoScriptObject* nodeClass_ = nullptr;
    ICoScriptObject* fileClass_ = nullptr;
    std::unique_ptr<TiXmlDocument> tree_;
    ICoScriptSystem* scripts_ = nullptr;
    bool bound_ = false;  // Init ran: the published services are used
    ParseError error_;
    std::unordered_map<Key, std::u16string, KeyHash> texts_;
    std::unordered_set<const void*> handed_;
};

}  // namespace velmora::script
