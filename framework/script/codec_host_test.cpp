/*
 * Runs the three codec hosts through one set of typed tests, with fake codecs instead of real
 * plug-ins and a test creator instead of a framework object. A CodecSpec scripts what one codec
 * class does and collects what happened to it. The fixture owns the specs, hands codecs made from
 * them to the host, and gives them a shared journal, whose order shows which codec the host asked
 * and when. Lifetimes matter throughout: the host's cache holds no references, so a codec stays
 * cached only while a test keeps a pointer to it, and codecs must be gone before the fixture's
 * specs are.
 */
#include "framework/script/codec_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/include/velmora/codec_object.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;
using velmora::script::CodecBucketOf;
using velmora::script::CodecHostCore;

// --- In-process codecs -----------------------------------------------------------------------

struct FormatSpec {
    // May be null, as may the extensions; the host must then treat the text as empty. The pointers
    // are not owned, so string literals suit them.
    const WCHAR* description;
    const WCHAR* extensions;
    // A BYTE can hold more than 0 and 1. The "odd" format below uses 2, which the host must treat
    // as disabled.
    BYTE enabled;
};

// What one codec class does, and what happened to its codecs. Calls are recorded as
// "<name> <call>" in the shared journal.
struct CodecSpec {
    std::string name;
    CLSID classId{};
    std::vector<FormatSpec> formats;
    // Opening and loading fail until a test says otherwise, so a walk over the cache passes by
    // each codec that was not set up to succeed. Saving succeeds by default.
    HRESULT openResult = E_FAIL;
    HRESULT loadResult = E_FAIL;
    HRESULT saveResult = S_OK;
    bool throws = false;             // Open and Load throw
    bool removesItselfInOpen = false;
    bool recordWasZeroed = true;     // every GetFormat record arrived zeroed
    std::vector<std::string>* journal = nullptr;
    // Codecs constructed minus codecs destroyed; 0 proves that nobody, the host included, still
    // holds one.
    int alive = 0;
};

