// CCoScriptSystemOperator: the script-system service a framework object hands out. It wraps one
// inner CCoScriptSystem (every ICoScriptSystem operation is forwarded unchanged) and publishes
// the built-in objects "script", "cf" and "log" into it. Made stopped; usable once Startup has
// succeeded (until then every operation answers E_FAIL, null, 0 or -1). Thread rules are the
// inner system's.
#pragma once

#include <atomic>

#include "framework/include/velmora/script.h"
#include "framework/include/velmora/velmora.h"
#include "framework/include/velmora/xml.h"

namespace velmora::script {

class CCoScriptSystem;

class CCoScriptSystemOperator final : public ICoScriptSystem, public ICoScriptSink {
public:
    // A new stopped operator with one reference. Null without memory.
    static CCoScriptSystemOperator* Create();

    // Makes the inner system on the calling thread and publishes the built-ins. "cf" acts on
    // `owner`, the framework object that holds this operator (no reference: it outlives the
    // operator's built-ins); without one "cf".Startup is "" and "cf".Register answers false.
    // S_OK; the failure of the system or of "script" or "cf" otherwise (a failure of "log" is
    // passed over). E_FAIL when already started.
    HRESULT Startup(IVelmora* owner = nullptr);

    IVelmora* Owner() const { return owner_; }

    // The inner system (no reference), null while stopped.
    CCoScriptSystem* Inner() const { return inner_; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ICoScriptSystem, forwarded to the inner system
    HRESULT STDMETHODCALLTYPE CompileFile(CoJSScript** out, const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject** out, CoJSObject* parent, ICoScriptSink* sink,
                                           const char* name, INT tag, bool isClass) override;
    HRESULT STDMETHODCALLTYPE CreateScript(ICoScript** out, DWORD stackSize) override;
    HRESULT STDMETHODCALLTYPE DestroyScript(CoJSScript* script) override;
    HRESULT STDMETHODCALLTYPE LoadScript(ICoScript** out, const WCHAR* path, DWORD stackSize) override;
    INT STDMETHODCALLTYPE GetObjectTag(CoJSObject* object) override;
    DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject* object) override;
    DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject* object) override;
    HRESULT STDMETHODCALLTYPE FindObject(ICoScriptObject** out, const char* name) override;
    HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject* object, DWORD_PTR item) override;
    HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject* object, DWORD_PTR instance) override;

    // ICoScriptSink of "script", "cf" and "log": no classes, so nothing to construct or finalize.
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler* handler) override;

private:
    CCoScriptSystemOperator() = default;
    ~CCoScriptSystemOperator() = default;
    HRESULT DefineBuiltins();
    void Close();

    std::atomic<ULONG> refs_{1};
    IVelmora* owner_ = nullptr;
    CCoScriptSystem* inner_ = nullptr;
    ICoScriptObject* script_ = nullptr;
    ICoScriptObject* cf_ = nullptr;
    ICoScriptObject* log_ = nullptr;
    ICoScriptObject* global_ = nullptr;  // the inner system's "Global", kept for QueryInterface
    ICoScriptEvent* event_ = nullptr;
    ICoXMLDoc* xml_ = nullptr;  // the defining document of the XML classes
};

// Makes an operator, starts it and hands it out in *out (one reference); on failure it is
// released and *out is null. The framework's service and further systems are made this way.
HRESULT CreateScriptSystemService(ICoScriptSystem** out);

// Publishes the XML classes "xmlFile", "xmlNode" and "xmlAttr" on `service`: makes the
// defining document bound to it, lets it define the classes and stores it in *defining (one
// reference, which the operator holds while it runs). S_OK; the failure otherwise (*defining null).
HRESULT PublishXmlClasses(ICoScriptSystem* service, ICoXMLDoc** defining);

}  // namespace velmora::script
