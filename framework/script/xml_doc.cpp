// CCoXMLDoc: the tree operations, parsing with its limits, loading, printing and saving.
#include "framework/script/xml_doc.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "framework/base/published.h"
#include "framework/base/text_file.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/report.h"
#include "platform/com/com_ptr.h"
#include "framework/script/xml_limits.h"
#include "platform/win32/codepage.h"
#include "platform/win32/file.h"
#include "platform/win32/wstr.h"

namespace velmora::script {
namespace {

// True when none of the 4 units at `p` is beyond ASCII.
bool AsciiUnits(const WCHAR* p) {
    // The mask keeps bits 7 to 15 of each unit: 'A' (0x0041) leaves 0, while U+00E9 leaves 0x0080
    // and fails the test. The copy through memcpy allows a `p` that is not 8-byte aligned, which
    // Utf8 passes when a run starts at an odd index.
    uint64_t units;
    std::memcpy(&units, p, 8);
    return (units & 0xFF80FF80FF80FF80ull) == 0;
}

// UTF-16 in, UTF-8 out: a lone surrogate becomes U+FFFD; null is the empty text. Runs of ASCII
// are narrowed here, 4 units at a time; each stretch of other units goes to the platform's
// conversion. A surrogate pair never spans an ASCII unit, so the stretches convert exactly as
// the whole text would.
std::string Utf8(const WCHAR* text) {
    std::string out;
    if (text == nullptr) return out;
    const std::u16string_view in(text);
    const size_t n = in.size();
    out.resize(n);  // room for all-ASCII text; grown when a stretch needs more
    size_t i = 0, w = 0;
    std::string piece;
    while (i < n) {
        // The bound keeps the 8-byte read inside the text; the up to 3 units left at the end, or
        // before a unit beyond ASCII, are narrowed one by one below.
        while (i + 4 <= n && AsciiUnits(text + i)) {
            for (int k = 0; k < 4; ++k) out[w + k] = static_cast<char>(text[i + k]);
            i += 4;
            w += 4;
        }
        while (i < n && text[i] < 0x80) out[w++] = static_cast<char>(text[i++]);
        if (i == n) break;
        size_t end = i + 1;
        while (end < n && text[end] >= 0x80) ++end;
        // When one stretch fails to convert, the pieces gathered so far are dropped and the whole
        // text goes through the conversion at once.
        if (!plat::Utf16ToMultiByteLossy(CP_UTF8, in.substr(i, end - i), "", piece)) {
            out.clear();
            plat::Utf16ToMultiByteLossy(CP_UTF8, in, "", out);
            return out;
        }
        // Keeps the rule the unchecked ASCII writes rely on: from `w` on, `out` has room for one
        // byte per unit still to come. For "aéb", n is 3; after 'a' the stretch is 2 bytes and one
        // unit remains, so 1 + 2 + 1 = 4 exceeds 3 and the text grows to 4.
        if (w + piece.size() + (n - end) > out.size()) out.resize(w + piece.size() + (n - end));
        std::memcpy(out.data() + w, piece.data(), piece.size());
        w += piece.size();
        i = end;
    }
    out.resize(w);
    return out;
}

// A handle is the TinyXML pointer itself under an opaque type, so no table maps one to the other
// and a handle is good only as long as its node or attribute lives. Null converts to null, which
// lets the walks return a failed search directly.
TiXmlNode* AsNode(CoXMLNode* node) { return reinterpret_cast<TiXmlNode*>(node); }
CoXMLNode* AsHandle(TiXmlNode* node) { return reinterpret_cast<CoXMLNode*>(node); }
TiXmlAttribute* AsAttr(CoXMLAttr* attr) { return reinterpret_cast<TiXmlAttribute*>(attr); }
CoXMLAttr* AsHandle(TiXmlAttribute* attr) { return reinterpret_cast<CoXMLAttr*>(attr); }

// Runs `body`; std::bad_alloc (TinyXML's strings, our copies) gives `failed` instead.
template <class R, class F>
R Guarded(R failed, F&& body) {
    // Only std::bad_alloc becomes `failed`; other exceptions pass through. What the body did
    // before the throw is not undone, so make the strings first and change the tree last.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return failed;
    }
}

// Steps from `node` to the next (or previous) sibling, or child from `parent`, whose value
// equals `name` exactly; every sibling or child without a name.
TiXmlNode* Sibling(TiXmlNode* node, const std::string* name, bool forward) {
    // `node` itself is not tested, so repeated calls with the same name move on from match to
    // match. It must not be null.
    for (TiXmlNode* next = forward ? node->NextSibling() : node->PreviousSibling(); next != nullptr;
         next = forward ? next->NextSibling() : next->PreviousSibling()) {
        if (name == nullptr || next->ValueStr() == *name) return next;
    }
    return nullptr;
}

// The end child is tested here because Sibling starts beyond the node it is given. From the first
// child the search runs forward, from the last one backward.
TiXmlNode* Child(TiXmlNode* parent, const std::string* name, bool first) {
    TiXmlNode* child = first ? parent->FirstChild() : parent->LastChild();
    if (child == nullptr || name == nullptr || child->ValueStr() == *name) return child;
    return Sibling(child, name, first);
}

TiXmlAttribute* FindAttribute(TiXmlElement* element, const std::string& name) {
    for (TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
        if (a->NameTStr() == name) return a;
    return nullptr;
}

// Element levels from the document down to `node` (a top-level element is 1).
size_t ElementDepth(const TiXmlNode* node) {
    // Climbs the parent links; the document is not an element and adds nothing. In <a><b/></a>, b
    // gives 2 and the document 0.
    size_t depth = 0;
    for (; node != nullptr; node = node->Parent())
        if (node->ToElement() != nullptr) ++depth;
    return depth;
}

}  // namespace

// Walks the tree with its own stack instead of recursion, so a deep tree costs heap and not call
// stack. *depth is the deepest element level and *attributes the largest count on a single
// element, not the sum: <a x="1" y="2"><b z="3"/></a> gives 2 and 2. `root` must not be null.
void MeasureXmlTree(const TiXmlNode* root, size_t* depth, size_t* attributes) {
    *depth = 0;
    *attributes = 0;
    std::vector<std::pair<const TiXmlNode*, size_t>> pending{{root, 0}};
    while (!pending.empty()) {
        auto [node, level] = pending.back();
        pending.pop_back();
        if (const TiXmlElement* element = node->ToElement()) {
            // Only elements raise the level, and their children are queued with the raised one; a
            // text or comment keeps the level of the element around it.
            ++level;
            size_t count = 0;
            for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) ++count;
            if (count > *attributes) *attributes = count;
        }
        if (level > *depth) *depth = level;
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.push_back({child, level});
    }
}

