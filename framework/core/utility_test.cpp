/*
 * Checks the utility object through its COM interfaces: helper identity and reference counts,
 * aggregation, and what it defines in a script system. The script tests publish recording doubles
 * through the UtilityScript fixture. Init then defines objects and members in
 * RecordingScriptSystem, whose journal is compared with an expected list, and Call runs a recorded
 * callback with a FakeHandler and turns the value into text. The doubles are not reference
 * counted, so they must outlive the utilities that use them. Published services, the manual clock,
 * the built-in module switches and the crash handler are shared across tests, so a test that
 * changes one puts it back before it ends.
 */
#include "framework/core/utility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "framework/base/published.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/com/module_lock.h"
#include "platform/win32/builtin_modules.h"
#include "platform/win32/clock.h"
#include "platform/win32/wstr.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace velmora {
namespace {

using plat::com::ComPtr;
using plat::com::ThisModuleLock;

// Uses EXPECT_EQ because gtest's ASSERT macros need a function returning void. A failed creation
// is therefore reported but does not stop the caller, which goes on with whatever pointer came
// back.
ComPtr<ICoUtility> MakeUtility() {
    ComPtr<ICoUtility> utility;
    EXPECT_EQ(CCoUtility::Create(utility.ReleaseAndGetAddressOf()), S_OK);
    return utility;
}

// The utility's reference count now, read without changing it.
ULONG Count(IUnknown* object) {
    // The pair leaves the count as it was, and the value Release returns is the count from before
    // the call. The caller must hold a reference, since a Release that reached zero would destroy
    // the object.
    object->AddRef();
    return object->Release();
}

// Every helper of the utility, as IUnknown.
std::vector<IUnknown*> Helpers(ICoUtility* utility) {
    // The pointers are borrowed: they stay valid only while the caller holds the utility. The
    // information, timer and crash handler helpers are not in this list and have their own tests.
    return {utility->GetCode(), utility->GetEncrypt(), utility->GetRSA(), utility->GetZIP(), utility->GetMisc()};
}

TEST(Utility, GettersAnswerTheSameHelperWithoutAddingReferences) {
    ComPtr<ICoUtility> utility = MakeUtility();
    // Taken before the ten getter calls below, so a getter that added a reference would leave the
    // count higher at the final comparison.
    const ULONG before = Count(utility.Get());
    EXPECT_EQ(utility->GetCode(), utility->GetCode());
    EXPECT_EQ(utility->GetEncrypt(), utility->GetEncrypt());
    EXPECT_EQ(utility->GetRSA(), utility->GetRSA());
    EXPECT_EQ(utility->GetZIP(), utility->GetZIP());
    EXPECT_EQ(utility->GetMisc(), utility->GetMisc());
    EXPECT_EQ(Count(utility.Get()), before);

    // Each getter hands out the helper it names.
    EXPECT_EQ(utility->GetCode()->CRC32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(utility->GetRSA()->GetEncryptedSize(20), 36);
    EXPECT_EQ(utility->GetRSA()->GetDecryptedSize(20), 12);
    const char text[] = "compressed through the utility";
    // Preset to a non-null value so that the null check further down proves that Compress itself
    // cleared the pointer on failure. A pointer that started as null would pass even if it were
    // never written.
    CoZipBlock* block = reinterpret_cast<CoZipBlock*>(1);
    EXPECT_EQ(utility->GetZIP()->Compress(&block, text, sizeof text), E_OUTOFMEMORY) << "no memory service bound";
    EXPECT_EQ(block, nullptr);
}

TEST(Utility, SystemInformationAndTimerShareItsIdentity) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ICoInfo* info = utility->GetInfo();
    ASSERT_NE(info, nullptr);
    // A helper shares the utility's identity.
    ComPtr<ICoUtility> back;
    // ReleaseAndGetAddressOf drops any reference `back` still holds before the query writes a new
    // one, which is why the timer's query below can reuse the same variable.
    ASSERT_EQ(info->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(back.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(back.Get(), utility.Get());
    ICoTimer* timer = utility->GetTimer();
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(timer->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(back.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(back.Get(), utility.Get());
    EXPECT_NE(utility->GetMisc(), nullptr) << "the object factory exists";
}

TEST(Utility, HelpersShareTheUtilitysIdentityAndCount) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ComPtr<IUnknown> identity;
    ASSERT_EQ(utility.As(IID_IUnknown, &identity), S_OK);

    for (IUnknown* helper : Helpers(utility.Get())) {
        // Read afresh for each helper, while `identity` also holds a reference. The expectations
        // are therefore relative: AddRef through the helper must give one more than the utility
        // had, the utility must see the same figure, and Release must return to the start.
        const ULONG before = Count(utility.Get());
        EXPECT_EQ(helper->AddRef(), before + 1) << "a helper counts on the utility";
        EXPECT_EQ(Count(utility.Get()), before + 1);
        EXPECT_EQ(helper->Release(), before);

        // COM defines object identity by the pointer a query for IID_IUnknown returns, so equal
        // pointers here prove that helper and utility are one object. Both smart pointers end with
        // the loop body, so no reference carries over to the next helper.
        ComPtr<IUnknown> helperIdentity;
        ASSERT_EQ(helper->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(helperIdentity.ReleaseAndGetAddressOf())), S_OK);
        EXPECT_EQ(helperIdentity.Get(), identity.Get());
        ComPtr<ICoUtility> face;
        ASSERT_EQ(helper->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(face.ReleaseAndGetAddressOf())), S_OK);
        EXPECT_EQ(face.Get(), utility.Get());
    }
}

TEST(Utility, AnswersOnlyItsOwnInterfaces) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ComPtr<ICoScriptSink> sink;
    ASSERT_EQ(utility.As(IID_ICoScriptSink, &sink), S_OK);
    ComPtr<ICoScriptSink> sinkFromHelper;
    // The sink can be reached from a helper as well as from the utility, and both routes must give
    // the same pointer. The query back from the sink to ICoUtility then closes the circle.
    ASSERT_EQ(utility->GetZIP()->QueryInterface(IID_ICoScriptSink,
                                                reinterpret_cast<void**>(sinkFromHelper.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(sinkFromHelper.Get(), sink.Get());
    ComPtr<ICoUtility> back;
    ASSERT_EQ(sink.As(IID_ICoUtility, &back), S_OK);
    EXPECT_EQ(back.Get(), utility.Get());

    // The helpers have no IIDs; a timer made by the object factory is not the utility.
    for (const GUID& iid : {IID_ICoTimer, IID_ICoReport, IID_ICoMemory, IID_ICoScriptObject}) {
        // Four interfaces asked of two faces make eight refusals. The casts give both pointers one
        // type, which the braced list needs, and `out` starts non-null so that a refusal which
        // forgets to clear it is caught.
        for (IUnknown* asked : {static_cast<IUnknown*>(utility.Get()), static_cast<IUnknown*>(utility->GetZIP())}) {
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(asked->QueryInterface(iid, &out), E_NOINTERFACE);
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST(Utility, AHelperKeepsTheUtilityAlive) {
    // Other objects may already hold the module, so the lock checks below compare with this
    // starting figure and not with zero.
    const LONG locksBefore = ThisModuleLock().Count();
    // Raw pointers are used here because the test must choose the moment of each Release and read
    // the count it returns.
    ICoUtility* utility = nullptr;
    ASSERT_EQ(CCoUtility::Create(&utility), S_OK);
    ICoCode* code = utility->GetCode();
    code->AddRef();
    // The utility had its creation reference and the one taken through `code`, so 1 remains. From
    // here on `utility` is given up, and the object is reached through `code`.
    EXPECT_EQ(utility->Release(), 1u);

    // The helper still works on its living owner, and so does the utility behind it.
    EXPECT_EQ(code->CRC32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(ThisModuleLock().Count(), locksBefore + 1);
    ComPtr<ICoUtility> again;
    ASSERT_EQ(code->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(again.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(again->GetCode(), code);
    // Must happen before the last Release below: with `again` still holding a reference, that
    // Release would return 1 and the utility would stay alive.
    again.Reset();

    EXPECT_EQ(code->Release(), 0u);
    EXPECT_EQ(ThisModuleLock().Count(), locksBefore) << "the last helper reference destroys the utility";
}

// An outer object that aggregates the utility: it counts its own references and answers only
// IUnknown, so any delegation to it shows.
class Outer final : public IUnknown {
public:
    // Records the interface before deciding, so refused queries are listed in `asked` too. The
    // AddRef on success follows the COM rule that a returned interface carries a reference.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        asked.push_back(iid);
        if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
        AddRef();
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, because the test keeps this object on its stack. The plain
    // counter has no locking and suits a single thread.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    // Starts at 1 for the test's own reference, so the count returns to 1 once the faces of the
    // inner object are released.
    ULONG refs = 1;
    std::vector<GUID> asked;
};

TEST(Utility, AggregatedHelpersShowTheOuterIdentity) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoUtilityClassObject(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())), S_OK);

    // Without an outer object the factory must refuse, and must also overwrite this non-null
    // marker with null.
    void* alone = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICoUtility, &alone), E_FAIL) << "only inside an outer object";
    EXPECT_EQ(alone, nullptr);

    Outer outer;
    IUnknown* inner = nullptr;
    // COM aggregation requires the first request to be for IID_IUnknown. The pointer returned is
    // the inner object's own IUnknown, which has its own count and does not forward to the outer,
    // so the test can control the inner's lifetime with it.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_EQ(outer.refs, 1u) << "the inner holds no reference on its outer";

    ICoUtility* utility = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(&utility)), S_OK);
    EXPECT_EQ(outer.refs, 2u) << "a face of the inner counts on the outer";

    ICoZIP* zip = utility->GetZIP();
    // The helper's count is the outer's: 1 for the test, 2 with the ICoUtility face, 3 with this
    // reference, and back to 2 after the Release.
    EXPECT_EQ(zip->AddRef(), 3u);
    EXPECT_EQ(zip->Release(), 2u);
    IUnknown* identity = nullptr;
    // The query travels from the helper to the outer object, which answers with itself and goes
    // from 2 references to 3. Releasing `identity` brings it back to 2.
    ASSERT_EQ(zip->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    ASSERT_FALSE(outer.asked.empty());
    // Shows that the outer object really was asked. The pointer comparison alone would not show
    // which interface reached it.
    EXPECT_TRUE(IsEqualIID(outer.asked.back(), IID_IUnknown));

    // The face is released before the inner object, taking the outer from 2 to 1. The inner's own
    // count then falls to zero while the outer is still alive.
    utility->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(inner->Release(), 0u);
}

TEST(Utility, TheFrameworkObjectSetsUpItsUtility) {
    ComPtr<IVelmora> framework;
    ASSERT_EQ(VelmoraCreate(framework.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ICoUtility> utility;
    ASSERT_EQ(framework.As(IID_ICoUtility, &utility), S_OK);
    ComPtr<IVelmora> back;
    // The relation goes one way: the framework answers for ICoUtility, but the utility does not
    // answer for IVelmora. Code that holds just the utility cannot query its way back to the
    // framework.
    EXPECT_EQ(utility.As(IID_IVelmora, &back), E_NOINTERFACE) << "the service is an identity of its own";
    EXPECT_EQ(static_cast<CCoUtility*>(utility.Get())->ClockFrequency(), 10'000'000);

    // Init bound the compressed blocks to the framework's memory service.
    std::vector<BYTE> data(100'000, 'A');
    ICoZIP* zip = utility->GetZIP();
    CoZipBlock* block = nullptr;
    ASSERT_EQ(zip->Compress(&block, data.data(), static_cast<UINT>(data.size())), S_OK);
    // A run of 100,000 equal bytes must shrink to under 1000. The loose bound shows that
    // compression took place without tying the test to an exact size.
    EXPECT_LT(zip->GetSize(block), 1000u);
    // Sized in advance because Decompress receives just a destination pointer and no length, so
    // the caller has to provide room for the whole original.
    std::vector<BYTE> restored(data.size());
    EXPECT_EQ(zip->Decompress(block, restored.data()), S_OK);
    EXPECT_EQ(restored, data);
    EXPECT_EQ(zip->FreeBlock(block), S_OK);

    // The utility handed out outlives the framework object that made it.
    framework.Reset();
    // 0xCBF43926 is the well-known check value of standard CRC-32 over the nine digits, so a
    // correct answer proves the helper still computes and is not just a non-null pointer.
    EXPECT_EQ(utility->GetCode()->CRC32("123456789", 9), 0xCBF43926u);
}

// --- The script objects ----------------------------------------------------------------------------

// Reference counting that counts nothing: the doubles live on the test's stack and outlive the
// utility that holds them.
template <class I>
class Uncounted : public I {
public:
    // The default for the doubles is to refuse any interface and clear the output.
    // RecordingScriptSystem overrides this to hand out its global object, while NoGlobal relies on
    // the refusal.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The fixed answers 2 here and 1 from Release look like an object that somebody else still
    // holds, so a holder never sees a count of zero.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// What the doubles saw, one line per definition, and the line at which they fail.
struct Journal {
    std::vector<std::string> lines;
    std::string failAt;  // the definition that fails with `failure`
    HRESULT failure = E_FAIL;

    HRESULT Record(std::string line) {
        // Compared before the move, because the content of a moved-from string is unspecified. The
        // failing line is recorded as well, so it stands last in the journal when the caller stops
        // at the failure.
        const bool fail = line == failAt;
        lines.push_back(std::move(line));
        return fail ? failure : S_OK;
    }
};

// A member defined with DefineMethod or DefineProperty: what a script call would reach.
struct Callback {
    std::string object;
    std::string name;
    // The context given at definition time. It has to be passed back as the first argument of
    // `callback`, as UtilityScript::Call does.
    void* self;
    CoScriptCallback callback;
};

// A published object that records its definitions in the journal.
class RecordingObject final : public Uncounted<ICoScriptObject> {
public:
    RecordingObject(Journal* journal, std::vector<Callback>* callbacks, std::string name)
        : journal_(journal), callbacks_(callbacks), name_(std::move(name)) {}

    // The expected lists contain no child objects, so a call here leaves a line that makes the
    // journal comparison fail.
    HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject** out, ICoScriptSink*, const char*, INT, bool) override {
        *out = nullptr;
        return journal_->Record(name_ + ": unexpected child");
    }
    CoJSClass* STDMETHODCALLTYPE GetClass() override { return nullptr; }
    INT STDMETHODCALLTYPE GetTag() override { return 0; }
    const char* STDMETHODCALLTYPE GetName() override { return name_.c_str(); }
    DWORD_PTR STDMETHODCALLTYPE GetItem() override { return 0; }
    CoJSObject* STDMETHODCALLTYPE GetJSObject() override { return nullptr; }
    DWORD_PTR STDMETHODCALLTYPE GetInstance() override { return 0; }
    // Most kinds record just kind and name, for example "info property Counter". DefineInt and
    // DefineUCString also record the value, because the tests compare those figures and texts.
    HRESULT STDMETHODCALLTYPE DefineString(const char* name, const char*) override { return Line("string", name); }
    HRESULT STDMETHODCALLTYPE DefineBool(const char* name, bool) override { return Line("bool", name); }
    HRESULT STDMETHODCALLTYPE DefineDouble(const char* name, double) override { return Line("double", name); }
    HRESULT STDMETHODCALLTYPE DefineInt(const char* name, INT value) override {
        return journal_->Record(name_ + " int " + name + "=" + std::to_string(value));
    }
    HRESULT STDMETHODCALLTYPE DefineValue(const char* name, CoJSValue) override { return Line("value", name); }
    HRESULT STDMETHODCALLTYPE DefinePrivate(const char* name, void*) override { return Line("private", name); }
    HRESULT STDMETHODCALLTYPE DefineUCString(const char* name, const WCHAR* text) override {
        // A null text is written as "(null)", so a missing fact shows up in the journal as a line
        // of its own and is not passed to the converter.
        return journal_->Record(name_ + " text " + name + "=" + (text ? plat::ToUtf8(text) : "(null)"));
    }
    HRESULT STDMETHODCALLTYPE DefineField(const char* name, DWORD, DWORD, bool) override { return Line("field", name); }
    HRESULT STDMETHODCALLTYPE DefineMethod(const char* name, void* self, CoScriptCallback callback) override {
        // Stored before the line is recorded, so a definition told to fail is still present in
        // `callbacks`.
        callbacks_->push_back({name_, name, self, callback});
        return Line("method", name);
    }
    HRESULT STDMETHODCALLTYPE DefineProperty(const char* name, void* self, CoScriptCallback callback) override {
        callbacks_->push_back({name_, name, self, callback});
        return Line("property", name);
    }
    HRESULT STDMETHODCALLTYPE SetItem(DWORD_PTR) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetInstance(DWORD_PTR) override { return E_FAIL; }

private:
    HRESULT Line(const char* kind, const char* name) { return journal_->Record(name_ + " " + kind + " " + name); }

    Journal* journal_;
    std::vector<Callback>* callbacks_;
    std::string name_;
};

// A script system that records what is published in it. Its global object is "Global".
class RecordingScriptSystem final : public Uncounted<ICoScriptSystem> {
public:
    // Replaces the refusing default: the global object is obtained by asking the system for
    // ICoScriptObject. No AddRef is needed because the doubles do not count.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        if (!IsEqualIID(iid, IID_ICoScriptObject)) return E_NOINTERFACE;
        *out = static_cast<ICoScriptObject*>(&global);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CompileFile(CoJSScript** out, const WCHAR*) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject** out, CoJSObject* parent, ICoScriptSink* sink,
                                           const char* name, INT tag, bool isClass) override {
        *out = nullptr;
        // Stored before the journal can report a failure, so `sinks` also holds the sink of a
        // refused object.
        sinks.push_back(sink);
        // Builds lines such as "create seh tag 3 object" or "create timer tag 4 class". The parent
        // suffix appears for a non-null parent, so expected lines without it also check that the
        // objects are made with no parent.
        const HRESULT hr = journal.Record(std::string("create ") + name + " tag " + std::to_string(tag) +
                                          (isClass ? " class" : " object") + (parent ? " under a parent" : ""));
        if (FAILED(hr)) return hr;
        *out = &objects.emplace_back(&journal, &callbacks, name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateScript(ICoScript** out, DWORD) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DestroyScript(CoJSScript*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE LoadScript(ICoScript** out, const WCHAR*, DWORD) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    INT STDMETHODCALLTYPE GetObjectTag(CoJSObject*) override { return -1; }
    DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject*) override { return 0; }
    DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject*) override { return 0; }
    HRESULT STDMETHODCALLTYPE FindObject(ICoScriptObject** out, const char*) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject*, DWORD_PTR) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject*, DWORD_PTR) override { return E_FAIL; }

    // The member `name` of the object `object`, or null.
    const Callback* Find(const std::string& object, const std::string& name) const {
        // The first match wins. If two utilities define the same member in one system, the older
        // entry is found, so a test that makes a second utility clears the list first. The pointer
        // refers into the vector and is invalid once another member is added.
        for (const Callback& c : callbacks) {
            if (c.object == object && c.name == name) return &c;
        }
        return nullptr;
    }

    Journal journal;
    std::vector<Callback> callbacks;
    std::vector<ICoScriptSink*> sinks;
    // A deque, because adding at its end leaves existing elements where they are. CreateObject
    // hands out their addresses, which a growing vector would invalidate.
    std::deque<RecordingObject> objects;
    // Holds the addresses of the journal and the callback list of this very object, so a copy of
    // the system would still write into the one it was copied from.
    RecordingObject global{&journal, &callbacks, "Global"};
};

// A call context with given arguments that records the values it makes. A value is the index of
// its entry in `made` plus one; undefined is 0.
class FakeHandler final : public Uncounted<ICoScriptHandler> {
public:
    struct Made {
        char kind;  // 'b' boolean, 'i' integer, 'd' number
        double number;
    };
    // An argument: a boolean, or a string when `text` is set.
    struct Arg {
        bool flag;
        const WCHAR* text;
    };

    // With `getter` true the call stands for reading a property, with false for writing it.
    // Methods in these tests are called with the default.
    explicit FakeHandler(std::vector<Arg> args = {}, bool getter = true) : args_(std::move(args)), getter_(getter) {}

    // What `value` stands for: "undefined", "true", "false" or the number.
    std::string Show(CoJSValue value) const {
        if (value.bits == 0) return "undefined";
        // The handle is an index plus one, so 1 refers to the first entry. Passing a value from a
        // different handler would show the wrong entry, or make at() throw.
        const Made& m = made.at(value.bits - 1);
        if (m.kind == 'b') return m.number != 0 ? "true" : "false";
        // to_string writes six decimals, and the trailing zeros are then cut but the point stays:
        // 1536.5 gives "1536.5", 123456789 gives "123456789." and the integer 9 gives "9. int".
        // The expected texts in the tests depend on this form.
        std::string text = std::to_string(m.number);
        return text.substr(0, text.find_last_not_of('0') + 1) + (m.kind == 'i' ? " int" : "");
    }

    UINT STDMETHODCALLTYPE GetArgCount() override { return static_cast<UINT>(args_.size()); }
    CoJSValue STDMETHODCALLTYPE VoidValue() override { return {0}; }
    // Strings and objects are recorded with the number 0 and their own kind letter, so their
    // content is lost. They still get a distinct non-zero handle.
    CoJSValue STDMETHODCALLTYPE NewString(const char*) override { return Make('s', 0); }
    CoJSValue STDMETHODCALLTYPE BoolValue(bool value) override { return Make('b', value ? 1 : 0); }
    CoJSValue STDMETHODCALLTYPE DoubleValue(double value) override { return Make('d', value); }
    CoJSValue STDMETHODCALLTYPE FloatValue(FLOAT value) override { return Make('d', value); }
    CoJSValue STDMETHODCALLTYPE IntValue(INT value) override { return Make('i', value); }
    CoJSValue STDMETHODCALLTYPE ObjectValue(CoJSObject*) override { return Make('o', 0); }
    CoJSValue STDMETHODCALLTYPE NewUCString(const WCHAR*) override { return Make('s', 0); }
    INT STDMETHODCALLTYPE GetTag() override { return 0; }
    const char* STDMETHODCALLTYPE GetClassName() override { return ""; }
    bool STDMETHODCALLTYPE GetArgString(UINT, const char**) override { return false; }
    bool STDMETHODCALLTYPE GetArgBool(UINT index, bool* out) override {
        // An argument counts as a boolean when it has no text, and GetArgUCString applies the
        // opposite test. An index past the end or the wrong kind returns false and leaves the
        // output untouched.
        if (index >= args_.size() || args_[index].text != nullptr) return false;
        *out = args_[index].flag;
        return true;
    }
    bool STDMETHODCALLTYPE GetArgChar(UINT, signed char*) override { return false; }
    bool STDMETHODCALLTYPE GetArgDouble(UINT, double*) override { return false; }
    bool STDMETHODCALLTYPE GetArgFloat(UINT, FLOAT*) override { return false; }
    bool STDMETHODCALLTYPE GetArgInt(UINT, INT*) override { return false; }
    bool STDMETHODCALLTYPE GetArgValue(UINT, CoJSValue*) override { return false; }
    bool STDMETHODCALLTYPE GetArgObject(UINT, CoJSObject**) override { return false; }
    bool STDMETHODCALLTYPE GetArgFunction(UINT, CoJSObject**) override { return false; }
    bool STDMETHODCALLTYPE GetArgInstance(UINT, DWORD_PTR*) override { return false; }
    bool STDMETHODCALLTYPE GetArgUCString(UINT index, const WCHAR** out) override {
        if (index >= args_.size() || args_[index].text == nullptr) return false;
        *out = args_[index].text;
        return true;
    }
    DWORD_PTR STDMETHODCALLTYPE GetItem() override { return 0; }
    DWORD_PTR STDMETHODCALLTYPE GetInstance() override { return 0; }
    INT STDMETHODCALLTYPE GetObjectTag(CoJSObject*) override { return -1; }
    DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject*) override { return 0; }
    DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject*) override { return 0; }
    HRESULT STDMETHODCALLTYPE GetScript(ICoScript** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    bool STDMETHODCALLTYPE IsGetter() override { return getter_; }
    HRESULT STDMETHODCALLTYPE SetItem(DWORD_PTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetInstance(DWORD_PTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject*, DWORD_PTR) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject*, DWORD_PTR) override { return E_FAIL; }

    std::vector<Made> made;

private:
    CoJSValue Make(char kind, double number) {
        made.push_back({kind, number});
        // The size after the push is the new entry's index plus one. The first value therefore
        // gets 1, and 0 stays free for undefined.
        return {made.size()};
    }

    std::vector<Arg> args_;
    bool getter_;
};

// A memory service with fixed figures that counts how often they are read.
class FixedMemory final : public Uncounted<ICoMemory> {
public:
    void* STDMETHODCALLTYPE Alloc(UINT) override { return nullptr; }
    FLOAT STDMETHODCALLTYPE Available() override {
        ++reads;
        // This figure and the one in Total are exact in binary floating point, so widening them to
        // double and printing them gives precisely the expected text.
        return 1536.5f;
    }
    void STDMETHODCALLTYPE Copy(void*, const void*, UINT) override {}
    HRESULT STDMETHODCALLTYPE CreateMemFile(ICoFile** out, UINT) override { return Refuse(out); }
    HRESULT STDMETHODCALLTYPE CreateMemFileOn(ICoFile** out, void*, UINT) override { return Refuse(out); }
    void STDMETHODCALLTYPE Free(void*) override {}
    HRESULT STDMETHODCALLTYPE CreateImage(ICoImage** out, INT, INT, INT, INT, void*) override { return Refuse(out); }
    UINT STDMETHODCALLTYPE GetSize(void*) override { return 0; }
    void* STDMETHODCALLTYPE Realloc(void*, UINT) override { return nullptr; }
    FLOAT STDMETHODCALLTYPE Total() override {
        ++reads;
        return 4096.25f;
    }

    int reads = 0;

private:
    // A template so that the file and image creators can share one refusal: clear the output, then
    // report out of memory.
    template <class T>
    static HRESULT Refuse(T** out) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
};

// System information of a machine reporting DirectX 9.0c and operating-system version 6.1.
class FixedInfo final : public Uncounted<ICoInfo> {
public:
    ULONGLONG STDMETHODCALLTYPE GetCounter() override { return 0; }
    // Decimal 24691. By the constants listed in AllDefinitions it is 1 + 2 + 16 + 32 + 64 + 8192 +
    // 16384: CPUID, STD, TSC, MMX, CMOV, SSE and SSE2.
    DWORD STDMETHODCALLTYPE GetCPUFeatures() override { return 0x6073; }
    FLOAT STDMETHODCALLTYPE GetCPUFrequency() override { return 2.5f; }
    const WCHAR* STDMETHODCALLTYPE GetCPUName(INT index) override { return index == 0 ? u"Test CPU" : u""; }
    INT STDMETHODCALLTYPE GetCPUCores() override { return 4; }
    INT STDMETHODCALLTYPE GetCPUThreads() override { return 8; }
    const WCHAR* STDMETHODCALLTYPE GetCPUVendor() override { return u"GenuineIntel"; }
    DWORD STDMETHODCALLTYPE GetDXVersion() override { return 0x00090003; }
    // Deliberately null, to cover a fact that has no text; the expected line is "info text
    // osDescription=(null)".
    const WCHAR* STDMETHODCALLTYPE GetOSDescription() override { return nullptr; }
    // The high byte is the major and the low byte the minor version, so 0x0601 must be defined as
    // osMajor 6 and osMinor 1.
    DWORD STDMETHODCALLTYPE GetOSVersion() override { return 0x0601; }
    const WCHAR* STDMETHODCALLTYPE GetOSSystemDir() override { return u"C:\\Windows\\system32"; }
    const WCHAR* STDMETHODCALLTYPE GetOSDirectory() override { return u"C:\\Windows"; }
    ULONGLONG STDMETHODCALLTYPE GetClockCounter() override { return 0; }
};

// Stands in for the framework object that publishes the services the utility reads.
IVelmora* Publisher() {
    // A static gives the same address at each call, so publishing and withdrawing name the same
    // publisher. The pointer is an identity token with no IVelmora behind it and must not be
    // called through.
    static int token;
    return reinterpret_cast<IVelmora*>(&token);
}

// Everything DefineScriptObjects defines, in order, with the fixed facts that `facts` answers.
std::vector<std::string> AllDefinitions(ICoInfo* facts) {
    std::vector<std::string> all = {
        "create seh tag 3 object",  "seh method Enable",      "seh method SetDumpFile", "seh method SetSendEmail",
        "create info tag 1 object", "info property cpuFrequency", "info property Counter",
        "info property dxMajor",    "info property dxMinor",
    };
    auto text = [](const WCHAR* t) { return plat::ToUtf8(t); };
    // These values come from the information object passed in, so the list fits whatever machine
    // runs the test. The order matters, because the journal is compared line by line.
    for (const std::string& fact : {
             "info int cpuFeature=" + std::to_string(static_cast<INT>(facts->GetCPUFeatures())),
             "info int cpuThreads=" + std::to_string(facts->GetCPUThreads()),
             "info int cpuCores=" + std::to_string(facts->GetCPUCores()),
             "info text cpuVendor=" + text(facts->GetCPUVendor()),
             "info text cpuName=" + text(facts->GetCPUName(0)),
             "info text osDescription=" + text(facts->GetOSDescription()),
             "info text osDirectory=" + text(facts->GetOSDirectory()),
             "info text osSystemDir=" + text(facts->GetOSSystemDir()),
             "info int osMajor=" + std::to_string(facts->GetOSVersion() >> 8),
             "info int osMinor=" + std::to_string(facts->GetOSVersion() & 0xFF),
         }) {
        all.push_back(fact);
    }
    // Defined on the global object, between the info object's facts and the mem object. The values
    // are single bits, with none listed for 8.
    for (const char* constant : {"CPU_CPUID=1", "CPU_STD=2", "CPU_EXT=4", "CPU_TSC=16", "CPU_MMX=32", "CPU_CMOV=64",
                                 "CPU_3DNOW=128", "CPU_3DNOWEXT=256", "CPU_MMXEXT=512", "CPU_SSEFP=1024",
                                 "CPU_K6MTRR=2048", "CPU_P6MTRR=4096", "CPU_SSE=8192", "CPU_SSE2=16384"}) {
        all.push_back(std::string("Global int ") + constant);
    }
    for (const char* line : {"create mem tag 2 object", "mem property Available", "mem property Total",
                             "create timer tag 4 class", "timer property Counter"}) {
        all.push_back(line);
    }
    return all;
}

// A utility set up while a recording script system and a fixed memory service are published.
class UtilityScript : public ::testing::Test {
protected:
    void SetUp() override { Publish(&memory_); }
    // Published services outlive a single test. Left in place, they would reach later tests that
    // expect no memory service and would point to destroyed doubles.
    void TearDown() override { WithdrawServices(Publisher()); }

    void Publish(ICoMemory* memory) {
        // Starts from a new set each time, so a second call with a null memory service replaces
        // the earlier set and does not add to it.
        PublishedServices services;
        services.scriptSystem = &scripts_;
        services.memory = memory;
        ASSERT_EQ(PublishServices(Publisher(), services), S_OK);
    }

    // Runs member `name` of `object` as a script would; "missing" when it was not defined.
    std::string Call(const std::string& object, const std::string& name, FakeHandler&& handler) {
        const Callback* member = scripts_.Find(object, name);
        if (member == nullptr) return "missing";
        // The value is only an index into this handler's list, so the same handler must both serve
        // the call and translate the result.
        return handler.Show(member->callback(member->self, &handler));
    }

    RecordingScriptSystem scripts_;
    FixedMemory memory_;
};

TEST_F(UtilityScript, InitPublishesTheObjectsMembersAndConstantsInOrder) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ASSERT_EQ(static_cast<CCoUtility*>(utility.Get())->Init(), S_OK);
    EXPECT_EQ(scripts_.journal.lines, AllDefinitions(utility->GetInfo()));

    // Every object has the utility's sink, every member the utility as its context.
    ComPtr<ICoScriptSink> sink;
    ASSERT_EQ(utility.As(IID_ICoScriptSink, &sink), S_OK);
    // One sink for each of the four objects seh, info, mem and timer. The ten callbacks checked
    // below are 3 for seh, 4 for info, 2 for mem and 1 for timer.
    ASSERT_EQ(scripts_.sinks.size(), 4u);
    for (ICoScriptSink* given : scripts_.sinks) EXPECT_EQ(given, sink.Get());
    ASSERT_EQ(scripts_.callbacks.size(), 10u);
    for (const Callback& member : scripts_.callbacks) {
        // A void pointer carries no type, and a class with several bases can have a different
        // address for each of them. The context must therefore be exactly the ICoUtility address
        // and not that of another face.
        EXPECT_EQ(member.self, static_cast<void*>(utility.Get())) << member.object << "." << member.name;
    }
}

TEST_F(UtilityScript, AFailureStopsTheDefinitionsAfterIt) {
    // The definition that fails; everything after it stays undefined and its failure is Init's.
    ComPtr<ICoUtility> first = MakeUtility();
    const std::vector<std::string> all = AllDefinitions(first->GetInfo());
    // Built from the facts of the machine running the test. The string must live through the loop,
    // because the list below keeps a pointer to its characters.
    const std::string vendorLine = "info text cpuVendor=" + plat::ToUtf8(first->GetInfo()->GetCPUVendor());
    for (const char* failing : {"create seh tag 3 object", "create info tag 1 object", vendorLine.c_str(),
                                "Global int CPU_SSE=8192",
                                "create mem tag 2 object", "mem property Available", "create timer tag 4 class"}) {
        SCOPED_TRACE(failing);
        // A fresh system for each failing line, so that no lines carry over. It is declared before
        // the utility and is therefore destroyed after it.
        RecordingScriptSystem scripts;
        scripts.journal.failAt = failing;
        // Differs from the journal's default of E_FAIL, so the result shows that the definition's
        // own failure code is passed on.
        scripts.journal.failure = E_OUTOFMEMORY;
        ComPtr<ICoUtility> utility = MakeUtility();
        EXPECT_EQ(static_cast<CCoUtility*>(utility.Get())->DefineScriptObjects(&scripts), E_OUTOFMEMORY);

        const auto last = std::find(all.begin(), all.end(), failing);
        ASSERT_NE(last, all.end());
        // The end is one past the failing line, because a failing definition is recorded too. For
        // "create seh tag 3 object" the journal must hold exactly that one line.
        EXPECT_EQ(scripts.journal.lines, std::vector<std::string>(all.begin(), last + 1));
    }
}

TEST_F(UtilityScript, WithoutAGlobalObjectNothingIsDefined) {
    // Inherits the refusal of every interface, so the request for the global object fails. The
    // other methods count their calls, which shows whether anything was attempted after that
    // refusal.
    class NoGlobal final : public Uncounted<ICoScriptSystem> {
    public:
        HRESULT STDMETHODCALLTYPE CompileFile(CoJSScript**, const WCHAR*) override { return Unexpected(); }
        HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject**, CoJSObject*, ICoScriptSink*, const char*, INT,
                                               bool) override {
            return Unexpected();
        }
        HRESULT STDMETHODCALLTYPE CreateScript(ICoScript**, DWORD) override { return Unexpected(); }
        HRESULT STDMETHODCALLTYPE DestroyScript(CoJSScript*) override { return Unexpected(); }
        HRESULT STDMETHODCALLTYPE LoadScript(ICoScript**, const WCHAR*, DWORD) override { return Unexpected(); }
        INT STDMETHODCALLTYPE GetObjectTag(CoJSObject*) override { return Unexpected(); }
        DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject*) override { return Unexpected(); }
        DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject*) override { return Unexpected(); }
        HRESULT STDMETHODCALLTYPE FindObject(ICoScriptObject**, const char*) override { return Unexpected(); }
        HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject*, DWORD_PTR) override { return Unexpected(); }
        HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject*, DWORD_PTR) override { return Unexpected(); }
        int calls = 0;

    private:
        HRESULT Unexpected() {
            ++calls;
            return E_FAIL;
        }
    } system;
    ComPtr<ICoUtility> utility = MakeUtility();
    EXPECT_EQ(static_cast<CCoUtility*>(utility.Get())->DefineScriptObjects(&system), E_NOINTERFACE);
    EXPECT_EQ(system.calls, 0);
    EXPECT_EQ(static_cast<CCoUtility*>(utility.Get())->DefineScriptObjects(nullptr), E_POINTER);
}