// The object a codec hands out.
struct ILoaded : IUnknown {
    // Tells which codec made the object. The text belongs to the object and is valid only as long
    // as it lives.
    virtual const char* STDMETHODCALLTYPE Name() = 0;
};
VELMORA_GUID(IID_Loaded, 0x10ADED00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class Loaded final : public plat::com::Object<Loaded, plat::com::Entry<ILoaded, IID_Loaded>> {
public:
    explicit Loaded(const std::string& name) : name_(name) {}
    const char* STDMETHODCALLTYPE Name() override { return name_.c_str(); }

private:
    std::string name_;
};

// One fake for all three kinds: only the plug-in interface and its id differ. It reads its spec at
// the time of each call, so a test can change a result or a flag while the codec is already
// cached, and the next call obeys.
template <class Plugin, GUID kPluginIid>
class FakeCodec final : public CoCodecObject<FakeCodec<Plugin, kPluginIid>, plat::com::Entry<Plugin, kPluginIid>> {
public:
    explicit FakeCodec(CodecSpec* spec) : spec_(spec) { ++spec_->alive; }
    ~FakeCodec() { --spec_->alive; }

    void ReportTo(ICoCodecPluginSink* sink) { this->SetSink(sink); }

    const CLSID* STDMETHODCALLTYPE GetClassId() override { return &spec_->classId; }
    HRESULT STDMETHODCALLTYPE GetFormat(CoPluginFormatInfo* out, DWORD index) override {
        const CoPluginFormatInfo zero{};
        if (std::memcmp(out, &zero, sizeof zero) != 0) spec_->recordWasZeroed = false;
        out->reserved = 0xDEADBEEF;  // left behind for the next call to see, were it not zeroed
        // A class without formats fails at index 0, which is how the "none" class offers nothing
        // to list.
        if (index >= spec_->formats.size()) return E_FAIL;
        out->description = spec_->formats[index].description;
        out->extensions = spec_->formats[index].extensions;
        out->enabled = spec_->formats[index].enabled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Open(IUnknown** out, DWORD_PTR source) override {
        // Noted before the throw and the removal, so the journal shows the attempt even when the
        // call does not return normally.
        Note("open " + std::to_string(source));
        if (spec_->throws) throw std::runtime_error("codec fault");
        // Calls back into the host on the same thread while the host is still inside its own Open.
        // The host's lock is recursive for this reason among others: a plain mutex would block
        // here. The walk must also survive losing the entry it is standing on.
        if (spec_->removesItselfInOpen && this->Sink() != nullptr) this->Sink()->RemovePlugin(spec_->classId);
        return Hand(out, spec_->openResult);
    }
    HRESULT STDMETHODCALLTYPE Load(IUnknown** out, const WCHAR* path, bool tryAll) override {
        // The suffix records the flag as the codec received it: "all" when tryAll was passed on as
        // true, "one" when false.
        Note("load " + plat::ToUtf8(path) + (tryAll ? " all" : " one"));
        if (spec_->throws) throw std::runtime_error("codec fault");
        return Hand(out, spec_->loadResult);
    }
    HRESULT STDMETHODCALLTYPE SaveAs(DWORD* out, IUnknown* /*object*/, const WCHAR* path) override {
        Note("saveas " + plat::ToUtf8(path));
        *out = 42;
        // The 42 is stored whatever this result is; the tests look for it to see that the codec's
        // own value reaches the caller.
        return spec_->saveResult;
    }
    HRESULT STDMETHODCALLTYPE Save(IUnknown* /*object*/, const WCHAR* path) override {
        Note("save " + plat::ToUtf8(path));
        return spec_->saveResult;
    }

private:
    void Note(const std::string& call) {
        if (spec_->journal != nullptr) spec_->journal->push_back(spec_->name + " " + call);
    }
    // On failure nothing is written to `out`. On success the caller gets the new object's one
    // reference, and the code goes back unchanged, so S_FALSE stays S_FALSE. The object carries
    // the spec's name, which lets a test tell whose result it received.
    HRESULT Hand(IUnknown** out, HRESULT result) {
        if (FAILED(result)) return result;
        ILoaded* made = nullptr;
        plat::com::CreateObjectAs<Loaded>(&made, spec_->name);
        *out = made;
        return result;
    }

    // Not owned. The spec must outlive the codec, because the destructor still counts down `alive`
    // in it.
    CodecSpec* spec_;
};

#pragma GCC diagnostic pop

// --- The three hosts, as one table ---------------------------------------------------------------

template <class HostT, class FaceT, class PluginT, GUID kHostIidV, GUID kPluginIidV, GUID kSinkIidV>
struct Kind {
    using Host = HostT;
    using Face = FaceT;
    using Plugin = PluginT;
    using Codec = FakeCodec<PluginT, kPluginIidV>;
    static constexpr GUID kHostIid = kHostIidV;
    static constexpr GUID kSinkIid = kSinkIidV;
};
using ImageKind = Kind<velmora::script::CCoImageFile, ICoImageFile, ICoImagePlugin, IID_ICoImageFile,
                       IID_ICoImagePlugin, IID_ICoImagePluginSink>;
using MediaKind = Kind<velmora::script::CCoMediaFile, ICoMediaFile, ICoMediaPlugin, IID_ICoMediaFile,
                       IID_ICoMediaPlugin, IID_ICoMediaPluginSink>;
using MusicKind = Kind<velmora::script::CCoMusicFile, ICoMusicFile, ICoMusicPlugin, IID_ICoMusicFile,
                       IID_ICoMusicPlugin, IID_ICoMusicPluginSink>;

// A class id whose cache bucket is `bucket`, told apart by `serial`.
CLSID ClassInBucket(size_t bucket, BYTE serial) {
    // Only the first word varies, so the XOR runs through whole blocks of neighbouring numbers; 32
    // of them cover all 17 remainders, so the loop ends within 32 steps. For bucket 5 and serial 1
    // the other words give 0x0101C0DE, which is 8 modulo 17; `first` = 5 turns it into 0x0101C0DB,
    // which is 5.
    for (DWORD first = 0;; ++first) {
        const CLSID id = {first, 0xC0DE, serial, {0, 0, 0, 0, 0, 0, 0, serial}};
        if (CodecBucketOf(id) == bucket) return id;
    }
}

// The fixture for one kind of host. Inside it `Host` means the fixture itself and `K::Host` the
// class under test. Codecs belong in a test's local variables, not in members here: locals die
// with the test body, while `specs_` is destroyed before `sink_` and `face_`.
template <class K>
class Host : public ::testing::Test {
protected:
    using Face = typename K::Face;
    using Plugin = typename K::Plugin;

    void SetUp() override {
        ASSERT_EQ(K::Host::Create(face_.ReleaseAndGetAddressOf()), S_OK);
        host_ = static_cast<typename K::Host*>(face_.Get());
        // Without a creator or a framework object the host could make no codec. The fixture passes
        // itself as the context, which Create casts back.
        host_->Core().SetCreator(&Host::Create, this);
        ASSERT_EQ(face_->QueryInterface(K::kSinkIid, reinterpret_cast<void**>(sink_.ReleaseAndGetAddressOf())), S_OK);
    }

    // A codec class: `name`, class id and formats; its calls go to the journal.
    CodecSpec& Class(const std::string& name, const CLSID& id, std::vector<FormatSpec> formats) {
        // Using a name again returns the same entry with its results and flags kept; only the
        // name, id, formats and journal are set anew.
        CodecSpec& spec = specs_[name];
        spec.name = name;
        spec.classId = id;
        spec.formats = std::move(formats);
        spec.journal = &journal_;
        return spec;
    }

    // A new codec of `spec` that reports to the host, as the test's creator makes them.
    ComPtr<Plugin> Make(CodecSpec& spec) {
        typename K::Codec* codec = nullptr;
        EXPECT_EQ(K::Codec::Make(&codec, &spec), S_OK);
        // Done before the codec is handed on, since a codec without a sink could not withdraw
        // itself from the host.
        codec->ReportTo(sink_.Get());
        ComPtr<Plugin> face;
        codec->QueryInterface(kPluginIid(), reinterpret_cast<void**>(face.ReleaseAndGetAddressOf()));
        // Drops the reference from Make; the one that QueryInterface added stays in `face`, which
        // is now the sole owner. Releasing before the query would destroy the codec.
        codec->Release();
        return face;
    }
    static GUID kPluginIid() {
        // Kind does not expose the plug-in id, so it is derived from the type. Music is the
        // fallback branch: a fourth kind would need its own branch, or it would ask for the music
        // interface.
        if constexpr (std::is_same_v<Plugin, ICoImagePlugin>) return IID_ICoImagePlugin;
        else if constexpr (std::is_same_v<Plugin, ICoMediaPlugin>) return IID_ICoMediaPlugin;
        else return IID_ICoMusicPlugin;
    }

    // Registers `spec`'s formats as the registry does: a codec made, offered and released.
    void Register(CodecSpec& spec) { EXPECT_EQ(face_->AddPlugin(Make(spec).Get()), S_OK); }

    // The codec for `path`, kept alive by the returned reference (and so cached).
    ComPtr<Plugin> Find(const std::u16string& path) {
        ComPtr<Plugin> codec;
        // The result is dropped on purpose: callers see a failure as a null pointer.
        face_->FindPlugin(codec.ReleaseAndGetAddressOf(), path.c_str());
        return codec;
    }

    static HRESULT Create(void* context, REFCLSID classId, IUnknown** out) {
        auto* self = static_cast<Host*>(context);
        // Counts requests, including those refused below, so a test can tell a cache hit from a
        // new attempt.
        ++self->creations_;
        for (auto& [name, spec] : self->specs_) {
            if (!IsEqualCLSID(spec.classId, classId) || self->refused_.count(name) != 0) continue;
            // The codec's single reference passes to the host through Detach; releasing it here as
            // well would leave the host with a dead pointer.
            ComPtr<Plugin> codec = self->Make(spec);
            *out = codec.Detach();
            return S_OK;
        }
        return REGDB_E_CLASSNOTREG;
    }

    ComPtr<Face> face_;
    typename K::Host* host_ = nullptr;
    ComPtr<ICoCodecPluginSink> sink_;
    // A map never moves its elements, so the references from Class and the pointers inside codecs
    // stay valid while further classes are added.
    std::map<std::string, CodecSpec> specs_;
    // Being present is what counts: a name stored with false is refused too.
    std::map<std::string, bool> refused_;  // classes the creator will not make
    std::vector<std::string> journal_;
    int creations_ = 0;
};

using Kinds = ::testing::Types<ImageKind, MediaKind, MusicKind>;
// Each TYPED_TEST below runs once per kind. The base class depends on the kind, so its members
// need `this->` and its types `TestFixture::`.
TYPED_TEST_SUITE(Host, Kinds);

const CLSID kBitmapId = {0xB1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const CLSID kOtherId = {0xB2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

TYPED_TEST(Host, FormatsAreListedOncePerClassWithTheirFilterText) {
    CodecSpec& bitmap = this->Class("bmp", kBitmapId, {{u"Bitmap", u"*.bmp;*.dib", 1}, {nullptr, nullptr, 1}});
    CodecSpec& none = this->Class("none", kOtherId, {});
    this->Register(bitmap);
    this->Register(bitmap);
    this->Register(none);
    // The two are the bitmap's own formats: its first registration lists both, its second adds
    // none because the class id is already known.
    EXPECT_EQ(this->host_->Core().FormatCount(), 2u) << "twice the same class, and one without formats";
    ASSERT_NE(this->face_->GetFilter(0), nullptr);
    EXPECT_EQ(std::u16string(this->face_->GetFilter(0)), u"Bitmap - (*.bmp;*.dib)|*.bmp;*.dib");
    EXPECT_EQ(std::u16string(this->face_->GetFilter(1)), u" - ()|") << "null strings are empty text";
    EXPECT_EQ(this->face_->GetFilter(2), nullptr);
    EXPECT_TRUE(bitmap.recordWasZeroed) << "each GetFormat gets a zeroed record";
    EXPECT_EQ(bitmap.alive, 0) << "AddPlugin keeps no codec";
    EXPECT_EQ(this->face_->AddPlugin(nullptr), E_POINTER);
}

TYPED_TEST(Host, FindPluginMatchesWholeExtensionsOfEnabledFormats) {
    const CLSID disabledId = {0xB0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
    this->Register(this->Class("off", disabledId, {{u"Off", u"*.bmp;*.gif", 0}, {u"Odd", u"*.odd", 2}}));
    this->Register(this->Class("bmp", kBitmapId, {{u"Bitmap", u"*.bmp;*.dib", 1}}));
    this->Register(this->Class("jpg", kOtherId, {{u"JPEG", u"*.jpg;*.jpeg;pcx", 1}}));
    // The matching rule, traced: "pg" occurs in "*.jpg" but follows 'j', not '.' or ';', and "bm"
    // in "*.bmp" is followed by 'p', not by ';' or the end. Both are therefore refused, while
    // "pcx" matches because it follows ';' and ends the list.
    struct Case {
        const char16_t* path;
        HRESULT expected;
        const char* codec;
    } cases[] = {
        {u"a.BMP", S_OK, "bmp"},           // without regard to case; the disabled entry first is passed over
        {u"c:\\x.y\\a.dib", S_OK, "bmp"},  // the last '.' counts
        {u"a.jpeg", S_OK, "jpg"},
        {u"PCX", S_OK, "jpg"},             // no '.': the whole path, here matching a pattern without one
        {u"a.pg", E_NOINTERFACE, nullptr}, // not the tail of *.jpg
        {u"a.peg", E_NOINTERFACE, nullptr},
        {u"a.", E_NOINTERFACE, nullptr},   // an empty extension matches nothing
        {u"a.gif", E_NOINTERFACE, nullptr},  // only a disabled format has it
        {u"a.odd", E_NOINTERFACE, nullptr},  // enabled is 1 or nothing
        {u"a.bm", E_NOINTERFACE, nullptr},
        {u"", E_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.path));
        ComPtr<typename TestFixture::Plugin> codec;
        EXPECT_EQ(this->face_->FindPlugin(codec.ReleaseAndGetAddressOf(), c.path), c.expected);
        if (c.codec == nullptr) {
            EXPECT_EQ(codec, nullptr);
        } else {
            ASSERT_NE(codec, nullptr);
            EXPECT_EQ(*codec->GetClassId(), this->specs_[c.codec].classId);
        }
    }
    ComPtr<typename TestFixture::Plugin> codec;
    EXPECT_EQ(this->face_->FindPlugin(codec.ReleaseAndGetAddressOf(), nullptr), E_INVALIDARG);
    EXPECT_EQ(this->specs_["off"].alive, 0) << "a disabled format's codec is never made";
}

TYPED_TEST(Host, AMatchWhoseCodecCannotBeMadeCountsAsNone) {
    this->Register(this->Class("first", kBitmapId, {{u"First", u"*.img", 1}}));
    this->Register(this->Class("second", kOtherId, {{u"Second", u"*.img", 1}}));
    // Affects the creator only: the format stays listed and still matches first, so the search has
    // to move on after the failed creation.
    this->refused_["first"] = true;
    ComPtr<typename TestFixture::Plugin> codec = this->Find(u"x.img");
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(*codec->GetClassId(), kOtherId);
    this->refused_["second"] = true;
    codec.Reset();  // the second goes out of the cache with its last reference
    EXPECT_EQ(this->Find(u"x.img"), nullptr);
}

TYPED_TEST(Host, TheCacheHoldsOnlyCodecsSomeoneElseKeeps) {
    CodecSpec& bitmap = this->Class("bmp", kBitmapId, {{u"Bitmap", u"*.bmp", 1}});
    this->Register(bitmap);
    ComPtr<typename TestFixture::Plugin> first = this->Find(u"a.bmp");
    ComPtr<typename TestFixture::Plugin> second = this->Find(u"b.bmp");
    EXPECT_EQ(first.Get(), second.Get()) << "the live codec is found in the cache";
    // Two lookups with different paths but the same class cost one creation.
    EXPECT_EQ(this->creations_, 1);
    EXPECT_EQ(this->host_->Core().CachedCount(), 1u);
    first.Reset();
    second.Reset();
    EXPECT_EQ(bitmap.alive, 0) << "the cache held no reference";
    EXPECT_EQ(this->host_->Core().CachedCount(), 0u) << "the last Release removed it";
    // The returned pointer is a temporary that dies with this statement, yet the codec had to be
    // made afresh, hence the second creation.
    EXPECT_NE(this->Find(u"a.bmp"), nullptr);
    EXPECT_EQ(this->creations_, 2);
    EXPECT_EQ(this->sink_->RemovePlugin(kOtherId), S_OK) << "an id that is not cached";
}

TYPED_TEST(Host, OpenOffersTheSourceInBucketThenNewestFirstOrder) {
    ComPtr<IUnknown> out;
    EXPECT_EQ(this->face_->Open(out.ReleaseAndGetAddressOf(), 7), E_FAIL) << "nothing cached";
    EXPECT_TRUE(this->journal_.empty());

    // Two classes in bucket 5 and one in bucket 2, made in this order.
    CodecSpec& older = this->Class("older", ClassInBucket(5, 1), {{u"A", u"*.a", 1}});
    CodecSpec& newer = this->Class("newer", ClassInBucket(5, 2), {{u"B", u"*.b", 1}});
    CodecSpec& low = this->Class("low", ClassInBucket(2, 3), {{u"C", u"*.c", 1}});
    for (CodecSpec* spec : {&older, &newer, &low}) this->Register(*spec);
    // These references keep the codecs cached; without them Open would find nothing to ask. Order
    // of creation matters within a bucket: "newer" is entered after "older" and so comes before
    // it, while "low" comes first by its bucket although made last.
    auto a = this->Find(u"x.a"), b = this->Find(u"x.b"), c = this->Find(u"x.c");

    EXPECT_EQ(this->face_->Open(out.ReleaseAndGetAddressOf(), 7), E_FAIL) << "the last failure";
    EXPECT_EQ(this->journal_, (std::vector<std::string>{"low open 7", "newer open 7", "older open 7"}));

    this->journal_.clear();
    // S_FALSE is a success code, so the walk must stop on it, and must return it rather than turn
    // it into S_OK.
    newer.openResult = S_FALSE;
    EXPECT_EQ(this->face_->Open(out.ReleaseAndGetAddressOf(), 9), S_FALSE) << "a success stops the walk";
    EXPECT_EQ(this->journal_, (std::vector<std::string>{"low open 9", "newer open 9"}));
    ComPtr<ILoaded> loaded;
    ASSERT_EQ(out.As(IID_Loaded, &loaded), S_OK);
    EXPECT_STREQ(loaded->Name(), "newer");
    EXPECT_EQ(this->face_->Open(nullptr, 9), E_POINTER);
}

TYPED_TEST(Host, OpenWalksOnWhenACodecRemovesItselfOrThrows) {
    CodecSpec& low = this->Class("low", ClassInBucket(1, 1), {{u"A", u"*.a", 1}});
    CodecSpec& thrower = this->Class("thrower", ClassInBucket(3, 2), {{u"B", u"*.b", 1}});
    CodecSpec& last = this->Class("last", ClassInBucket(9, 3), {{u"C", u"*.c", 1}});
    for (CodecSpec* spec : {&low, &thrower, &last}) this->Register(*spec);
    auto a = this->Find(u"x.a"), b = this->Find(u"x.b"), c = this->Find(u"x.c");
    low.removesItselfInOpen = true;
    thrower.throws = true;
    last.openResult = S_OK;

    ComPtr<IUnknown> out;
    EXPECT_EQ(this->face_->Open(out.ReleaseAndGetAddressOf(), 1), S_OK);
    EXPECT_EQ(this->journal_, (std::vector<std::string>{"low open 1", "thrower open 1", "last open 1"}));
    // `a` still holds the codec, so the entry went because of RemovePlugin and not because the
    // codec died.
    EXPECT_EQ(this->host_->Core().CachedCount(), 2u) << "the codec that removed itself is gone from the cache";

    // Only throwers and failures: the exception is the thrower's E_FAIL.
    last.openResult = E_ACCESSDENIED;
    this->journal_.clear();
    // Now "last", in the highest bucket, throws and "thrower" merely fails. The throw comes before
    // the result is read, so E_ACCESSDENIED is never returned and the walk ends on the exception.
    std::swap(last.throws, thrower.throws);
    EXPECT_EQ(this->face_->Open(out.ReleaseAndGetAddressOf(), 2), E_FAIL);
    EXPECT_EQ(out, nullptr);
}

TYPED_TEST(Host, LoadTriesTheExtensionsCodecThenWithTryAllEveryCachedOne) {
    CodecSpec& bitmap = this->Class("bmp", ClassInBucket(4, 1), {{u"Bitmap", u"*.bmp", 1}});
    CodecSpec& other = this->Class("other", ClassInBucket(8, 2), {{u"Other", u"*.oth", 1}});
    this->Register(bitmap);
    this->Register(other);
    auto keep = this->Find(u"x.oth");  // cached, found by no extension of the files below

    ComPtr<IUnknown> out;
    // With tryAll false only the extension's codec is asked, although "other" is cached, and its
    // failure is the result.
    EXPECT_EQ(this->face_->Load(out.ReleaseAndGetAddressOf(), u"a.bmp", false), E_FAIL);
    EXPECT_EQ(this->journal_, (std::vector<std::string>{"bmp load a.bmp one"}));

    this->journal_.clear();
    other.loadResult = S_OK;
    // The extension's codec is still cached during the walk (the host holds it), so it is offered
    // again in its place.
    EXPECT_EQ(this->face_->Load(out.ReleaseAndGetAddressOf(), u"a.bmp", true), S_OK) << "a later success";
    EXPECT_EQ(this->journal_,
              (std::vector<std::string>{"bmp load a.bmp all", "bmp load a.bmp all", "other load a.bmp all"}));
    ComPtr<ILoaded> loaded;
    ASSERT_EQ(out.As(IID_Loaded, &loaded), S_OK);
    EXPECT_STREQ(loaded->Name(), "other");

    // The last failure comes back.
    other.loadResult = E_ACCESSDENIED;
    this->journal_.clear();
    // The walk goes by bucket, 4 before 8, so "other" fails last and its code replaces the E_FAIL
    // of both "bmp" attempts.
    EXPECT_EQ(this->face_->Load(out.ReleaseAndGetAddressOf(), u"b.bmp", true), E_ACCESSDENIED);
    EXPECT_EQ(this->journal_,
              (std::vector<std::string>{"bmp load b.bmp all", "bmp load b.bmp all", "other load b.bmp all"}));
    EXPECT_EQ(out, nullptr);

    // No codec for the extension: only the walk.
    this->journal_.clear();
    // With tryAll false the failed lookup is the result, and the cached codec is not asked.
    EXPECT_EQ(this->face_->Load(out.ReleaseAndGetAddressOf(), u"c.xyz", false), E_NOINTERFACE);
    EXPECT_TRUE(this->journal_.empty());
    // A bad path is refused even with tryAll, rather than offered to the cached codecs.
    EXPECT_EQ(this->face_->Load(out.ReleaseAndGetAddressOf(), u"", true), E_INVALIDARG);
}

TYPED_TEST(Host, SaveAndSaveAsRefuseANullObjectBeforeAnyLookup) {
    this->Register(this->Class("bmp", kBitmapId, {{u"Bitmap", u"*.bmp", 1}}));
    // Starts non-zero, so the 0 checked below shows that the host cleared it before refusing.
    DWORD written = 7;
    EXPECT_EQ(this->face_->SaveAs(&written, nullptr, u"a.bmp"), E_INVALIDARG);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(this->face_->Save(nullptr, u"a.bmp"), E_INVALIDARG);
    EXPECT_EQ(this->creations_, 0);

    ComPtr<ILoaded> object;
    ASSERT_EQ(plat::com::CreateObjectAs<Loaded>(object.ReleaseAndGetAddressOf(), std::string("x")), S_OK);
    EXPECT_EQ(this->face_->SaveAs(&written, object.Get(), u"a.bmp"), S_OK);
    EXPECT_EQ(written, 42u);
    // The extension matches without regard to case, but the codec receives the path as written:
    // the journal says "b.BMP".
    EXPECT_EQ(this->face_->Save(object.Get(), u"b.BMP"), S_OK);
    EXPECT_EQ(this->face_->Save(object.Get(), u"c.gif"), E_NOINTERFACE);
    EXPECT_EQ(this->journal_, (std::vector<std::string>{"bmp saveas a.bmp", "bmp save b.BMP"}));
}

TYPED_TEST(Host, ADetachedHostCreatesNoCodecs) {
    this->Register(this->Class("bmp", kBitmapId, {{u"Bitmap", u"*.bmp", 1}}));
    // Must come before Detach: it is the one creation this test allows, and the final count of 1
    // shows that the creator was not even asked afterwards.
    auto live = this->Find(u"a.bmp");
    this->host_->Detach();
    EXPECT_EQ(this->Find(u"b.bmp").Get(), live.Get()) << "a live codec is still found";
    live.Reset();
    EXPECT_EQ(this->Find(u"b.bmp"), nullptr);
    EXPECT_EQ(this->creations_, 1);
}

TEST(CodecHost, BucketsAreTheXorOfTheFourWordsModulo17) {
    const CLSID id = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
    // The second word joins the two 16-bit fields with the first in the low half, 0x07080506, and
    // the last two read the byte array from its low end. The XOR is 0x1A0E0206, which is 14 modulo
    // 17.
    const DWORD words = 0x01020304u ^ 0x07080506u ^ 0x0C0B0A09u ^ 0x100F0E0Du;
    EXPECT_EQ(CodecBucketOf(id), words % 17);
    EXPECT_EQ(CodecBucketOf(GUID_NULL), 0u);
}

}  // namespace