CCoXMLDoc::CCoXMLDoc() = default;

CCoXMLDoc::~CCoXMLDoc() {
    // The classes go first: their withdrawal finalizes the script objects still alive, through
    // this document's own sink.
    for (ICoScriptObject** cls : {&fileClass_, &nodeClass_, &attrClass_}) {
        if (*cls != nullptr) (*cls)->Release();
        *cls = nullptr;
    }
}

// *out is nulled first, so a failed call leaves null there. The reference that the failure path
// gives back with Release goes to the caller on success.
HRESULT CCoXMLDoc::Create(ICoScriptSystem* scripts, CCoXMLDoc** out) {
    *out = nullptr;
    CCoXMLDoc* doc = nullptr;
    HRESULT hr = plat::com::CreateObject(&doc);
    if (FAILED(hr)) return hr;
    hr = doc->Init(scripts);
    if (FAILED(hr)) {
        doc->Release();
        return hr;
    }
    *out = doc;
    return S_OK;
}

HRESULT CCoXMLDoc::Create(ICoScriptSystem* scripts, ICoXMLDoc** out) {
    if (out == nullptr) return E_POINTER;
    CCoXMLDoc* doc = nullptr;
    // `&doc` is a CCoXMLDoc**, which selects the overload above rather than this one. On failure
    // it leaves `doc` null, so *out may be set without looking at `hr`.
    const HRESULT hr = Create(scripts, &doc);
    *out = doc;
    return hr;
}

