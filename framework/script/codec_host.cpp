// The codec hosts: format list, weak codec cache, lookups by class id and extension, and the
// offering walks of Open and Load.
#include "framework/script/codec_host.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/com/factory.h"
#include "platform/win32/wstr.h"

namespace velmora::script {
namespace {

using plat::com::ComPtr;

// A call into codec code: an exception counts as E_FAIL from that codec.
template <class Call>
HRESULT CallCodec(Call call) {
    // The walks in Open and Load treat a codec that throws like one that answers a failure and go
    // on to the next. Whatever the call had already stored before the throw is still there, so
    // those callers set *out back to null themselves.
    try {
        return call();
    } catch (...) {
        return E_FAIL;
    }
}

// GetFormat is asked for at most this many indexes, so a codec that never fails cannot hang its
// registration.
constexpr DWORD kMaxFormatIndex = 65536;

// Builds the value byte by byte, so it is the little-endian reading on every host. The caller
// keeps index within 0 to 3, the four words of the 16-byte id.
DWORD WordOf(const CLSID& id, int index) {
    unsigned char bytes[sizeof(CLSID)];
    std::memcpy(bytes, &id, sizeof bytes);
    const unsigned char* p = bytes + 4 * index;
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

// Constructing a std::u16string from a null pointer is undefined, and a codec may leave a text of
// its format record null.
std::u16string TextOrEmpty(const WCHAR* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// The default creator: the framework object's CreateInstance.
HRESULT CreateThroughFramework(void* context, REFCLSID classId, IUnknown** out) {
    return static_cast<IVelmora*>(context)->CreateInstance(classId, out);
}

}  // namespace

// XORs the id's four words and reduces the result to a bucket from 0 to 16. Words 1, 2, 4 and 8
// give 15, bucket 15; words 16, 1, 0 and 0 give 17, bucket 0. Insertion, lookup and removal all go
// through this function, so they agree on the bucket.
size_t CodecBucketOf(const CLSID& classId) {
    return (WordOf(classId, 0) ^ WordOf(classId, 1) ^ WordOf(classId, 2) ^ WordOf(classId, 3)) % 17;
}

// True when `extension` fills one whole pattern tail of `list` starting at `at`: it must follow
// the start of the list, a ';' or a '.', and run up to a ';' or the end. In "*.jpeg;*.jpg" the
// extension "jpg" fails at 2, where 'g' follows the three characters compared, and matches at 9.
// ASCII case is ignored.
bool ExtensionMatchesAt(const std::u16string& list, size_t at, const std::u16string& extension) {
    // Checking `at` first keeps the unsigned subtraction from wrapping.
    if (extension.empty() || at > list.size() || list.size() - at < extension.size()) return false;
    if (at > 0 && list[at - 1] != u';' && list[at - 1] != u'.') return false;
    const size_t end = at + extension.size();
    if (end < list.size() && list[end] != u';') return false;
    for (size_t i = 0; i < extension.size(); ++i)
        if (plat::ToLowerAscii(list[at + i]) != plat::ToLowerAscii(extension[i])) return false;
    return true;
}

// Returns what follows the last '.', or the whole path when there is none, so "a.tar.gz" gives
// "gz" and a bare "png" gives "png". The scan stops before index 0: a dot that is the first
// character does not count, and ".png" comes back whole.
std::u16string ExtensionOf(const std::u16string& path) {
    for (size_t i = path.size(); i-- > 1;)
        if (path[i] == u'.') return path.substr(i + 1);
    return path;
}

// --- The core --------------------------------------------------------------------------------

CodecHostCore::CodecHostCore(const IID& pluginIid) : pluginIid_(pluginIid) {}

CodecHostCore::~CodecHostCore() = default;

// Stores the plain pointer without taking a reference, so the framework object must outlive its
// use here; Detach ends that use.
void CodecHostCore::AttachFramework(IVelmora* framework) {
    if (framework == nullptr) return;
    SetCreator(CreateThroughFramework, framework);
}

void CodecHostCore::SetCreator(CodecCreator create, void* context) {
    std::lock_guard<std::mutex> guard(creatorLock_);
    create_ = create;
    createContext_ = context;
}

// Clears the creator, then waits until every creation already under way has finished. After the
// return no thread is still inside the old creator with its context. Calling this from within a
// creation would wait forever, because that creation is itself counted in creating_.
void CodecHostCore::Detach() {
    std::unique_lock<std::mutex> guard(creatorLock_);
    create_ = nullptr;
    createContext_ = nullptr;
    creationsEnded_.wait(guard, [this] { return creating_ == 0; });
}

const CodecHostCore::Format* CodecHostCore::FormatAt(size_t index) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return index < formats_.size() ? &formats_[index] : nullptr;
}

const WCHAR* CodecHostCore::GetFilter(DWORD index) {
    const Format* format = FormatAt(index);
    return format != nullptr ? format->filter.c_str() : nullptr;
}

size_t CodecHostCore::FormatCount() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return formats_.size();
}

size_t CodecHostCore::CachedCount() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    size_t count = 0;
    // The count covers cache entries, not distinct classes, since one class id can have several
    // entries.
    for (const auto& bucket : cache_)
        for (auto it = bucket.begin(); it != bucket.end(); ++it) ++count;
    return count;
}