TEST_F(UtilityScript, MemoryFiguresAreReadFromTheMemoryServiceAtEachRead) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ASSERT_EQ(static_cast<CCoUtility*>(utility.Get())->Init(), S_OK);

    EXPECT_EQ(Call("mem", "Available", FakeHandler()), "1536.5");
    EXPECT_EQ(Call("mem", "Total", FakeHandler()), "4096.25");
    EXPECT_EQ(Call("mem", "Available", FakeHandler()), "1536.5");
    // Three reads for three calls: the figures are not cached, and Init did not read them either.
    EXPECT_EQ(memory_.reads, 3);

    // Read-only: a write changes nothing and yields undefined.
    EXPECT_EQ(Call("mem", "Total", FakeHandler({{true, nullptr}}, false)), "undefined");
    EXPECT_EQ(memory_.reads, 3);

    // Without a memory service there is no figure to give.
    Publish(nullptr);
    // The utility was set up while a memory service was published, yet now finds none. The
    // callback therefore depends on what is published at the moment of the call, not at Init.
    EXPECT_EQ(Call("mem", "Available", FakeHandler()), "undefined");
    EXPECT_EQ(Call("mem", "Total", FakeHandler()), "undefined");
}

TEST_F(UtilityScript, LivePropertiesReadTheSystemInformation) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ASSERT_EQ(static_cast<CCoUtility*>(utility.Get())->Init(), S_OK);

    // With the manual clock time stands still between calls, so the counts can be compared
    // exactly. It has to be switched off again, since the setting is not tied to this utility.
    plat::ClockSetManual(true);
    plat::ClockSetCounter(123456789);
    // The clock count, read at each read, on the performance counter without a sound clock.
    EXPECT_EQ(Call("info", "Counter", FakeHandler()), "123456789.");
    EXPECT_EQ(Call("timer", "Counter", FakeHandler()), "123456789.");
    plat::ClockAdvance(10000000);
    EXPECT_EQ(Call("info", "Counter", FakeHandler()), "133456789.");
    EXPECT_EQ(Call("timer", "Counter", FakeHandler()), "133456789.");
    plat::ClockSetManual(false);

    // Whole megahertz of the 10 MHz counter, over 1000.
    EXPECT_EQ(Call("info", "cpuFrequency", FakeHandler()), "0.01");
    // No DirectX on these machines.
    EXPECT_EQ(Call("info", "dxMajor", FakeHandler()), "0. int");
    EXPECT_EQ(Call("info", "dxMinor", FakeHandler()), "0. int");
    // Read-only: a write yields undefined.
    EXPECT_EQ(Call("info", "dxMajor", FakeHandler({{true, nullptr}}, false)), "undefined");
}

