// The codec hosts of the framework object: CCoImageFile, CCoMediaFile and CCoMusicFile, one
// implementation with three identities (framework/include/velmora/codec.h has the contract). Each
// keeps the format list of the codecs handed to it (registration order, only growing) and a weak
// cache of live codecs by class id (17 buckets, newest first in a bucket, no references held).
// Codecs are created through the framework object that owns the host, never while the host lock
// is held, so a thread that registers plug-ins (holding the registry's lock, then taking the host
// lock) and one that loads a file cannot deadlock. The image host also publishes the script class
// "CoImage" into its own framework object's script system. Thread-safe, except the script part,
// which runs on the script system's thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <forward_list>
#include <mutex>
#include <string>
#include <vector>

#include "framework/base/published.h"
#include "framework/include/velmora/codec.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora::script {

// Makes the codec of class `classId`: stores it in *out with one reference, or fails.
typedef HRESULT (*CodecCreator)(void* context, REFCLSID classId, IUnknown** out);

// The bucket of `classId` in a codec cache: the XOR of its four 32-bit words (little-endian)
// modulo 17.
size_t CodecBucketOf(const CLSID& classId);

// True when `extension` matches one pattern of the ';'-separated `list` at position `at`: the
// text there equals it without regard to ASCII case, it begins the list or follows ';' or '.',
// and ';' or the list's end follows it. An empty extension matches nothing.
bool ExtensionMatchesAt(const std::u16string& list, size_t at, const std::u16string& extension);

// The extension FindPlugin compares: the text after the last '.', searched from the last
// character down to the second; the whole path without one.
std::u16string ExtensionOf(const std::u16string& path);

// Everything the three hosts share: the format list, the cache, the lock and the algorithms,
// over the neutral codec interface. `pluginIid` is the kind's plug-in interface id: codecs are
// asked for it when they are created.
class CodecHostCore {
public:
    explicit CodecHostCore(const IID& pluginIid);
    ~CodecHostCore();  // frees the list and the cache; the codecs are not touched
    CodecHostCore(const CodecHostCore&) = delete;
    CodecHostCore& operator=(const CodecHostCore&) = delete;

    // Codecs are created through `framework` from now on (no reference is taken).
    void AttachFramework(IVelmora* framework);
    // From now on no codec is created (E_NOINTERFACE); waits for creations under way to end.
    void Detach();
    // For tests: codecs are created by `create` with `context` instead of a framework object.
    void SetCreator(CodecCreator create, void* context);

    const WCHAR* GetFilter(DWORD index);
    HRESULT Open(IUnknown** out, DWORD_PTR source);
    HRESULT Load(IUnknown** out, const WCHAR* path, bool tryAll);
    HRESULT FindPlugin(ICoCodecPlugin** out, const WCHAR* path);
    HRESULT AddPlugin(ICoCodecPlugin* codec);
    HRESULT SaveAs(DWORD* out, IUnknown* object, const WCHAR* path);
    HRESULT Save(IUnknown* object, const WCHAR* path);
    HRESULT RemovePlugin(REFCLSID classId);

    // The cached codec of `classId` with a reference added, or a new one from the creator,
    // entered into the cache without a reference. E_NOINTERFACE when it cannot be created.
    HRESULT GetPluginByClsid(REFCLSID classId, ICoCodecPlugin** out);

    // For tests: the number of formats and of cache entries.
    size_t FormatCount();
    size_t CachedCount();

private:
    struct Format {
        CLSID classId;
        std::u16string filter;
        std::u16string description;
        std::u16string extensions;
        bool enabled;
    };
    struct Cached {
        CLSID classId;
        ICoCodecPlugin* codec;  // no reference
    };
    static constexpr size_t kBuckets = 17;

    // A reference on every cached codec, in bucket order then chain order; call with lock_ held.
    HRESULT Snapshot(std::vector<plat::com::ComPtr<ICoCodecPlugin>>* out);
    // The format at `index` (its fields never change once listed), or null past the end.
    const Format* FormatAt(size_t index);
    HRESULT CreateCodec(REFCLSID classId, ICoCodecPlugin** out);

    const IID pluginIid_;
    std::recursive_mutex lock_;  // the host lock: formats, cache and the codec calls of Open and Load
    std::deque<Format> formats_;  // never moves an element, so filters stay valid
    std::array<std::forward_list<Cached>, kBuckets> cache_;