// Records the codec's formats only; the codec itself is neither cached nor referenced. A class id
// that already has a format is accepted without asking again. Formats keep their order of
// registration, which is the order FindPlugin tries them in.
HRESULT CodecHostCore::AddPlugin(ICoCodecPlugin* codec) {
    if (codec == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const CLSID* id = nullptr;
    if (FAILED(CallCodec([&] {
            id = codec->GetClassId();
            return S_OK;
        })) ||
        id == nullptr)
        return E_FAIL;
    const CLSID classId = *id;
    for (const Format& format : formats_)
        if (IsEqualCLSID(format.classId, classId)) return S_OK;
    try {
        for (DWORD index = 0; index < kMaxFormatIndex; ++index) {
            CoPluginFormatInfo info;
            // Fields the codec leaves unset then read as null texts and a disabled format, instead
            // of stack garbage.
            std::memset(&info, 0, sizeof info);
            // The first index that fails ends the list, so a codec must number its formats from 0
            // without gaps.
            if (FAILED(CallCodec([&] { return codec->GetFormat(&info, index); }))) break;
            Format format{classId, {}, TextOrEmpty(info.description), TextOrEmpty(info.extensions), info.enabled == 1};
            // The description "PNG image" with the extensions "*.png" becomes "PNG image -
            // (*.png)|*.png".
            format.filter = format.description + u" - (" + format.extensions + u")|" + format.extensions;
            formats_.push_back(std::move(format));
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;  // the formats listed so far stay
    }
    return S_OK;
}

HRESULT CodecHostCore::RemovePlugin(REFCLSID classId) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Drops every entry of this id, as two threads that missed the cache together may each have
    // added one. The entries hold no reference, so nothing is released here, and the formats stay
    // listed so that the class can be created again.
    cache_[CodecBucketOf(classId)].remove_if([&](const Cached& c) { return IsEqualCLSID(c.classId, classId); });
    return S_OK;
}

// Makes an object through the creator and asks it for this host's plug-in interface. On success
// *out carries the reference from QueryInterface; every failure becomes E_NOINTERFACE and leaves
// *out alone.
HRESULT CodecHostCore::CreateCodec(REFCLSID classId, ICoCodecPlugin** out) {
    CodecCreator create;
    void* context;
    {
        std::lock_guard<std::mutex> guard(creatorLock_);
        if (create_ == nullptr) return E_NOINTERFACE;
        create = create_;
        context = createContext_;
        // Counted under the same lock that reads the creator: Detach either sees this creation and
        // waits for it, or has already cleared the creator and this call returned above.
        ++creating_;
    }
    IUnknown* made = nullptr;
    HRESULT hr;
    try {
        hr = create(context, classId, &made);
    } catch (...) {
        hr = E_FAIL;
        made = nullptr;
    }
    void* face = nullptr;
    if (SUCCEEDED(hr) && made != nullptr) {
        hr = CallCodec([&] { return made->QueryInterface(pluginIid_, &face); });
        CallCodec([&] {
            made->Release();
            return S_OK;
        });
    }
    {
        std::lock_guard<std::mutex> guard(creatorLock_);
        // Counted down only after QueryInterface and Release, so Detach waits for those calls into
        // the plug-in too, not just for the creator.
        --creating_;
    }
    creationsEnded_.notify_all();
    if (FAILED(hr) || face == nullptr) return E_NOINTERFACE;
    *out = static_cast<ICoCodecPlugin*>(face);
    return S_OK;
}

// Answers from the cache with an added reference, or creates the codec and passes on the reference
// it was made with.
HRESULT CodecHostCore::GetPluginByClsid(REFCLSID classId, ICoCodecPlugin** out) {
    *out = nullptr;
    const size_t bucket = CodecBucketOf(classId);
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (const Cached& c : cache_[bucket]) {
            if (!IsEqualCLSID(c.classId, classId)) continue;
            c.codec->AddRef();
            *out = c.codec;
            return S_OK;
        }
    }
    // Created without the host lock: the registry takes its own lock inside, and holds it while it
    // hands codecs to this host.
    ICoCodecPlugin* codec = nullptr;
    if (FAILED(CreateCodec(classId, &codec))) return E_NOINTERFACE;
    // Cached under the id the codec reports, the one its RemovePlugin names; a codec that reports
    // another id (or none) is handed out but not cached.
    const CLSID* reported = nullptr;
    CallCodec([&] {
        reported = codec->GetClassId();
        return S_OK;
    });
    if (reported != nullptr && IsEqualCLSID(*reported, classId)) {
        try {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            // No AddRef: the cache must not keep a codec alive. The entry therefore has to be
            // removed through RemovePlugin before the codec is destroyed.
            cache_[bucket].push_front(Cached{classId, codec});
        } catch (const std::bad_alloc&) {
            // Not cached: it is created again next time.
        }
    }
    *out = codec;
    return S_OK;
}

