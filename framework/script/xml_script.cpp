// The script classes of XML documents: "xmlFile" (a document of its own), "xmlNode" and
// "xmlAttr" (handles into one), their members, the path walks and the sink hooks.
//
// Every member runs with the defining document as self, which holds the classes. The object's
// record names its document (instance) and, for nodes and attributes, its handle (item). Node
// and attribute objects are owned and hold one reference on their document; their handle is
// checked against the document's set of handed-out handles before every use, so an object
// whose node or attribute has gone answers undefined and its writes do nothing.
#include <span>

#include "platform/com/com_ptr.h"

#include "framework/script/xml_doc.h"

namespace velmora::script {
namespace {

using plat::com::ComPtr;

// The document of the object a member runs on; null for a class's own prototype.
CCoXMLDoc* DocumentOf(ICoScriptHandler* handler) {
    const DWORD_PTR instance = handler->GetInstance();
    return instance != 0 ? static_cast<CCoXMLDoc*>(reinterpret_cast<ICoXMLDoc*>(instance)) : nullptr;
}

// What a member of "xmlNode" or "xmlAttr" runs on: its document and its live handle.
struct Target {
    CCoXMLDoc* doc = nullptr;
    void* handle = nullptr;
    explicit operator bool() const { return doc != nullptr; }
};

Target HandleOf(ICoScriptHandler* handler) {
    CCoXMLDoc* doc = DocumentOf(handler);
    void* handle = reinterpret_cast<void*>(handler->GetItem());
    if (doc == nullptr || handle == nullptr || !doc->Handed(handle)) return {};
    return {doc, handle};
}

CCoXMLDoc* Defining(void* self) { return static_cast<CCoXMLDoc*>(self); }


// A new object of class `tag` for `handle` of `doc`, made natively through the running script:
// owned, with one reference on the document that its finalization drops. Undefined when it
// cannot be made (or for a null handle).
CoJSValue MakeObject(ICoScriptHandler* handler, CCoXMLDoc* defining, CCoXMLDoc* doc, XmlClassTag tag,
                     void* handle) {
    ICoScriptObject* cls = defining->ClassOf(tag);
    if (handle == nullptr || cls == nullptr || !doc->Hand(handle)) return handler->VoidValue();
    ComPtr<ICoScript> script;
    if (FAILED(handler->GetScript(script.ReleaseAndGetAddressOf())) || !script) return handler->VoidValue();
    ICoXMLDoc* face = doc;
    face->AddRef();
    CoJSObject* object =
        script->CreateObject(cls, reinterpret_cast<DWORD_PTR>(face), reinterpret_cast<DWORD_PTR>(handle), true);
    if (object == nullptr) {
        face->Release();
        return handler->VoidValue();
    }
    return handler->ObjectValue(object);
}

CoJSValue NodeObject(ICoScriptHandler* handler, void* self, CCoXMLDoc* doc, CoXMLNode* node) {
    return MakeObject(handler, Defining(self), doc, kXmlNodeTag, node);
}

CoJSValue AttrObject(ICoScriptHandler* handler, void* self, CCoXMLDoc* doc, CoXMLAttr* attr) {
    return MakeObject(handler, Defining(self), doc, kXmlAttrTag, attr);
}

// The string argument `index`, or null when it is missing or no string.
const WCHAR* StringArg(ICoScriptHandler* handler, UINT index) {
    const WCHAR* text = nullptr;
    return handler->GetArgUCString(index, &text) ? text : nullptr;
}

// Where a walk of "xmlFile" or "xmlNode" starts: the document (null) or the object's node.
struct Start {
    CCoXMLDoc* doc = nullptr;
    CoXMLNode* node = nullptr;
};

template <bool kNode>
bool StartOf(ICoScriptHandler* handler, Start* start) {
    if constexpr (kNode) {
        const Target target = HandleOf(handler);
        *start = Start{target.doc, static_cast<CoXMLNode*>(target.handle)};
        return static_cast<bool>(target);
    } else {
        *start = Start{DocumentOf(handler), nullptr};
        return start->doc != nullptr;
    }
}

// Steps from `node` through arguments [0, count) with `step` (first or last child, next or
// previous sibling); false when an argument is no string or a step finds nothing.
template <class Step>
bool Walk(ICoScriptHandler* handler, UINT count, CoXMLNode** node, Step step) {
    for (UINT i = 0; i < count; ++i) {
        const WCHAR* name = StringArg(handler, i);
        if (name == nullptr) return false;
        *node = step(*node, name);
        if (*node == nullptr) return false;
    }
    return true;
}

enum class Direction { kFirst, kLast, kNext, kPrev };

// nodeFirst / nodeLast (from the document for "xmlFile", from the node for "xmlNode"), nodeNext /
// nodePrev (from the node, through its siblings): each argument one step; without arguments one
// step without a name.
template <bool kNode, Direction kDirection>
CoJSValue STDMETHODCALLTYPE WalkMember(void* self, ICoScriptHandler* handler) {
    Start start;
    if (!StartOf<kNode>(handler, &start)) return handler->VoidValue();
    CCoXMLDoc* doc = start.doc;
    auto step = [doc](CoXMLNode* from, const WCHAR* name) {
        switch (kDirection) {
            case Direction::kFirst: return doc->NodeFirst(from, name);
            case Direction::kLast: return doc->NodeLast(from, name);
            case Direction::kNext: return doc->NodeNext(from, name);
            case Direction::kPrev: return doc->NodePrev(from, name);
        }
        return static_cast<CoXMLNode*>(nullptr);
    };
    CoXMLNode* node = start.node;
    const UINT count = handler->GetArgCount();
    if (count == 0) {
        node = step(node, nullptr);
    } else if (!Walk(handler, count, &node, step)) {
        return handler->VoidValue();
    }
    return NodeObject(handler, self, doc, node);
}

// The walk through all arguments but the last, by first children; false as Walk.
bool WalkToParent(ICoScriptHandler* handler, CCoXMLDoc* doc, UINT count, CoXMLNode** node) {
    return Walk(handler, count - 1, node, [doc](CoXMLNode* from, const WCHAR* name) { return doc->NodeFirst(from, name); });
}

template <bool kNode>
CoJSValue STDMETHODCALLTYPE NodeInsertMember(void* self, ICoScriptHandler* handler) {
    Start start;
    const UINT count = handler->GetArgCount();
    if (count == 0 || !StartOf<kNode>(handler, &start)) return handler->VoidValue();
    CoXMLNode* node = start.node;
    if (!WalkToParent(handler, start.doc, count, &node)) return handler->VoidValue();
    const WCHAR* name = StringArg(handler, count - 1);
    if (name == nullptr) return handler->VoidValue();
    return NodeObject(handler, self, start.doc, start.doc->NodeInsert(node, name));
}

template <bool kNode>
CoJSValue STDMETHODCALLTYPE NodeDeleteMember(void*, ICoScriptHandler* handler) {
    Start start;
    if (!StartOf<kNode>(handler, &start)) return handler->VoidValue();
    const UINT count = handler->GetArgCount();
    if (count == 0) return handler->BoolValue(false);
    CoXMLNode* node = start.node;
    if (!WalkToParent(handler, start.doc, count, &node)) return handler->VoidValue();
    const WCHAR* name = StringArg(handler, count - 1);
    if (name == nullptr) return handler->VoidValue();
    CoXMLNode* child = start.doc->NodeFirst(node, name);
    return handler->BoolValue(child != nullptr && SUCCEEDED(start.doc->NodeDelete(node, child)));
}

// --- "xmlFile" ------------------------------------------------------------------------------------

template <HRESULT (STDMETHODCALLTYPE ICoXMLDoc::*operation)(const WCHAR*)>
CoJSValue STDMETHODCALLTYPE FileTextMember(void*, ICoScriptHandler* handler) {
    CCoXMLDoc* doc = DocumentOf(handler);
    const WCHAR* text = StringArg(handler, 0);
    if (doc == nullptr || text == nullptr) return handler->BoolValue(false);
    return handler->BoolValue(SUCCEEDED((static_cast<ICoXMLDoc*>(doc)->*operation)(text)));
}

CoJSValue STDMETHODCALLTYPE FileClear(void*, ICoScriptHandler* handler) {
    CCoXMLDoc* doc = DocumentOf(handler);
    if (doc == nullptr) return handler->BoolValue(false);
    doc->Clear();
    return handler->BoolValue(true);
}

// --- "xmlNode" ------------------------------------------------------------------------------------

// The node member's target, given exactly `count` string arguments (in *names).
bool NodeCall(ICoScriptHandler* handler, UINT count, Target* target, const WCHAR** names) {
    if (handler->GetArgCount() != count) return false;
    for (UINT i = 0; i < count; ++i) {
        names[i] = StringArg(handler, i);
        if (names[i] == nullptr) return false;
    }
    *target = HandleOf(handler);
    return static_cast<bool>(*target);
}

CoXMLNode* NodeOf(const Target& target) { return static_cast<CoXMLNode*>(target.handle); }

CoJSValue STDMETHODCALLTYPE AttrSetMember(void*, ICoScriptHandler* handler) {
    Target target;
    const WCHAR* names[2] = {};
    if (!NodeCall(handler, 2, &target, names)) return handler->VoidValue();
    // Only the attribute limit refuses; that is no success.
    return handler->BoolValue(SUCCEEDED(target.doc->AttrSet(NodeOf(target), names[0], names[1])));
}

CoJSValue STDMETHODCALLTYPE AttrDeleteMember(void*, ICoScriptHandler* handler) {
    Target target;
    const WCHAR* name = nullptr;
    if (!NodeCall(handler, 1, &target, &name)) return handler->VoidValue();
    return handler->BoolValue(SUCCEEDED(target.doc->AttrDelete(NodeOf(target), name)));
}

CoJSValue STDMETHODCALLTYPE AttrFindMember(void* self, ICoScriptHandler* handler) {
    Target target;
    const WCHAR* name = nullptr;
    if (!NodeCall(handler, 1, &target, &name)) return handler->VoidValue();
    return AttrObject(handler, self, target.doc, target.doc->AttrFind(NodeOf(target), name));
}

CoJSValue STDMETHODCALLTYPE AttrTextMember(void*, ICoScriptHandler* handler) {
    Target target;
    const WCHAR* name = nullptr;
    if (!NodeCall(handler, 1, &target, &name)) return handler->VoidValue();
    const WCHAR* value = target.doc->AttrText(NodeOf(target), name);
    return handler->NewUCString(value != nullptr ? value : u"");
}

// attrFirst and attrLast of "xmlNode" (H = CoXMLNode), attrNext and attrPrev of "xmlAttr"
// (H = CoXMLAttr): no arguments, an attribute object or undefined.
template <class H, CoXMLAttr* (STDMETHODCALLTYPE ICoXMLDoc::*step)(H*)>
CoJSValue STDMETHODCALLTYPE AttrStepMember(void* self, ICoScriptHandler* handler) {
    Target target;
    if (!NodeCall(handler, 0, &target, nullptr)) return handler->VoidValue();
    ICoXMLDoc* doc = target.doc;
    return AttrObject(handler, self, target.doc, (doc->*step)(static_cast<H*>(target.handle)));
}

// The properties of nodes (H = CoXMLNode) and attributes (H = CoXMLAttr): a read gives the
// text ("" when none), a write of a string sets it and other values are ignored. A write answers
// undefined (the assignment yields its right-hand side).
template <class H, const WCHAR* (STDMETHODCALLTYPE ICoXMLDoc::*read)(H*),
          HRESULT (STDMETHODCALLTYPE ICoXMLDoc::*write)(H*, const WCHAR*)>
CoJSValue STDMETHODCALLTYPE Property(void*, ICoScriptHandler* handler) {
    const Target target = HandleOf(handler);
    if (!target) return handler->VoidValue();
    ICoXMLDoc* doc = target.doc;
    H* handle = static_cast<H*>(target.handle);
    if (handler->IsGetter()) {
        const WCHAR* text = (doc->*read)(handle);
        return handler->NewUCString(text != nullptr ? text : u"");
    }
    if (const WCHAR* text = StringArg(handler, 0)) (doc->*write)(handle, text);
    return handler->VoidValue();
}

struct Member {
    const char* name;
    CoScriptCallback callback;
};

constexpr Member kFileMethods[] = {
    {"Parse", FileTextMember<&ICoXMLDoc::Parse>},
    {"Clear", FileClear},
    {"Load", FileTextMember<&ICoXMLDoc::Load>},
    {"Save", FileTextMember<&ICoXMLDoc::Save>},
    {"nodeDelete", NodeDeleteMember<false>},
    {"nodeInsert", NodeInsertMember<false>},
    {"nodeFirst", WalkMember<false, Direction::kFirst>},
    {"nodeLast", WalkMember<false, Direction::kLast>},
};

constexpr Member kNodeMethods[] = {
    {"nodeDelete", NodeDeleteMember<true>},
    {"nodeInsert", NodeInsertMember<true>},
    {"nodeFirst", WalkMember<true, Direction::kFirst>},
    {"nodeLast", WalkMember<true, Direction::kLast>},
    {"nodeNext", WalkMember<true, Direction::kNext>},
    {"nodePrev", WalkMember<true, Direction::kPrev>},
    {"attrDelete", AttrDeleteMember},
    {"attrFirst", AttrStepMember<CoXMLNode, &ICoXMLDoc::AttrFirst>},
    {"attrLast", AttrStepMember<CoXMLNode, &ICoXMLDoc::AttrLast>},
    {"attrFind", AttrFindMember},
    {"attrText", AttrTextMember},
    {"attrSet", AttrSetMember},
};

constexpr Member kNodeProperties[] = {
    {"Name", Property<CoXMLNode, &ICoXMLDoc::NodeName, &ICoXMLDoc::NodeSetName>},
    {"Text", Property<CoXMLNode, &ICoXMLDoc::NodeText, &ICoXMLDoc::NodeSetText>},
};

constexpr Member kAttrMethods[] = {
    {"attrNext", AttrStepMember<CoXMLAttr, &ICoXMLDoc::AttrNext>},
    {"attrPrev", AttrStepMember<CoXMLAttr, &ICoXMLDoc::AttrPrev>},
};

constexpr Member kAttrProperties[] = {
    {"Name", Property<CoXMLAttr, &ICoXMLDoc::AttrName, &ICoXMLDoc::AttrSetName>},
    {"Text", Property<CoXMLAttr, &ICoXMLDoc::AttrValue, &ICoXMLDoc::AttrSetValue>},
};

}  // namespace

HRESULT CCoXMLDoc::DefineScriptClasses() {
    if (scripts_ == nullptr) return E_FAIL;
    struct Definition {
        ICoScriptObject** cls;
        const char* name;
        XmlClassTag tag;
        std::span<const Member> methods;
        std::span<const Member> properties;
    } const definitions[] = {
        {&fileClass_, "xmlFile", kXmlFileTag, kFileMethods, {}},
        {&nodeClass_, "xmlNode", kXmlNodeTag, kNodeMethods, kNodeProperties},
        {&attrClass_, "xmlAttr", kXmlAttrTag, kAttrMethods, kAttrProperties},
    };
    for (const Definition& d : definitions) {
        if (*d.cls != nullptr) return E_FAIL;  // defined once
        const HRESULT hr = scripts_->CreateObject(d.cls, nullptr, this, d.name, d.tag, true);
        if (FAILED(hr)) return hr;
        // A member that cannot be defined is passed over.
        for (const Member& m : d.methods) (*d.cls)->DefineMethod(m.name, this, m.callback);
        for (const Member& m : d.properties) (*d.cls)->DefineProperty(m.name, this, m.callback);
    }
    return S_OK;
}

// Only "xmlFile" constructs: without arguments an empty document, with a path the document
// loaded from it. The instance is set once the document is ready.
HRESULT CCoXMLDoc::OnConstruct(ICoScriptHandler* handler) {
    if (handler->GetTag() != kXmlFileTag) return E_FAIL;
    CCoXMLDoc* doc = nullptr;
    HRESULT hr = Create(scripts_, &doc);
    if (FAILED(hr)) return hr;
    if (handler->GetArgCount() > 0) {
        const WCHAR* path = StringArg(handler, 0);
        hr = path != nullptr ? doc->Load(path) : E_FAIL;
        if (SUCCEEDED(hr)) hr = S_OK;
    }
    if (SUCCEEDED(hr)) hr = handler->SetInstance(reinterpret_cast<DWORD_PTR>(static_cast<ICoXMLDoc*>(doc)));
    if (FAILED(hr)) {
        doc->Release();
        return hr;
    }
    return S_OK;
}

// Every object of the three classes holds one reference on its document.
HRESULT CCoXMLDoc::OnFinalize(ICoScriptHandler* handler) {
    const INT tag = handler->GetTag();
    const DWORD_PTR instance = handler->GetInstance();
    if ((tag == kXmlFileTag || tag == kXmlNodeTag || tag == kXmlAttrTag) && instance != 0) {
        reinterpret_cast<ICoXMLDoc*>(instance)->Release();
    }
    return S_OK;
}

HRESULT CCoXMLDoc::OnAssign(ICoScriptHandler*) { return S_OK; }

}  // namespace velmora::script