    std::mutex creatorLock_;  // guards the creator and the count of creations under way
    std::condition_variable creationsEnded_;
    CodecCreator create_ = nullptr;
    void* createContext_ = nullptr;
    int creating_ = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// One host identity: its host interface and sink, forwarding to the shared core. `Extra` are
// further interface-map entries (the image host's script sink).
template <class D, class Host, GUID kHostIid, class Plugin, class Sink, GUID kSinkIid, class... Extra>
class CodecHost : public plat::com::Object<D, plat::com::Entry<Host, kHostIid>, plat::com::Entry<Sink, kSinkIid>,
                                           Extra...> {
public:
    static constexpr bool kAggregatable = true;

    CodecHost(const IID& pluginIid) : core_(pluginIid) {}

    // The set-up after publication: codecs are created through `own.framework` from now on, and
    // the host keeps `own`'s file system, utility and log. S_OK.
    HRESULT Init(const PublishedServices& own) {
        core_.AttachFramework(own.framework);
        fileSystem_ = plat::com::ComPtr<ICoFileSystem>(own.fileSystem);
        utility_ = plat::com::ComPtr<ICoUtility>(own.utility);
        log_ = plat::com::ComPtr<ICoReport>(own.log);
        return S_OK;
    }
    // Called by the framework object before it releases the host: no codec is created after, and
    // the services Init bound are let go.
    void Detach() {
        core_.Detach();
        log_.Reset();
        utility_.Reset();
        fileSystem_.Reset();
    }
    void FinalRelease() { Detach(); }
    CodecHostCore& Core() { return core_; }

    const WCHAR* STDMETHODCALLTYPE GetFilter(DWORD index) override { return core_.GetFilter(index); }
    HRESULT STDMETHODCALLTYPE Open(IUnknown** out, DWORD_PTR source) override { return core_.Open(out, source); }
    HRESULT STDMETHODCALLTYPE Load(IUnknown** out, const WCHAR* path, bool tryAll) override {
        return core_.Load(out, path, tryAll);
    }
    // The core hands out the codec's face for the kind's plug-in interface id, which is `Plugin`.
    HRESULT STDMETHODCALLTYPE FindPlugin(Plugin** out, const WCHAR* path) override {
        if (out == nullptr) return E_POINTER;
        ICoCodecPlugin* found = nullptr;
        const HRESULT hr = core_.FindPlugin(&found, path);
        *out = static_cast<Plugin*>(found);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE AddPlugin(Plugin* codec) override { return core_.AddPlugin(codec); }
    HRESULT STDMETHODCALLTYPE SaveAs(DWORD* out, IUnknown* object, const WCHAR* path) override {
        return core_.SaveAs(out, object, path);
    }
    HRESULT STDMETHODCALLTYPE Save(IUnknown* object, const WCHAR* path) override {
        return core_.Save(object, path);
    }
    HRESULT STDMETHODCALLTYPE RemovePlugin(REFCLSID classId) override { return core_.RemovePlugin(classId); }

private:
    CodecHostCore core_;
    plat::com::ComPtr<ICoFileSystem> fileSystem_;
    plat::com::ComPtr<ICoUtility> utility_;
    plat::com::ComPtr<ICoReport> log_;
};

class CCoMediaFile final : public CodecHost<CCoMediaFile, ICoMediaFile, IID_ICoMediaFile, ICoMediaPlugin,
                                            ICoMediaPluginSink, IID_ICoMediaPluginSink> {
public:
    CCoMediaFile() : CodecHost(IID_ICoMediaPlugin) {}
    static HRESULT Create(ICoMediaFile** out);
};

class CCoMusicFile final : public CodecHost<CCoMusicFile, ICoMusicFile, IID_ICoMusicFile, ICoMusicPlugin,
                                            ICoMusicPluginSink, IID_ICoMusicPluginSink> {
public:
    CCoMusicFile() : CodecHost(IID_ICoMusicPlugin) {}
    static HRESULT Create(ICoMusicFile** out);
};

// The image host, with the script class "CoImage" (tag 0, constructible): construction needs a
// string argument and makes no image; Load(path) loads through this host (tryAll) and replaces
// the instance's image, answering true only then; Unload releases it (true); IsValid; the
// read-only properties Width, Height and Depth (0 without an image). Collection releases the
// image.
class CCoImageFile final
    : public CodecHost<CCoImageFile, ICoImageFile, IID_ICoImageFile, ICoImagePlugin, ICoImagePluginSink,
                       IID_ICoImagePluginSink, plat::com::Entry<ICoScriptSink, IID_ICoScriptSink>> {
public:
    CCoImageFile() : CodecHost(IID_ICoImagePlugin) {}
    static HRESULT Create(ICoImageFile** out);

    // As the other hosts' Init, then defines "CoImage" in `own.scriptSystem`; the result is the
    // definition's (S_OK without a script system).
    HRESULT Init(const PublishedServices& own);
    // Releases "CoImage" and the script system, then as the other hosts' Detach.
    void Detach();
    void FinalRelease();

    // ICoScriptSink.
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler* handler) override;

    // The script class object, null until defined.
    ICoScriptObject* ScriptClass() const { return class_.Get(); }

private:
    HRESULT DefineScriptClass(ICoScriptSystem* system);

    plat::com::ComPtr<ICoScriptObject> class_;
    plat::com::ComPtr<ICoScriptSystem> scriptSystem_;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The class map entries: factories that make the hosts only inside an outer object (without one:
// E_FAIL, out null). Such a host has no framework object and creates no codecs.
HRESULT CoImageFileClassObject(REFIID iid, void** out);
HRESULT CoMediaFileClassObject(REFIID iid, void** out);
HRESULT CoMusicFileClassObject(REFIID iid, void** out);

}  // namespace velmora::script