HRESULT CCoXMLDoc::FinalConstruct() { return EnsureTree() ? S_OK : E_OUTOFMEMORY; }

// Makes the tree on first need and does nothing once it exists. Methods that use the tree call
// this again, so a document whose tree could not be allocated gets another try.
bool CCoXMLDoc::EnsureTree() {
    if (tree_ == nullptr) tree_.reset(new (std::nothrow) TiXmlDocument());
    return tree_ != nullptr;
}

HRESULT CCoXMLDoc::Init(ICoScriptSystem* scripts) {
    if (!EnsureTree()) return E_OUTOFMEMORY;
    scripts_ = scripts;
    // Set only once a tree exists. Until then Load and Save answer E_FAIL, and parse errors are
    // returned but not logged.
    bound_ = true;
    return S_OK;
}

// The pointer is lent without adding a reference: the document keeps its own until the destructor.
// A tag outside the enumerated ones gives null.
ICoScriptObject* CCoXMLDoc::ClassOf(XmlClassTag tag) const {
    switch (tag) {
        case kXmlFileTag: return fileClass_;
        case kXmlNodeTag: return nodeClass_;
        case kXmlAttrTag: return attrClass_;
    }
    return nullptr;
}

// Records a handle as given out; Forget takes it back when its node or attribute goes. False means
// that there was no memory to record it.
bool CCoXMLDoc::Hand(const void* handle) {
    return Guarded(false, [&] {
        handed_.insert(handle);
        return true;
    });
}

CoXMLNode* CCoXMLDoc::DocumentNode() { return EnsureTree() ? AsHandle(static_cast<TiXmlNode*>(tree_.get())) : nullptr; }

// Turns a node handle into a node of this tree: null stands for the document, and a node whose
// root is another document, or that has none, is refused with null. The handle is dereferenced to
// find its root, so it must still point to a living node.
TiXmlNode* CCoXMLDoc::Own(CoXMLNode* node) {
    if (!EnsureTree()) return nullptr;
    if (node == nullptr) return tree_.get();
    TiXmlNode* own = AsNode(node);
    return own->GetDocument() == tree_.get() ? own : nullptr;
}

// Null for a null handle, a foreign node, and nodes that are not elements, such as the document,
// texts and comments.
TiXmlElement* CCoXMLDoc::OwnElement(CoXMLNode* node) {
    if (node == nullptr) return nullptr;
    TiXmlNode* own = Own(node);
    return own != nullptr ? own->ToElement() : nullptr;
}

// Returns the UTF-16 form of a name or value, converted on first request and kept in texts_ under
// its owner and field. A kept text is returned without comparing it to `utf8`, so whoever changes
// the field must erase its key. The returned pointer belongs to that entry and ends with it.
const WCHAR* CCoXMLDoc::Copy(const void* owner, Field field, const std::string& utf8) {
    return Guarded<const WCHAR*>(nullptr, [&]() -> const WCHAR* {
        auto [it, made] = texts_.try_emplace(Key{owner, field});
        if (made && !plat::MultiByteToUtf16Lossy(CP_UTF8, utf8, it->second)) {
            // Removes the entry made just above, so a later call converts again instead of finding
            // an empty text.
            texts_.erase(it);
            return nullptr;
        }
        return it->second.c_str();
    });
}

// Must run before the owner is deleted or its address reused: keys are plain addresses, and a new
// node at the same place would otherwise inherit the old texts. Nodes keep only a kValue text;
// erasing the missing kName key does nothing.
void CCoXMLDoc::Forget(const void* owner) {
    texts_.erase(Key{owner, Field::kValue});
    texts_.erase(Key{owner, Field::kName});
    handed_.erase(owner);
}