// Walks the formats in order and each extension list from left to right, returning the first
// enabled match whose codec can be had. A disabled format or a failed creation does not end the
// search, so a later format with the same extension can still serve the path.
HRESULT CodecHostCore::FindPlugin(ICoCodecPlugin** out, const WCHAR* path) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (path == nullptr || path[0] == 0) return E_INVALIDARG;
    std::u16string extension;
    try {
        extension = ExtensionOf(path);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (size_t index = 0;; ++index) {
        const Format* format = FormatAt(index);
        if (format == nullptr) break;
        const std::u16string& list = format->extensions;
        for (size_t at = 0; at < list.size();) {
            if (!ExtensionMatchesAt(list, at, extension)) {
                ++at;
                continue;
            }
            if (format->enabled && SUCCEEDED(GetPluginByClsid(format->classId, out))) return S_OK;
            // This pattern matched but gives no codec: go on after the next ';'.
            const size_t next = list.find(u';', at);
            if (next == std::u16string::npos) break;
            at = next + 1;
        }
    }
    return E_NOINTERFACE;
}

// The caller must hold lock_. The copies keep the codecs alive and the walk steady while codec
// code runs: the lock is recursive, so a codec may change the cache from inside its own call.
HRESULT CodecHostCore::Snapshot(std::vector<ComPtr<ICoCodecPlugin>>* out) {
    try {
        for (const auto& bucket : cache_)
            for (const Cached& c : bucket) out->emplace_back(c.codec);
    } catch (const std::bad_alloc&) {
        out->clear();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Offers the source to the cached codecs alone, in bucket order; listed formats without a cached
// codec are not created for it. The first success wins, otherwise the last codec's failure is
// returned, or E_FAIL when the cache is empty.
HRESULT CodecHostCore::Open(IUnknown** out, DWORD_PTR source) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<ComPtr<ICoCodecPlugin>> codecs;
    HRESULT result = Snapshot(&codecs);
    if (FAILED(result)) return result;
    result = E_FAIL;
    for (const ComPtr<ICoCodecPlugin>& codec : codecs) {
        *out = nullptr;
        result = CallCodec([&] { return codec->Open(out, source); });
        if (SUCCEEDED(result)) break;
        *out = nullptr;
    }
    return result;
}

// Tries the codec chosen by extension first. With tryAll, a failure there, or finding no codec,
// leads to a walk over the cached codecs, which may offer the file to the first one again. If the
// cache is empty, the earlier failure is what the caller gets.
HRESULT CodecHostCore::Load(IUnknown** out, const WCHAR* path, bool tryAll) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (path == nullptr || path[0] == 0) return E_INVALIDARG;
    ComPtr<ICoCodecPlugin> found;
    // Done before taking lock_, because this may create a codec, and creation must not run under
    // the host lock.
    HRESULT result = FindPlugin(found.ReleaseAndGetAddressOf(), path);

    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (found != nullptr) {
        result = CallCodec([&] { return found->Load(out, path, tryAll); });
        if (FAILED(result)) *out = nullptr;
    }
    if (SUCCEEDED(result) || !tryAll) return result;
    std::vector<ComPtr<ICoCodecPlugin>> codecs;
    const HRESULT snapshot = Snapshot(&codecs);
    if (FAILED(snapshot)) return snapshot;
    for (const ComPtr<ICoCodecPlugin>& codec : codecs) {
        *out = nullptr;
        result = CallCodec([&] { return codec->Load(out, path, tryAll); });
        if (SUCCEEDED(result)) break;
        *out = nullptr;
    }
    return result;
}

