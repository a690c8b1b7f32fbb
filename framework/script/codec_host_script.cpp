// The image host's set-up and its script class "CoImage": script objects that hold one image
// (an ICoImage reference in their instance word) loaded through the host.
#include <array>

#include "framework/include/velmora/image.h"
#include "framework/script/codec_host.h"

namespace velmora::script {
namespace {

using plat::com::ComPtr;

CCoImageFile* Host(void* self) { return static_cast<CCoImageFile*>(static_cast<ICoImageFile*>(self)); }

ICoImage* ImageOf(ICoScriptHandler* handler) { return reinterpret_cast<ICoImage*>(handler->GetInstance()); }

// Releases the image held by the current object and clears its instance word.
void DropImage(ICoScriptHandler* handler) {
    if (ICoImage* image = ImageOf(handler)) {
        handler->SetInstance(0);
        image->Release();
    }
}

// Load(path): true when the host loaded an image, which then replaces the one held.
CoJSValue ScriptLoad(void* self, ICoScriptHandler* handler) {
    const WCHAR* path = nullptr;
    if (!handler->GetArgUCString(0, &path)) return handler->BoolValue(false);
    ComPtr<IUnknown> loaded;
    if (FAILED(Host(self)->Load(loaded.ReleaseAndGetAddressOf(), path, true)) || loaded == nullptr)
        return handler->BoolValue(false);
    ICoImage* image = nullptr;
    if (FAILED(loaded->QueryInterface(IID_ICoImage, reinterpret_cast<void**>(&image))) || image == nullptr)
        return handler->BoolValue(false);
    DropImage(handler);
    handler->SetInstance(reinterpret_cast<DWORD_PTR>(image));
    return handler->BoolValue(true);
}

CoJSValue ScriptUnload(void* /*self*/, ICoScriptHandler* handler) {
    DropImage(handler);
    return handler->BoolValue(true);
}

CoJSValue ScriptIsValid(void* /*self*/, ICoScriptHandler* handler) {
    return handler->BoolValue(ImageOf(handler) != nullptr);
}

// The read-only properties: 0 without an image; writes are ignored.
template <INT (STDMETHODCALLTYPE ICoImage::*read)()>
CoJSValue ScriptImageProperty(void* /*self*/, ICoScriptHandler* handler) {
    if (!handler->IsGetter()) return handler->VoidValue();
    ICoImage* image = ImageOf(handler);
    return handler->IntValue(image != nullptr ? (image->*read)() : 0);
}

struct Member {
    const char* name;
    CoScriptCallback callback;
};
constexpr std::array<Member, 3> kMethods = {{{"Load", ScriptLoad}, {"Unload", ScriptUnload}, {"IsValid", ScriptIsValid}}};
constexpr std::array<Member, 3> kProperties = {{{"Width", ScriptImageProperty<&ICoImage::GetWidth>},
                                                {"Height", ScriptImageProperty<&ICoImage::GetHeight>},
                                                {"Depth", ScriptImageProperty<&ICoImage::GetBitsPerPixel>}}};

}  // namespace

HRESULT CCoImageFile::Init(const PublishedServices& own) {
    CodecHost::Init(own);
    if (own.scriptSystem == nullptr) return S_OK;
    scriptSystem_ = ComPtr<ICoScriptSystem>(own.scriptSystem);
    return DefineScriptClass(own.scriptSystem);
}

HRESULT CCoImageFile::DefineScriptClass(ICoScriptSystem* system) {
    HRESULT hr = system->CreateObject(class_.ReleaseAndGetAddressOf(), nullptr, static_cast<ICoScriptSink*>(this),
                                      "CoImage", 0, true);
    void* self = static_cast<ICoImageFile*>(this);
    for (const Member& m : kMethods)
        if (SUCCEEDED(hr)) hr = class_->DefineMethod(m.name, self, m.callback);
    for (const Member& m : kProperties)
        if (SUCCEEDED(hr)) hr = class_->DefineProperty(m.name, self, m.callback);
    return hr;
}

void CCoImageFile::Detach() {
    // The class goes first: withdrawing it finalizes its objects, which release their images.
    class_.Reset();
    scriptSystem_.Reset();
    CodecHost::Detach();
}

void CCoImageFile::FinalRelease() { Detach(); }

HRESULT CCoImageFile::OnConstruct(ICoScriptHandler* handler) {
    const char* text = nullptr;
    return handler->GetArgCount() >= 1 && handler->GetArgString(0, &text) ? S_OK : E_FAIL;
}

HRESULT CCoImageFile::OnFinalize(ICoScriptHandler* handler) {
    if (handler->GetTag() == 0) DropImage(handler);
    return S_OK;
}

HRESULT CCoImageFile::OnAssign(ICoScriptHandler* /*handler*/) { return S_OK; }

}  // namespace velmora::script