// Without recursion: a subtree may be 1000 levels deep.
void CCoXMLDoc::ForgetSubtree(TiXmlNode* node) {
    // With no text copied and no handle given out there is nothing to forget, and the walk is
    // spared.
    if (texts_.empty() && handed_.empty()) return;
    std::vector<TiXmlNode*> pending;
    try {
        pending.push_back(node);
        while (!pending.empty()) {
            TiXmlNode* current = pending.back();
            pending.pop_back();
            Forget(current);
            if (TiXmlElement* element = current->ToElement()) {
                // Attributes have keys of their own and are deleted with their element, so they
                // are forgotten with it.
                for (TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) Forget(a);
            }
            for (TiXmlNode* child = current->FirstChild(); child != nullptr; child = child->NextSibling())
                pending.push_back(child);
        }
    } catch (const std::bad_alloc&) {
        // No memory for the walk: forget everything rather than keep a handle of a deleted node.
        texts_.clear();
        handed_.clear();
    }
}

// --- Attributes ---------------------------------------------------------------------------------

HRESULT CCoXMLDoc::AttrDelete(CoXMLNode* node, const WCHAR* name) {
    TiXmlElement* element = OwnElement(node);
    if (element == nullptr) return E_FAIL;
    // A null name, like a name the element does not have, is no error: there is nothing to delete.
    if (name == nullptr) return S_OK;
    return Guarded(E_OUTOFMEMORY, [&] {
        if (TiXmlAttribute* attr = FindAttribute(element, Utf8(name))) {
            // Before the removal, which deletes the attribute and leaves `attr` dangling.
            Forget(attr);
            element->RemoveAttribute(attr->Name());
        }
        return S_OK;
    });
}

// Null also when memory runs out, so a caller cannot tell that from a missing attribute.
CoXMLAttr* CCoXMLDoc::AttrFind(CoXMLNode* node, const WCHAR* name) {
    TiXmlElement* element = OwnElement(node);
    if (element == nullptr || name == nullptr) return nullptr;
    return Guarded<CoXMLAttr*>(nullptr, [&] { return AsHandle(FindAttribute(element, Utf8(name))); });
}

// A failed search gives null, which AttrValue passes on as null.
const WCHAR* CCoXMLDoc::AttrText(CoXMLNode* node, const WCHAR* name) { return AttrValue(AttrFind(node, name)); }

CoXMLAttr* CCoXMLDoc::AttrFirst(CoXMLNode* node) {
    TiXmlElement* element = OwnElement(node);
    return element != nullptr ? AsHandle(element->FirstAttribute()) : nullptr;
}

CoXMLAttr* CCoXMLDoc::AttrLast(CoXMLNode* node) {
    TiXmlElement* element = OwnElement(node);
    return element != nullptr ? AsHandle(element->LastAttribute()) : nullptr;
}

// Attribute handles are not checked against this tree as node handles are in Own; only null is
// filtered, so the handle must belong to a living attribute.
const WCHAR* CCoXMLDoc::AttrName(CoXMLAttr* attr) {
    return attr != nullptr ? Copy(attr, Field::kName, AsAttr(attr)->NameTStr()) : nullptr;
}

CoXMLAttr* CCoXMLDoc::AttrNext(CoXMLAttr* attr) { return attr != nullptr ? AsHandle(AsAttr(attr)->Next()) : nullptr; }

CoXMLAttr* CCoXMLDoc::AttrPrev(CoXMLAttr* attr) {
    return attr != nullptr ? AsHandle(AsAttr(attr)->Previous()) : nullptr;
}

const WCHAR* CCoXMLDoc::AttrValue(CoXMLAttr* attr) {
    return attr != nullptr ? Copy(attr, Field::kValue, AsAttr(attr)->ValueStr()) : nullptr;
}

HRESULT CCoXMLDoc::AttrSetName(CoXMLAttr* attr, const WCHAR* text) { return AttrSetField(attr, Field::kName, text); }

HRESULT CCoXMLDoc::AttrSetValue(CoXMLAttr* attr, const WCHAR* text) { return AttrSetField(attr, Field::kValue, text); }