// Only the codec found by extension is asked, with no fallback to others and without lock_ held. A
// null or empty path is refused inside FindPlugin with E_INVALIDARG.
HRESULT CodecHostCore::SaveAs(DWORD* out, IUnknown* object, const WCHAR* path) {
    if (out == nullptr) return E_POINTER;
    *out = 0;
    if (object == nullptr) return E_INVALIDARG;
    ComPtr<ICoCodecPlugin> codec;
    const HRESULT hr = FindPlugin(codec.ReleaseAndGetAddressOf(), path);
    if (FAILED(hr)) return hr;
    return CallCodec([&] { return codec->SaveAs(out, object, path); });
}

HRESULT CodecHostCore::Save(IUnknown* object, const WCHAR* path) {
    if (object == nullptr) return E_INVALIDARG;
    ComPtr<ICoCodecPlugin> codec;
    const HRESULT hr = FindPlugin(codec.ReleaseAndGetAddressOf(), path);
    if (FAILED(hr)) return hr;
    return CallCodec([&] { return codec->Save(object, path); });
}

// --- The identities --------------------------------------------------------------------------

HRESULT CCoMediaFile::Create(ICoMediaFile** out) { return plat::com::CreateObjectAs<CCoMediaFile>(out); }
HRESULT CCoMusicFile::Create(ICoMusicFile** out) { return plat::com::CreateObjectAs<CCoMusicFile>(out); }
HRESULT CCoImageFile::Create(ICoImageFile** out) { return plat::com::CreateObjectAs<CCoImageFile>(out); }

HRESULT CoImageFileClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoImageFile, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                             out);
}
HRESULT CoMediaFileClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoMediaFile, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                             out);
}
HRESULT CoMusicFileClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoMusicFile, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                             out);
}

}  // namespace velmora::script