TEST_F(UtilityScript, WithTheSoundAndDiagnosticModulesTheLivePropertiesReadThem) {
    // Both modules are enabled before the utility is made, so it can find them during its set-up.
    // The inner block destroys the utility before the clock and the modules are put back.
    plat::SetBuiltinModuleEnabled("dsound.dll", true);
    plat::SetBuiltinModuleEnabled("dxdiagn.dll", true);
    plat::ClockSetManual(true);
    {
        ComPtr<ICoUtility> utility = MakeUtility();
        ASSERT_EQ(static_cast<CCoUtility*>(utility.Get())->Init(), S_OK);
        EXPECT_EQ(Call("info", "dxMajor", FakeHandler()), "9. int");
        EXPECT_EQ(Call("info", "dxMinor", FakeHandler()), "0. int");
        // The sound clock counts bytes of the looping buffer: 44100 a second.
        EXPECT_EQ(Call("info", "Counter", FakeHandler()), "0.");
        // Ten million ticks are one second of the 10 MHz counter, so the sound clock must move
        // from 0 to 44100.
        plat::ClockAdvance(10000000);
        EXPECT_EQ(Call("info", "Counter", FakeHandler()), "44100.");
        EXPECT_EQ(Call("timer", "Counter", FakeHandler()), "44100.");
    }
    plat::ClockSetManual(false);
    plat::ResetBuiltinModules();
}