// Shared by the two setters; a null text sets the empty string.
HRESULT CCoXMLDoc::AttrSetField(CoXMLAttr* attr, Field field, const WCHAR* text) {
    if (attr == nullptr) return E_FAIL;
    return Guarded(E_OUTOFMEMORY, [&] {
        if (field == Field::kName) {
            AsAttr(attr)->SetName(Utf8(text));
        } else {
            AsAttr(attr)->SetValue(Utf8(text));
        }
        // Makes the next read convert the new text. A pointer earlier returned for this field ends
        // here, while the one for the other field stays good.
        texts_.erase(Key{attr, field});
        return S_OK;
    });
}

HRESULT CCoXMLDoc::AttrSet(CoXMLNode* node, const WCHAR* name, const WCHAR* value) {
    TiXmlElement* element = OwnElement(node);
    // Unlike AttrDelete, a node that is not an element of this tree is passed over with S_OK, and
    // nothing is set.
    if (element == nullptr || name == nullptr) return S_OK;
    return Guarded(E_OUTOFMEMORY, [&] {
        const std::string key = Utf8(name);
        if (TiXmlAttribute* attr = FindAttribute(element, key)) {
            attr->SetValue(Utf8(value));
            texts_.erase(Key{attr, Field::kValue});
            return S_OK;
        }
        // The limit is checked only when an attribute is added; replacing a value has already
        // returned above, so it works on a full element too.
        size_t count = 0;
        for (TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) ++count;
        if (count >= kXmlMaxAttributes) return E_FAIL;  // the document would not load again
        element->SetAttribute(key, Utf8(value));
        return S_OK;
    });
}

// --- Nodes --------------------------------------------------------------------------------------

HRESULT CCoXMLDoc::NodeDelete(CoXMLNode* parent, CoXMLNode* child) {
    TiXmlNode* owner = Own(parent);
    // A null parent means the document, so top-level nodes can be deleted with it; a null child is
    // refused.
    if (owner == nullptr || child == nullptr) return E_FAIL;
    TiXmlNode* victim = AsNode(child);
    // TinyXML aborts the process on a node that is not a child.
    if (victim->Parent() != owner) return E_FAIL;
    // Has to come before RemoveChild, as the walk reads the nodes that the removal deletes.
    ForgetSubtree(victim);
    return owner->RemoveChild(victim) ? S_OK : E_FAIL;
}

// The four walks: to the first or last child of `from` (null: the document), or to the next or
// previous sibling (null for null), with the value `name` when one is given.
CoXMLNode* CCoXMLDoc::Step(CoXMLNode* from, const WCHAR* name, StepKind kind) {
    const bool child = kind == StepKind::kFirstChild || kind == StepKind::kLastChild;
    // Own would turn null into the document, which is right for the child walks but not for a
    // sibling walk.
    if (from == nullptr && !child) return nullptr;
    TiXmlNode* own = Own(from);
    if (own == nullptr) return nullptr;
    return Guarded<CoXMLNode*>(nullptr, [&] {
        const std::string key = Utf8(name);
        // `key` is empty both for a null and for an empty name; the pointer keeps them apart, null
        // matching any node and "" only nodes with an empty value.
        const std::string* wanted = name != nullptr ? &key : nullptr;
        switch (kind) {
            case StepKind::kFirstChild: return AsHandle(Child(own, wanted, true));
            case StepKind::kLastChild: return AsHandle(Child(own, wanted, false));
            case StepKind::kNext: return AsHandle(Sibling(own, wanted, true));
            case StepKind::kPrev: return AsHandle(Sibling(own, wanted, false));
        }
        return static_cast<CoXMLNode*>(nullptr);
    });
}

CoXMLNode* CCoXMLDoc::NodeFirst(CoXMLNode* parent, const WCHAR* name) {
    return Step(parent, name, StepKind::kFirstChild);
}

CoXMLNode* CCoXMLDoc::NodeLast(CoXMLNode* parent, const WCHAR* name) {
    return Step(parent, name, StepKind::kLastChild);
}

CoXMLNode* CCoXMLDoc::NodeNext(CoXMLNode* node, const WCHAR* name) {
    return Step(node, name, StepKind::kNext);
}

CoXMLNode* CCoXMLDoc::NodePrev(CoXMLNode* node, const WCHAR* name) {
    return Step(node, name, StepKind::kPrev);
}

CoXMLNode* CCoXMLDoc::NodeInsert(CoXMLNode* parent, const WCHAR* name) {
    TiXmlNode* owner = Own(parent);
    if (owner == nullptr || name == nullptr) return nullptr;
    // Only elements and the document print their children, and a tree deeper than the parser
    // accepts would never load again.
    if (owner != tree_.get() && owner->ToElement() == nullptr) return nullptr;
    // The new element would be one level below `owner`, so an owner at kXmlMaxDepth is refused,
    // while one a level higher may still take a child.
    if (ElementDepth(owner) >= kXmlMaxDepth) return nullptr;
    return Guarded<CoXMLNode*>(nullptr, [&] {
        auto element = std::make_unique<TiXmlElement>(Utf8(name));
        // The tree owns the element from here on. The allocations are done by then, so running out
        // of memory leaves the tree unchanged.
        return AsHandle(owner->LinkEndChild(element.release()));
    });
}

const WCHAR* CCoXMLDoc::NodeName(CoXMLNode* node) {
    if (node == nullptr) return nullptr;
    TiXmlNode* own = Own(node);
    // TinyXML keeps an element's tag name as the node's value, hence kValue; NodeSetName erases
    // the same key.
    return own != nullptr ? Copy(own, Field::kValue, own->ValueStr()) : nullptr;
}

CoXMLNode* CCoXMLDoc::NodeParent(CoXMLNode* node) {
    if (node == nullptr) return nullptr;
    TiXmlNode* own = Own(node);
    // A top-level node gives the document's handle, and the document itself gives null.
    return own != nullptr ? AsHandle(own->Parent()) : nullptr;
}

const WCHAR* CCoXMLDoc::NodeText(CoXMLNode* node) {
    TiXmlElement* element = OwnElement(node);
    TiXmlNode* first = element != nullptr ? element->FirstChild() : nullptr;
    // Only the first child counts: <a>x<b/></a> gives "x", but <a><b/>x</a> gives null, as does an
    // element without children.
    if (first == nullptr || first->ToText() == nullptr) return nullptr;
    return Copy(first, Field::kValue, first->ValueStr());
}

HRESULT CCoXMLDoc::NodeSetName(CoXMLNode* node, const WCHAR* text) {
    if (node == nullptr) return S_OK;
    TiXmlNode* own = Own(node);
    // A null or foreign node is passed over with S_OK, where NodeSetText answers E_FAIL.
    if (own == nullptr) return S_OK;
    return Guarded(E_OUTOFMEMORY, [&] {
        own->SetValue(Utf8(text));
        texts_.erase(Key{own, Field::kValue});
        return S_OK;
    });
}

HRESULT CCoXMLDoc::NodeSetText(CoXMLNode* node, const WCHAR* text) {
    TiXmlElement* element = OwnElement(node);
    if (element == nullptr) return E_FAIL;
    return Guarded(E_OUTOFMEMORY, [&] {
        if (TiXmlNode* first = element->FirstChild()) {
            first->SetValue(Utf8(text));
            texts_.erase(Key{first, Field::kValue});
        } else {
            auto child = std::make_unique<TiXmlText>(Utf8(text));
            element->LinkEndChild(child.release());
        }
        return S_OK;
    });
}

HRESULT CCoXMLDoc::Clear() {
    if (!EnsureTree()) return E_OUTOFMEMORY;
    // The copies and handles are keyed by node addresses, which end when the tree is cleared, so
    // both go first.
    texts_.clear();
    handed_.clear();
    tree_->Clear();  // the error state stays
    return S_OK;
}

// --- Parsing ------------------------------------------------------------------------------------