// A framework object that only knows its home directory.
class HomeFramework final : public Uncounted<IVelmora> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID, IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateInterface(REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetClassEntry(const GUID*, UINT, IID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetModuleInfo(CoModuleInfo*, UINT) override { return E_NOTIMPL; }
    // The home directory that a bare dump name is joined to: "x.dmp" becomes "/tmp/x.dmp" in the
    // crash handler test below.
    const WCHAR* STDMETHODCALLTYPE GetStartupPath() override { return u"/tmp/"; }
    UINT STDMETHODCALLTYPE GetVersion() override { return 0; }
    HRESULT STDMETHODCALLTYPE FreeUnusedModules() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterPlugins(const WCHAR*) override { return E_NOTIMPL; }
};

TEST_F(UtilityScript, SehMethodsAnswerTheCrashHandler) {
    // The crash handler's state lasts beyond one utility, so it is reset before, during and after
    // this test to keep the cases apart.
    ResetCrashHandlerForTesting();
    {
        ComPtr<ICoUtility> utility = MakeUtility();
        ASSERT_EQ(static_cast<CCoUtility*>(utility.Get())->Init(), S_OK);
        EXPECT_EQ(Call("seh", "Enable", FakeHandler({{true, nullptr}})), "true");
        // The answer reports whether the call worked, not the new setting, so switching off also
        // yields "true". A call without an argument yields "false".
        EXPECT_EQ(Call("seh", "Enable", FakeHandler({{false, nullptr}})), "true");
        EXPECT_EQ(Call("seh", "Enable", FakeHandler()), "false") << "no argument";
        EXPECT_EQ(Call("seh", "SetSendEmail", FakeHandler({{false, u"dev@example.org"}})), "true");
    }
    {
        // The debugging library switched off: a new utility looks for it and fails.
        ResetCrashHandlerForTesting();
        ASSERT_TRUE(plat::SetBuiltinModuleEnabled("dbghelp", false));
        // Needed because Find returns the first match: an old entry would call back with the
        // address of the destroyed utility.
        scripts_.callbacks.clear();  // the first utility's members went with it
        ComPtr<ICoUtility> utility = MakeUtility();
        ASSERT_EQ(static_cast<CCoUtility*>(utility.Get())->Init(), S_OK);
        EXPECT_EQ(Call("seh", "Enable", FakeHandler({{true, nullptr}})), "false");
        plat::ResetBuiltinModules();
        ResetCrashHandlerForTesting();
    }
    // The fixture's publisher is a stand-in without a home: publish one that has it.
    WithdrawServices(Publisher());
    HomeFramework home;
    PublishedServices services;
    services.scriptSystem = &scripts_;
    services.memory = &memory_;
    // From here a dump file can be resolved, because this publisher answers GetStartupPath. `home`
    // is a local object, so it is withdrawn again before the test ends.
    ASSERT_EQ(PublishServices(&home, services), S_OK);
    {
        scripts_.callbacks.clear();
        ComPtr<ICoUtility> utility = MakeUtility();
        ASSERT_EQ(static_cast<CCoUtility*>(utility.Get())->Init(), S_OK);
        EXPECT_EQ(Call("seh", "SetDumpFile", FakeHandler({{false, u"x.dmp"}})), "true");
        EXPECT_STREQ(CrashDumpHostPath(), "/tmp/x.dmp");
        // A refused name must leave the earlier choice alone, so the path is checked again after
        // this call.
        EXPECT_EQ(Call("seh", "SetDumpFile", FakeHandler({{false, u"../x"}})), "false");
        EXPECT_STREQ(CrashDumpHostPath(), "/tmp/x.dmp");
    }
    WithdrawServices(&home);
    ResetCrashHandlerForTesting();
}

TEST(Utility, TheCrashHandlerSharesTheUtilitysIdentity) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ICoSEH* seh = utility->GetSEH();
    ASSERT_NE(seh, nullptr);
    EXPECT_EQ(utility->GetSEH(), seh);
    ComPtr<ICoUtility> again;
    ASSERT_EQ(seh->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(again.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(again.Get(), utility.Get());
}

TEST_F(UtilityScript, TheSinkRefusesConstructionAndIgnoresTheRest) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ComPtr<ICoScriptSink> sink;
    ASSERT_EQ(utility.As(IID_ICoScriptSink, &sink), S_OK);
    FakeHandler handler;
    // Refusal is reported through the result alone: the handler's list of made values must still
    // be empty at the end.
    EXPECT_EQ(sink->OnConstruct(&handler), E_FAIL);
    EXPECT_EQ(sink->OnFinalize(&handler), S_OK);
    EXPECT_EQ(sink->OnAssign(&handler), S_OK);
    EXPECT_TRUE(handler.made.empty());
}

TEST(UtilityInfoFacts, AreDefinedOnceInOrder) {
    RecordingScriptSystem scripts;
    // Built directly on the journal, without a script system creating it, because DefineInfoFacts
    // takes the object to fill as an argument.
    RecordingObject info(&scripts.journal, &scripts.callbacks, "info");
    FixedInfo facts;
    ASSERT_EQ(DefineInfoFacts(&info, &facts), S_OK);
    const std::vector<std::string> expected = {
        "info int cpuFeature=24691",       "info int cpuThreads=8",
        "info int cpuCores=4",             "info text cpuVendor=GenuineIntel",
        "info text cpuName=Test CPU",      "info text osDescription=(null)",
        "info text osDirectory=C:\\Windows", "info text osSystemDir=C:\\Windows\\system32",
        "info int osMajor=6",              "info int osMinor=1",
    };
    EXPECT_EQ(scripts.journal.lines, expected);

    // The first failure stops the rest.
    scripts.journal.lines.clear();
    // cpuName is the fifth fact, so five lines must remain, the failing one included. The journal
    // was cleared first because it still held the ten lines of the successful run.
    scripts.journal.failAt = "info text cpuName=Test CPU";
    EXPECT_EQ(DefineInfoFacts(&info, &facts), E_FAIL);
    EXPECT_EQ(scripts.journal.lines, std::vector<std::string>(expected.begin(), expected.begin() + 5));

    EXPECT_EQ(DefineInfoFacts(nullptr, &facts), E_POINTER);
    EXPECT_EQ(DefineInfoFacts(&info, nullptr), E_POINTER);
}

TEST(UtilityScriptDumpFile, OnlyABareNameInTheHomeDirectory) {
    // A null `path` means the output must keep its earlier content. An empty one is a real result:
    // the empty name is accepted and stands for no dump.
    struct Case {
        const WCHAR* home;
        const WCHAR* name;
        HRESULT result;
        const char16_t* path;
    };
    // Kept in a named variable because the table stores just a pointer to its characters, which
    // must stay valid through the loop.
    const std::u16string longName(260, u'a');
    // The home may end with a slash or not; the joined path has exactly one. Names with either
    // kind of slash, a colon or a line break are refused, as are "." and "..", while "..dmp"
    // passes, so leading dots alone are no ground for refusal. A null or empty home gives E_FAIL,
    // which sets it apart from a bad name.
    const Case cases[] = {
        {u"/opt/game/", u"crash.dmp", S_OK, u"/opt/game/crash.dmp"},
        {u"/opt/game", u"crash.dmp", S_OK, u"/opt/game/crash.dmp"},
        {u"/opt/game/", u"..dmp", S_OK, u"/opt/game/..dmp"},
        {u"/opt/game/", u"", S_OK, u""},  // no dump
        {u"/opt/game/", u"../crash.dmp", E_INVALIDARG, nullptr},
        {u"/opt/game/", u"/etc/passwd", E_INVALIDARG, nullptr},
        {u"/opt/game/", u"sub/crash.dmp", E_INVALIDARG, nullptr},
        {u"/opt/game/", u"..\\crash.dmp", E_INVALIDARG, nullptr},
        {u"/opt/game/", u"C:crash.dmp", E_INVALIDARG, nullptr},
        {u"/opt/game/", u"..", E_INVALIDARG, nullptr},
        {u"/opt/game/", u".", E_INVALIDARG, nullptr},
        {u"/opt/game/", u"crash\n.dmp", E_INVALIDARG, nullptr},
        {u"/opt/game/", longName.c_str(), E_INVALIDARG, nullptr},
        {nullptr, u"crash.dmp", E_FAIL, nullptr},
        {u"", u"crash.dmp", E_FAIL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.name));
        // A marker set anew for each case, so that a failing call which writes to the output is
        // noticed.
        std::u16string path = u"untouched";
        EXPECT_EQ(ResolveScriptDumpFile(c.home, c.name, &path), c.result);
        EXPECT_EQ(path, c.path ? std::u16string(c.path) : std::u16string(u"untouched"));
    }
    std::u16string path;
    // A null name or output is a caller's error and gives E_POINTER, unlike the null home in the
    // table above, which gives E_FAIL.
    EXPECT_EQ(ResolveScriptDumpFile(u"/opt/game/", nullptr, &path), E_POINTER);
    EXPECT_EQ(ResolveScriptDumpFile(u"/opt/game/", u"crash.dmp", nullptr), E_POINTER);
}


}  // namespace
}  // namespace velmora