HRESULT CCoXMLDoc::Parse(const WCHAR* text) {
    if (!EnsureTree()) return E_OUTOFMEMORY;
    return Guarded(E_OUTOFMEMORY, [&] {
        // From the first '<'; without one the text is empty.
        const WCHAR* start = text;
        while (start != nullptr && *start != 0 && *start != u'<') ++start;
        // Dropping what precedes the first '<' also drops a leading byte order mark. Rows in error
        // reports therefore count from that '<': blank lines before it are not included.
        return ParseUtf8(start != nullptr && *start != 0 ? Utf8(start) : std::string());
    });
}

// The limits are checked on the raw text before TinyXML sees it, so a refused text leaves the tree
// as it was. An accepted one is added after the nodes already there; call Clear first for a fresh
// document.
HRESULT CCoXMLDoc::ParseUtf8(const std::string& utf8) {
    const XmlScan scan = ScanXmlLimits(utf8);
    if (scan.refused) {
        error_ = ParseError{true, TiXmlBase::TIXML_ERROR, scan.row, scan.reason};
        return ReportParseError();
    }
    // Always UTF-8: the legacy reading would turn "&#x4E2D;" into one byte, and an unknown
    // encoding switches to it on a declaration that names another encoding.
    tree_->Parse(utf8.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (tree_->Error()) {
        // 2.6.2 has no out-of-memory id, so its ids from 3 up are one below ours; its rows count
        // from 1, 0 meaning unknown.
        const int id = tree_->ErrorId();
        // TinyXML's id 3 at row 1 is kept as id 4, row 0; id 2 stays 2, and an unknown row becomes
        // -1.
        error_ = ParseError{true, id >= 3 ? id + 1 : id, tree_->ErrorRow() - 1, tree_->ErrorDesc()};
    } else {
        // A successful parse drops the error of an earlier one, which Save would otherwise report
        // again.
        error_ = ParseError{};
    }
    return ReportParseError();
}

// Turns the kept error into the result: S_OK without one, else E_FAIL. The log line is an extra,
// and an unbound document or an absent log does not change the answer.
HRESULT CCoXMLDoc::ReportParseError() {
    if (!error_.set) return S_OK;
    plat::com::ComPtr<ICoReport> log;
    if (bound_) log = HoldPublished(&PublishedServices::log);
    if (log) {
        // Running out of memory here loses only the log line; E_FAIL is still returned.
        Guarded(0, [&] {
            const std::string line = "XML Error " + std::to_string(error_.id) + ": (line " + std::to_string(error_.row) +
                                     ") " + error_.text;
            std::u16string wide;
            plat::MultiByteToUtf16Lossy(CP_UTF8, line, wide);
            log->LogError(wide.c_str());
            return 0;
        });
    }
    return E_FAIL;
}

HRESULT CCoXMLDoc::Load(const WCHAR* path) {
    if (!bound_) return E_FAIL;
    plat::com::ComPtr<ICoFileSystem> fileSystem = HoldPublished(&PublishedServices::fileSystem);
    plat::com::ComPtr<ICoMemory> memory = HoldPublished(&PublishedServices::memory);
    if (!fileSystem || !memory) return E_FAIL;
    plat::com::ComPtr<ICoFile> file;
    HRESULT hr = LoadTextFile(fileSystem.Get(), memory.Get(), path, file.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    ULONGLONG size = 0;
    if (FAILED(file->GetSize(&size))) return E_FAIL;
    // Less than one UTF-16 unit: nothing is parsed, and the tree and the kept error stay as they
    // are.
    if (size < 2) return S_OK;
    const BYTE* data = file->LoadData(0, 0xFFFFFFFF);
    if (data == nullptr) return E_FAIL;
    // The memory file ends in a 0 character; its buffer may not be 2-byte aligned.
    if (reinterpret_cast<uintptr_t>(data) % alignof(WCHAR) == 0) {
        // Parsed in place, so the data has to stay loaded until Parse returns.
        hr = Parse(reinterpret_cast<const WCHAR*>(data));
    } else {
        hr = Guarded(E_OUTOFMEMORY, [&] {
            // Whole units only: 7 bytes give 3 units, and the string supplies its own terminator.
            std::u16string text(static_cast<size_t>(size / 2), u'\0');
            std::memcpy(text.data(), data, text.size() * 2);
            return Parse(text.c_str());
        });
    }
    // Reached from both branches, out of memory included, since Guarded turns that into a result.
    // Parse works on its own UTF-8 copy, so nothing refers to the data any more.
    file->UnloadData();
    return hr;
}

// --- Printing and saving ------------------------------------------------------------------------

bool CCoXMLDoc::Print(std::string* out) const {
    out->clear();
    // A document without a tree prints as empty text, which counts as success.
    if (tree_ == nullptr) return true;
    char* buffer = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&buffer, &length);
    if (stream == nullptr) return false;
    // TinyXML's printer on a stream: its string printer lays mixed content out differently.
    tree_->Print(stream, 0);
    const bool ok = std::fflush(stream) == 0 && !std::ferror(stream);
    // `buffer` and `length` are read only after the stream is closed, when they have their final
    // values. The buffer outlives the stream and is ours to free.
    std::fclose(stream);
    bool done = false;
    if (ok) {
        // Guarded so that a failed copy still reaches the free below.
        done = Guarded(false, [&] {
            out->assign(buffer, length);
            return true;
        });
    }
    std::free(buffer);
    return done;
}

HRESULT CCoXMLDoc::Save(const WCHAR* path) {
    if (!bound_) return E_FAIL;
    plat::com::ComPtr<ICoFileSystem> fileSystem = HoldPublished(&PublishedServices::fileSystem);
    if (!fileSystem) return E_FAIL;
    const HRESULT written = WriteFile(fileSystem.Get(), path);
    if (FAILED(written)) return written;
    // The file is written even if the last parse failed; that error is then logged again and makes
    // the result E_FAIL. Clear does not remove it, but a successful parse does.
    return ReportParseError();
}

// The mark and the whole text in one write: a file of a compact archive keeps only its last one.
HRESULT CCoXMLDoc::WriteFile(ICoFileSystem* fileSystem, const WCHAR* path) {
    plat::com::ComPtr<ICoFile> file;
    if (FAILED(fileSystem->OpenFile(file.ReleaseAndGetAddressOf(), path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS)) ||
        !file) {
        return E_FAIL;
    }
    std::vector<BYTE> bytes;
    if (!FileBytes(&bytes)) return E_FAIL;
    DWORD done = 0;
    // The cast loses nothing, because FileBytes refuses sizes beyond 32 bits.
    const HRESULT hr = file->Write(bytes.data(), static_cast<DWORD>(bytes.size()), &done);
    // A short write counts as a failure even when the call itself succeeds.
    return SUCCEEDED(hr) && done == bytes.size() ? S_OK : E_FAIL;
}

bool CCoXMLDoc::FileBytes(std::vector<BYTE>* out) const {
    return Guarded(false, [&] {
        out->clear();
        std::string utf8;
        if (!Print(&utf8)) return false;
        std::u16string wide;
        plat::MultiByteToUtf16Lossy(CP_UTF8, utf8, wide);
        // Two bytes for the mark and two for each unit: "<a/>" takes 2 + 4 * 2 = 10.
        const size_t total = 2 + wide.size() * 2;
        if (total > 0xFFFFFFFFu) return false;
        out->resize(total);
        BYTE* bytes = out->data();
        bytes[0] = 0xFF;  // the mark, then each unit low byte first
        bytes[1] = 0xFE;
        for (size_t i = 0; i < wide.size(); ++i) {
            // Written byte by byte, so the file's order does not depend on the machine's: U+4E2D
            // becomes 2D 4E.
            bytes[2 + 2 * i] = static_cast<BYTE>(wide[i] & 0xFF);
            bytes[3 + 2 * i] = static_cast<BYTE>(wide[i] >> 8);
        }
        return true;
    });
}

}  // namespace velmora::script
