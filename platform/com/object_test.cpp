/*
 * Exercises the COM object base, class factories, ComPtr, the module lock and the mapping of
 * exceptions to HRESULTs. Small test classes report their constructions and destructions, and some
 * their FinalRelease calls, to global tallies. The ComObjects fixture clears the tallies before
 * each test and checks around it that the module's lock count is 0. Tests follow ownership through
 * the values AddRef and Release return, then read the tallies to see when an object really went.
 * Tallies and lock are shared by the whole program, so a test must release whatever it made before
 * it ends.
 */
#include "platform/com/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/factory.h"
#include "platform/com/module_lock.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using plat::com::ComPtr;
using plat::com::Entry;
using plat::com::ThisModuleLock;

// The interface carries no IID itself. The Entry in an object's map pairs the two, which is how
// Plain can answer this one interface under two IIDs.
struct IAlpha : IUnknown {
    virtual int STDMETHODCALLTYPE Alpha() = 0;
};
struct IBeta : IUnknown {
    virtual int STDMETHODCALLTYPE Beta() = 0;
};
// Extends IBeta, so an object implementing it answers both.
struct IGamma : IBeta {
    virtual int STDMETHODCALLTYPE Gamma() = 0;
};

VELMORA_GUID(IID_IAlpha, 0x8795AE3E, 0x7209, 0x4131, 0xA4, 0x34, 0x54, 0x97, 0x5A, 0x25, 0x09, 0x7F);
VELMORA_GUID(IID_IBeta, 0x6D76A7A9, 0x7FAC, 0x4465, 0xBA, 0xE8, 0xF9, 0x0B, 0x76, 0x43, 0x1B, 0xE4);
VELMORA_GUID(IID_IGamma, 0xE585538B, 0x193F, 0x4575, 0x89, 0xE1, 0xF8, 0x5B, 0x6A, 0xFF, 0x34, 0xA5);
// A second IID under which Plain answers IAlpha.
VELMORA_GUID(IID_IAlphaLegacy, 0x5B0E33C1, 0x8D2F, 0x4A6B, 0x9C, 0x17, 0xE4, 0x0A, 0x73, 0x5D, 0x21, 0xC8);
// Answered by no test object.
VELMORA_GUID(IID_IDelta, 0x686C585B, 0x113D, 0x41A6, 0x9B, 0x86, 0xDD, 0x4D, 0xB5, 0x7E, 0x4B, 0x88);

// Counts constructions, destructions and FinalRelease calls of one test class.
struct Tally {
    // Atomic because the last Release, and with it the destructor, can run on whichever thread of
    // a racing test gets there last.
    std::atomic<int> built{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> finalReleases{0};
    void Reset() { built = destroyed = finalReleases = 0; }
};

// Counts its life in a Tally; the classes below derive from it after their Object<> base.
class Counted {
public:
    // Counts as soon as this base is built. When a derived constructor throws afterwards,
    // unwinding still runs the destructor below, so built and destroyed stay equal.
    explicit Counted(Tally& tally) : tally_(tally) { ++tally_.built; }
    ~Counted() { ++tally_.destroyed; }
    Tally& tally_;
};

Tally g_plain;
// Four map entries give only two interface bases. IAlpha and IGamma become bases, IBeta is reached
// through IGamma, and the second IAlpha entry repeats the first. IAlpha is listed first, so its
// face also supplies the canonical IUnknown.
class Plain final : public plat::com::Object<Plain, Entry<IAlpha, IID_IAlpha>, Entry<IGamma, IID_IGamma>,
                                             Entry<IBeta, IID_IBeta>, Entry<IAlpha, IID_IAlphaLegacy>>,
                    public Counted {
public:
    Plain() : Counted(g_plain) {}
    // Hides the empty default of the Object base. Destroy calls it through the derived type, so it
    // needs no virtual but must be public.
    void FinalRelease() { ++g_plain.finalReleases; }
    int STDMETHODCALLTYPE Alpha() override { return 1; }
    int STDMETHODCALLTYPE Beta() override { return 2; }
    int STDMETHODCALLTYPE Gamma() override { return 3; }
};

// Aggregatable: usable alone or inside an outer object.
Tally g_inner;
class Inner final : public plat::com::Object<Inner, Entry<IBeta, IID_IBeta>>, public Counted {
public:
    // CreateInstance reads this flag at compile time; without it, a creation with an outer object
    // ends in CLASS_E_NOAGGREGATION.
    static constexpr bool kAggregatable = true;
    Inner() : Counted(g_inner) {}
    int STDMETHODCALLTYPE Beta() override { return 20; }
};

// Aggregates an Inner and answers IBeta through it.
Tally g_outer;
class Outer final : public plat::com::Object<Outer, Entry<IAlpha, IID_IAlpha>>, public Counted {
public:
    Outer() : Counted(g_outer) {}
    // The inner is made here and not in the constructor because ControllingUnknown is valid only
    // from this phase on. IID_IUnknown is the one IID allowed with an outer, and it yields the
    // non-delegating IUnknown. On failure raw is null and the returned code fails the creation of
    // the outer as well.
    HRESULT FinalConstruct() {
        void* raw = nullptr;
        HRESULT hr = plat::com::CreateInstance<Inner>(ControllingUnknown(), IID_IUnknown, &raw);
        inner_.Attach(static_cast<IUnknown*>(raw));
        return hr;
    }
    // Drops the inner while this object is still whole, before its members are destroyed.
    void FinalRelease() { inner_.Reset(); }
    HRESULT QueryExtraInterface(REFIID riid, void** out) {
        // The query must go to the non-delegating IUnknown, which searches the inner's own map. A
        // delegating face would send it back to this outer and recurse without end. The IBeta face
        // found there delegates its AddRef, so the new reference counts on the outer.
        if (IsEqualIID(riid, IID_IBeta) && inner_) return inner_->QueryInterface(riid, out);
        return E_NOINTERFACE;
    }
    int STDMETHODCALLTYPE Alpha() override { return 10; }
    IUnknown* InnerUnknown() { return inner_.Get(); }

private:
    ComPtr<IUnknown> inner_;
};

// A hand-made controlling outer that records what the aggregated object delegates to it.
class RecordingOuter : public IUnknown {
public:
    // Answers IUnknown alone, so a query that reaches the outer can be told from one the inner
    // answered out of its own map.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        ++queries;
        lastIid = riid;
        *out = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *out = this;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Nothing is deleted at 0, which lets the tests keep this object on the stack. The count is a
    // plain number, so only one thread may use it.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    int queries = 0;
    // The 1 stands for the test's own hold. Finding 1 again at the end shows that every delegated
    // reference was given back.
    ULONG refs = 1;
    IID lastIid = GUID_NULL;
};

// Helper interfaces without IIDs, implemented by members that share the owner's identity.
Tally g_owner;
class Owner final : public plat::com::Object<Owner, Entry<IAlpha, IID_IAlpha>>, public Counted {
public:
    Owner() : Counted(g_owner) {}
    int STDMETHODCALLTYPE Alpha() override { return 100; }
    // Returns the face without a reference. The helper is a member, so the pointer is good only
    // while something keeps the owner alive.
    IBeta* GetHelper() { return &helper_; }

private:
    class Helper final : public plat::com::SubObject<IBeta> {
    public:
        using SubObject::SubObject;
        int STDMETHODCALLTYPE Beta() override { return 200; }
    };
    // Bases are built before members, so the IAlpha face already exists when the helper stores it.
    // The helper keeps it uncounted; a counted reference from a member would keep its owner alive
    // for good.
    Helper helper_{static_cast<IAlpha*>(this)};
};

// Creation failures of every kind.
enum class Failure { kNone, kThrowRuntime, kThrowComError, kThrowBadAlloc, kFinalConstructFails, kFinalConstructThrows };
Tally g_fragile;
class Fragile final : public plat::com::Object<Fragile, Entry<IAlpha, IID_IAlpha>>, public Counted {
public:
    // Throws after the Object and Counted bases are complete, so unwinding gives back the module
    // lock and counts a destruction. No finished object exists at that point, so FinalRelease does
    // not run.
    explicit Fragile(Failure failure) : Counted(g_fragile), failure_(failure) {
        if (failure == Failure::kThrowRuntime) throw std::runtime_error("constructor");
        if (failure == Failure::kThrowComError) throw plat::com::ComError(E_ACCESSDENIED);
        if (failure == Failure::kThrowBadAlloc) throw std::bad_alloc();
    }
    // Both ways of failing happen with the object complete and one reference held. The creation
    // code drops that reference, which runs FinalRelease and the destructor.
    HRESULT FinalConstruct() {
        if (failure_ == Failure::kFinalConstructFails) return E_HANDLE;
        if (failure_ == Failure::kFinalConstructThrows) throw plat::com::ComError(E_ABORT);
        return S_OK;
    }
    void FinalRelease() { ++g_fragile.finalReleases; }
    // IBeta is not in the map, so a query for it ends up in this hook. Other unlisted IIDs get the
    // ordinary refusal and do not throw.
    HRESULT QueryExtraInterface(REFIID riid, void** out) {
        if (!IsEqualIID(riid, IID_IBeta)) return E_NOINTERFACE;
        // Hands out a reference, then throws: the template must take it back.
        AddRef();
        *out = static_cast<IAlpha*>(this);
        throw plat::com::ComError(E_UNEXPECTED);
    }
    int STDMETHODCALLTYPE Alpha() override { return 5; }

private:
    Failure failure_;
};

// Hands itself around while it is being released.
Tally g_selfish;
class Selfish final : public plat::com::Object<Selfish, Entry<IAlpha, IID_IAlpha>>, public Counted {
public:
    Selfish() : Counted(g_selfish) {}
    void FinalRelease() {
        // Takes a reference and gives it back at the end of the scope. Destroy has set the count
        // to 1 beforehand, so it goes 1, 2, 1; starting from 0 it would fall to 0 again and start
        // a second destruction.
        ComPtr<IAlpha> again(static_cast<IAlpha*>(this));
        ++g_selfish.finalReleases;
    }
    int STDMETHODCALLTYPE Alpha() override { return 7; }
};

// Gives the creation of every class the same plain signature, so the case tables can store it as a
// function pointer.
template <class T>
HRESULT Create(IUnknown* outer, REFIID riid, void** out) {
    *out = reinterpret_cast<void*>(0x1);  // garbage: creation must overwrite it
    return plat::com::CreateInstance<T>(outer, riid, out);
}

// A creation answered `hr`: on success `out` holds the only reference to a new object, on
// failure it is null.
void ExpectCreated(HRESULT hr, HRESULT expected, void* out, const char* what) {
    EXPECT_EQ(hr, expected) << what;
    if (SUCCEEDED(hr)) {
        ASSERT_NE(out, nullptr) << what;
        // A result of 0 proves the reference was the only one, and it also destroys the object, so
        // the caller must not use out afterwards. For an aggregated object out is the
        // non-delegating IUnknown, so the count tested is the inner's own and not the outer's.
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u) << what;
    } else {
        EXPECT_EQ(out, nullptr) << what;
    }
}

// Reads the count through a matched pair of calls: with 2 references, AddRef makes it 3 and
// Release returns 2. The caller must hold a reference, and the number is exact only while no other
// thread touches the object. For an aggregated face it is the outer's count.
ULONG RefCountOf(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// Every test leaves no object and no lock behind; the lock count of this module shows it.
class ComObjects : public ::testing::Test {
protected:
    void SetUp() override {
        for (Tally* t : {&g_plain, &g_inner, &g_outer, &g_owner, &g_fragile, &g_selfish}) t->Reset();
        // A lock left over from earlier would falsify the counts below, so the test body is not
        // run in that case.
        ASSERT_EQ(ThisModuleLock().Count(), 0);
    }
    void TearDown() override { EXPECT_EQ(ThisModuleLock().Count(), 0) << "an object or lock leaked"; }
};

TEST_F(ComObjects, QueryInterfaceIsIdentityReflexiveSymmetricTransitiveAndStable) {
    void* raw;
    ASSERT_EQ(Create<Plain>(nullptr, IID_IAlpha, &raw), S_OK);
    IUnknown* start = static_cast<IAlpha*>(raw);
    // The order fixes the indexes used below: 0 is the identity, 1 IAlpha, 2 IBeta and 3 IGamma.
    const IID iids[] = {IID_IUnknown, IID_IAlpha, IID_IBeta, IID_IGamma};

    // One pointer per interface, reached from the first one.
    IUnknown* faces[4];
    for (int i = 0; i < 4; ++i) {
        void* p = nullptr;
        ASSERT_EQ(start->QueryInterface(iids[i], &p), S_OK) << i;
        faces[i] = static_cast<IUnknown*>(p);
    }
    IUnknown* identity = faces[0];
    for (int from = 0; from < 4; ++from) {
        // Walks all 16 pairs of interfaces. Both references taken in a round are released in it,
        // so the count is the same after the loops as before.
        for (int to = 0; to < 4; ++to) {
            void* p = nullptr;
            ASSERT_EQ(faces[from]->QueryInterface(iids[to], &p), S_OK) << from << "->" << to;
            // Transitive and symmetric: every route to an interface gives the same pointer, and
            // reflexive when from == to.
            EXPECT_EQ(p, faces[to]) << from << "->" << to;
            void* back = nullptr;
            ASSERT_EQ(static_cast<IUnknown*>(p)->QueryInterface(IID_IUnknown, &back), S_OK);
            EXPECT_EQ(back, identity);
            static_cast<IUnknown*>(back)->Release();
            static_cast<IUnknown*>(p)->Release();
        }
    }
    void* legacy = nullptr;
    ASSERT_EQ(faces[2]->QueryInterface(IID_IAlphaLegacy, &legacy), S_OK);
    EXPECT_EQ(legacy, faces[1]) << "one interface under two IIDs";
    static_cast<IAlpha*>(legacy)->Release();

    // The inherited interface and its base answer with the same object's faces.
    EXPECT_EQ(static_cast<IGamma*>(faces[3])->Gamma(), 3);
    EXPECT_EQ(static_cast<IBeta*>(faces[2])->Beta(), 2);

    // Unknown IID: E_NOINTERFACE, out nulled, no reference taken.
    const ULONG before = RefCountOf(start);
    // Starts as a non-null value, so the null check below proves that the failed query wrote to
    // it.
    void* none = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(start->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(start->QueryInterface(IID_IAlpha, nullptr), E_POINTER);
    // The count is 5 both times: one reference from creation and one for each of the four faces.
    EXPECT_EQ(RefCountOf(start), before);

    // Gives back the four queried references first, which leaves the creation reference as the
    // last one and makes the next Release return 0.
    for (IUnknown* f : faces) f->Release();
    EXPECT_EQ(start->Release(), 0u);
    EXPECT_EQ(g_plain.destroyed, 1);
    EXPECT_EQ(g_plain.finalReleases, 1);
}

TEST_F(ComObjects, ReferenceCountingAndTheModuleLock) {
    void* raw;
    ASSERT_EQ(Create<Plain>(nullptr, IID_IBeta, &raw), S_OK);
    auto* beta = static_cast<IBeta*>(raw);
    // The lock count follows living objects, not references: AddRef below leaves it alone, and the
    // second object raises it to 2.
    EXPECT_EQ(ThisModuleLock().Count(), 1);
    EXPECT_EQ(ThisModuleLock().CanUnloadNow(), S_FALSE);
    EXPECT_EQ(beta->AddRef(), 2u);  // handed out with exactly one reference
    EXPECT_EQ(beta->Release(), 1u);

    void* second;
    ASSERT_EQ(Create<Plain>(nullptr, IID_IAlpha, &second), S_OK);
    EXPECT_EQ(ThisModuleLock().Count(), 2);
    static_cast<IAlpha*>(second)->Release();
    EXPECT_EQ(ThisModuleLock().Count(), 1);

    EXPECT_EQ(beta->Release(), 0u);
    EXPECT_EQ(g_plain.destroyed, 2);
    EXPECT_EQ(ThisModuleLock().CanUnloadNow(), S_OK);
}

TEST_F(ComObjects, ConcurrentAddRefReleaseDestroysExactlyOnce) {
    void* raw;
    ASSERT_EQ(Create<Plain>(nullptr, IID_IAlpha, &raw), S_OK);
    auto* alpha = static_cast<IAlpha*>(raw);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    // Holds the threads back until all eight have arrived, so that their rounds overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while threads run. The
        // other captures are references to locals that outlive the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // Mixes queries with plain counting, shifted by thread: in round 0, threads 0, 3
                // and 6 query while the others call AddRef and Release.
                if ((i + t) % 3 == 0) {
                    void* p;
                    if (alpha->QueryInterface(IID_IGamma, &p) == S_OK) static_cast<IGamma*>(p)->Release();
                } else {
                    alpha->AddRef();
                    alpha->Release();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // The creation reference is held throughout, so no Release on a thread may have brought the
    // count to 0.
    EXPECT_EQ(g_plain.destroyed, 0);
    EXPECT_EQ(ThisModuleLock().Count(), 1);
    EXPECT_EQ(alpha->Release(), 0u);
    EXPECT_EQ(g_plain.destroyed, 1);
    EXPECT_EQ(g_plain.finalReleases, 1);
}

TEST_F(ComObjects, LastReleaseRacingOnManyThreadsDestroysOnce) {
    void* raw;
    ASSERT_EQ(Create<Plain>(nullptr, IID_IAlpha, &raw), S_OK);
    auto* alpha = static_cast<IAlpha*>(raw);
    constexpr int kThreads = 8;
    // Starts at 1 because the creation reference serves one thread: 1 + 7 makes eight references
    // for eight threads.
    for (int t = 1; t < kThreads; ++t) alpha->AddRef();  // one reference per thread
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // Each thread gives up its own reference and must not touch the object again. Only the
            // call that brings the count to 0 destroys it.
            alpha->Release();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(g_plain.built, 1);
    EXPECT_EQ(g_plain.destroyed, 1);
}

TEST_F(ComObjects, AggregatedObjectDelegatesToItsOuter) {
    RecordingOuter outer;
    void* raw;
    ASSERT_EQ(Create<Inner>(&outer, IID_IUnknown, &raw), S_OK);
    auto* nonDelegating = static_cast<IUnknown*>(raw);
    // Had the inner counted its outer, the two would hold each other and neither could go.
    EXPECT_EQ(outer.refs, 1u) << "the inner holds no reference on its outer";

    // The non-delegating IUnknown answers the inner's interfaces; their IUnknown methods go
    // to the outer.
    void* p = nullptr;
    ASSERT_EQ(nonDelegating->QueryInterface(IID_IBeta, &p), S_OK);
    auto* beta = static_cast<IBeta*>(p);
    EXPECT_EQ(outer.refs, 2u) << "a face handed out counts on the outer";
    EXPECT_EQ(beta->Beta(), 20);
    beta->AddRef();
    EXPECT_EQ(outer.refs, 3u);
    beta->Release();
    // Together with the line above this returns the AddRef and the query's reference, taking the
    // outer from 3 to 1.
    beta->Release();
    EXPECT_EQ(outer.refs, 1u);

    void* viaOuter = nullptr;
    // beta still works after its references are gone, since they counted on the outer; the inner
    // itself is kept by nonDelegating.
    EXPECT_EQ(beta->QueryInterface(IID_IUnknown, &viaOuter), S_OK);
    EXPECT_EQ(viaOuter, &outer) << "the aggregated object shows the outer's identity";
    EXPECT_EQ(outer.queries, 1);
    EXPECT_TRUE(IsEqualIID(outer.lastIid, IID_IUnknown));
    // Gives back the reference that the outer's own QueryInterface added.
    outer.Release();

    // Asking the non-delegating IUnknown for IUnknown gives itself.
    void* self = nullptr;
    ASSERT_EQ(nonDelegating->QueryInterface(IID_IUnknown, &self), S_OK);
    EXPECT_EQ(self, nonDelegating);
    // This reference was on the inner's own count, which drops from 2 to 1 and leaves the outer
    // alone.
    static_cast<IUnknown*>(self)->Release();

    EXPECT_EQ(g_inner.destroyed, 0);
    EXPECT_EQ(nonDelegating->Release(), 0u);
    EXPECT_EQ(g_inner.destroyed, 1);
    EXPECT_EQ(outer.refs, 1u);
}

TEST_F(ComObjects, OuterReachesTheInnersInterfacesUnderOneIdentity) {
    void* raw;
    ASSERT_EQ(Create<Outer>(nullptr, IID_IAlpha, &raw), S_OK);
    auto* alpha = static_cast<IAlpha*>(raw);
    EXPECT_EQ(g_inner.built, 1);
    // Outer and inner are both full objects and each holds one lock.
    EXPECT_EQ(ThisModuleLock().Count(), 2);

    void* p = nullptr;
    ASSERT_EQ(alpha->QueryInterface(IID_IBeta, &p), S_OK);
    auto* beta = static_cast<IBeta*>(p);
    EXPECT_EQ(beta->Beta(), 20);
    EXPECT_EQ(RefCountOf(alpha), 2u) << "the inner's face counts on the outer";

    void* unknownFromBeta = nullptr;
    void* unknownFromAlpha = nullptr;
    ASSERT_EQ(beta->QueryInterface(IID_IUnknown, &unknownFromBeta), S_OK);
    ASSERT_EQ(alpha->QueryInterface(IID_IUnknown, &unknownFromAlpha), S_OK);
    EXPECT_EQ(unknownFromBeta, unknownFromAlpha);
    static_cast<IUnknown*>(unknownFromBeta)->Release();
    static_cast<IUnknown*>(unknownFromAlpha)->Release();

    void* alphaAgain = nullptr;
    ASSERT_EQ(beta->QueryInterface(IID_IAlpha, &alphaAgain), S_OK);
    EXPECT_EQ(alphaAgain, alpha);
    static_cast<IAlpha*>(alphaAgain)->Release();

    // Holding only the inner's face keeps the whole outer alive.
    alpha->Release();
    EXPECT_EQ(g_outer.destroyed, 0);
    // The call goes to the outer and removes its last reference. The outer's FinalRelease then
    // drops the inner, which contains this very face, so beta dangles once the call returns.
    EXPECT_EQ(beta->Release(), 0u);
    EXPECT_EQ(g_outer.destroyed, 1);
    EXPECT_EQ(g_inner.destroyed, 1);
}

TEST_F(ComObjects, AggregationRulesAtCreation) {
    RecordingOuter outer;
    struct Case {
        const char* what;
        HRESULT (*create)(IUnknown*, REFIID, void**);
        IUnknown* outer;
        IID iid;
        HRESULT expected;
    } cases[] = {
        {"class not aggregatable", &Create<Plain>, &outer, IID_IUnknown, CLASS_E_NOAGGREGATION},
        {"aggregated, asks for another IID", &Create<Inner>, &outer, IID_IBeta, CLASS_E_NOAGGREGATION},
        {"alone, unknown IID", &Create<Inner>, nullptr, IID_IAlpha, E_NOINTERFACE},
        {"alone, aggregatable class", &Create<Inner>, nullptr, IID_IBeta, S_OK},
    };
    for (const Case& c : cases) {
        void* out;
        const HRESULT hr = c.create(c.outer, c.iid, &out);
        ExpectCreated(hr, c.expected, out, c.what);
    }
    EXPECT_EQ(plat::com::CreateInstance<Plain>(nullptr, IID_IAlpha, nullptr), E_POINTER);
    EXPECT_EQ(g_plain.built, 0) << "refused before anything was made";
    // Two inners were built and both are gone: one for the unknown IID, released when its query
    // failed, and one for the successful case, released by ExpectCreated. The refusals with an
    // outer built none.
    EXPECT_EQ(g_inner.built, g_inner.destroyed);
    EXPECT_EQ(outer.refs, 1u);
}

TEST_F(ComObjects, SubObjectsShareTheOwnersCountAndIdentity) {
    void* raw;
    ASSERT_EQ(Create<Owner>(nullptr, IID_IAlpha, &raw), S_OK);
    auto* alpha = static_cast<IAlpha*>(raw);
    // The downcast is valid because the object is known to be an Owner; the interface has no way
    // to reach the helper.
    Owner* owner = static_cast<Owner*>(alpha);
    IBeta* helper = owner->GetHelper();
    EXPECT_EQ(helper, owner->GetHelper());
    EXPECT_EQ(RefCountOf(alpha), 1u) << "a getter adds no reference";
    EXPECT_EQ(helper->Beta(), 200);

    EXPECT_EQ(helper->AddRef(), 2u) << "the helper counts on the owner";
    void* p = nullptr;
    ASSERT_EQ(helper->QueryInterface(IID_IAlpha, &p), S_OK);
    EXPECT_EQ(p, alpha);
    static_cast<IAlpha*>(p)->Release();
    void* u1 = nullptr;
    void* u2 = nullptr;
    ASSERT_EQ(helper->QueryInterface(IID_IUnknown, &u1), S_OK);
    ASSERT_EQ(alpha->QueryInterface(IID_IUnknown, &u2), S_OK);
    EXPECT_EQ(u1, u2);
    static_cast<IUnknown*>(u1)->Release();
    static_cast<IUnknown*>(u2)->Release();
    void* none = nullptr;
    EXPECT_EQ(helper->QueryInterface(IID_IBeta, &none), E_NOINTERFACE) << "the helper has no IID";
    EXPECT_EQ(none, nullptr);

    alpha->Release();
    EXPECT_EQ(g_owner.destroyed, 0) << "the helper's reference keeps the owner";
    // The helper is part of the owner, so this call destroys the object it was made on, and
    // neither pointer may be used afterwards.
    EXPECT_EQ(helper->Release(), 0u);
    EXPECT_EQ(g_owner.destroyed, 1);
}

TEST_F(ComObjects, FailedCreationLeavesNothingBehind) {
    struct Case {
        Failure failure;
        HRESULT expected;
        // False where the constructor throws: there is then no complete object, and FinalRelease
        // must not have been called.
        bool finalConstructRan;
    } cases[] = {
        {Failure::kThrowRuntime, E_FAIL, false},
        {Failure::kThrowComError, E_ACCESSDENIED, false},
        {Failure::kThrowBadAlloc, E_OUTOFMEMORY, false},
        {Failure::kFinalConstructFails, E_HANDLE, true},
        {Failure::kFinalConstructThrows, E_ABORT, true},
    };
    for (const Case& c : cases) {
        // The rounds share one tally, so it is cleared each time to make the counts those of a
        // single creation.
        g_fragile.Reset();
        void* out = reinterpret_cast<void*>(0x1);
        // Calls CreateInstance directly because the failure kind has to be forwarded to the
        // constructor, which the Create helper has no room for.
        EXPECT_EQ(plat::com::CreateInstance<Fragile>(nullptr, IID_IAlpha, &out, c.failure), c.expected);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(g_fragile.built, g_fragile.destroyed) << static_cast<int>(c.failure);
        // A built object is torn down the normal way: FinalRelease, then the destructor.
        EXPECT_EQ(g_fragile.finalReleases, c.finalConstructRan ? 1 : 0) << static_cast<int>(c.failure);
        EXPECT_EQ(ThisModuleLock().Count(), 0) << static_cast<int>(c.failure);
    }
    Fragile* typed = reinterpret_cast<Fragile*>(0x1);
    // CreateObject clears its output before building anything, so even a failure in the second
    // phase leaves null and not the half-made object.
    EXPECT_EQ(plat::com::CreateObject(&typed, Failure::kFinalConstructFails), E_HANDLE);
    EXPECT_EQ(typed, nullptr);
}

TEST_F(ComObjects, ExceptionInQueryInterfaceTakesNoReference) {
    Fragile* fragile = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&fragile, Failure::kNone), S_OK);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(fragile->QueryInterface(IID_IBeta, &out), E_UNEXPECTED);
    EXPECT_EQ(out, nullptr);
    // The hook raised the count from 1 to 2 before throwing; a count of 1 shows that the reference
    // stored in out was taken back.
    EXPECT_EQ(RefCountOf(fragile), 1u);
    EXPECT_EQ(fragile->Release(), 0u);
    EXPECT_EQ(g_fragile.destroyed, 1);
}

TEST_F(ComObjects, FinalReleaseMayHandItselfAround) {
    Selfish* selfish = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&selfish), S_OK);
    // The 0 was computed before Destroy set the count back to 1 for the teardown, so the caller
    // still sees the true result.
    EXPECT_EQ(selfish->Release(), 0u);
    EXPECT_EQ(g_selfish.finalReleases, 1);
    EXPECT_EQ(g_selfish.destroyed, 1);
}

TEST_F(ComObjects, FactoryCreatesByItsRuleAndCountsLockServer) {
    void* raw = nullptr;
    ASSERT_EQ((plat::com::ClassFactory<Plain>::GetClassObject(IID_IClassFactory, &raw)), S_OK);
    auto* factory = static_cast<IClassFactory*>(raw);
    EXPECT_EQ(ThisModuleLock().Count(), 0) << "a factory holds no module lock";
    void* same = nullptr;
    ASSERT_EQ((plat::com::ClassFactory<Plain>::GetClassObject(IID_IUnknown, &same)), S_OK);
    EXPECT_EQ(same, static_cast<IUnknown*>(factory)) << "one factory per class and module";
    static_cast<IUnknown*>(same)->Release();
    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ((plat::com::ClassFactory<Plain>::GetClassObject(IID_IAlpha, &other)), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IAlpha, nullptr), E_POINTER);
    RecordingOuter outer;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    // IGamma is not the primary interface, so this also checks that the factory passes the
    // requested IID on to the query.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IGamma, &out), S_OK);
    EXPECT_EQ(static_cast<IGamma*>(out)->Gamma(), 3);
    EXPECT_EQ(static_cast<IGamma*>(out)->Release(), 0u) << "handed out with exactly one reference";

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // No object exists here, so both locks come from LockServer.
    EXPECT_EQ(ThisModuleLock().Count(), 2);
    EXPECT_EQ(ThisModuleLock().CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(ThisModuleLock().Count(), 0);
    EXPECT_EQ(factory->LockServer(FALSE), E_UNEXPECTED) << "an unmatched unlock changes nothing";
    EXPECT_EQ(ThisModuleLock().Count(), 0);
    factory->Release();
}

// Puts one aggregatable class behind three factories, so the differing answers come from the
// factory's mode. The kAlone factory refuses an outer even though Inner itself would accept one.
TEST_F(ComObjects, FactoryAggregationModes) {
    using AggregatedOnly = plat::com::ClassFactory<Inner, plat::com::FactoryCreation::kAggregatedOnly>;
    using Either = plat::com::ClassFactory<Inner>;
    using Alone = plat::com::ClassFactory<Inner, plat::com::FactoryCreation::kAlone>;
    RecordingOuter outer;
    struct Case {
        const char* what;
        IClassFactory* factory;
        IUnknown* outer;
        IID iid;
        HRESULT expected;
    } cases[] = {
        {"aggregated-only, alone", &AggregatedOnly::Instance(), nullptr, IID_IBeta, E_FAIL},
        {"aggregated-only, aggregated", &AggregatedOnly::Instance(), &outer, IID_IUnknown, S_OK},
        {"aggregated-only, wrong IID", &AggregatedOnly::Instance(), &outer, IID_IBeta, CLASS_E_NOAGGREGATION},
        {"either, alone", &Either::Instance(), nullptr, IID_IBeta, S_OK},
        {"either, aggregated", &Either::Instance(), &outer, IID_IUnknown, S_OK},
        {"alone, aggregated", &Alone::Instance(), &outer, IID_IUnknown, CLASS_E_NOAGGREGATION},
    };
    for (const Case& c : cases) {
        void* out = reinterpret_cast<void*>(0x1);
        const HRESULT hr = c.factory->CreateInstance(c.outer, c.iid, &out);
        ExpectCreated(hr, c.expected, out, c.what);
    }
    EXPECT_EQ(g_inner.built, g_inner.destroyed);
    // Successful aggregations leave the outer at 1 too, since an inner takes no reference on it.
    EXPECT_EQ(outer.refs, 1u);
}

TEST_F(ComObjects, ComPtrOwnsExactlyOneReference) {
    Plain* plain = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&plain), S_OK);
    ComPtr<IAlpha> a;
    a.Attach(plain);  // takes over the creation reference
    {
        ComPtr<IAlpha> copy = a;
        EXPECT_EQ(RefCountOf(a.Get()), 2u);
        // Moving hands the reference over: copy becomes null and the count stays at 2, where a
        // copy would have made it 3.
        ComPtr<IAlpha> moved = std::move(copy);
        EXPECT_EQ(copy.Get(), nullptr);
        EXPECT_EQ(RefCountOf(a.Get()), 2u);
        ComPtr<IGamma> gamma;
        ASSERT_EQ(a.As(IID_IGamma, &gamma), S_OK);
        EXPECT_EQ(gamma->Gamma(), 3);
        EXPECT_EQ(RefCountOf(a.Get()), 3u);
        ComPtr<IGamma> none;
        // The failed query leaves the target empty and the count at 3.
        EXPECT_EQ(a.As(IID_IDelta, &none), E_NOINTERFACE);
        EXPECT_FALSE(none);
    }
    // The end of the block gave back the references of moved and gamma, taking the count from 3 to
    // 1.
    EXPECT_EQ(RefCountOf(a.Get()), 1u);
    IAlpha* raw = nullptr;
    // The copy is a counted reference of its own, so raw has to be released separately from a.
    EXPECT_EQ(a.CopyTo(&raw), S_OK);
    raw->Release();
    a = nullptr;
    EXPECT_EQ(g_plain.destroyed, 1);
}

TEST(ModuleLock, CountsAndNeverGoesBelowZero) {
    // A separate instance, so its counting leaves the module's own lock alone and the fixture is
    // not needed.
    plat::com::ModuleLock lock;
    EXPECT_EQ(lock.CanUnloadNow(), S_OK);
    EXPECT_EQ(lock.Lock(), 1);
    EXPECT_EQ(lock.Lock(), 2);
    EXPECT_EQ(lock.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(lock.Unlock(), 1);
    EXPECT_EQ(lock.Unlock(), 0);
    // At 0 the lowering loop is not entered, so the answer is -1 and the count remains 0.
    EXPECT_EQ(lock.Unlock(), -1);
    EXPECT_EQ(lock.Count(), 0);
}

TEST(ComError, MapsExceptionsToFailureCodes) {
    auto mapped = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            // The mapping reads the exception being handled, so it has to be called inside the
            // handler.
            return plat::com::HResultFromCurrentException();
        }
        return S_OK;
    };
    EXPECT_EQ(mapped([] { throw plat::com::ComError(E_ACCESSDENIED); }), E_ACCESSDENIED);
    EXPECT_EQ(mapped([] { throw plat::com::ComError(S_FALSE); }), E_FAIL) << "never success";
    EXPECT_EQ(mapped([] { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(mapped([] { throw 42; }), E_FAIL);
    // Outside a handler there is no current exception to map, which has its own answer.
    EXPECT_EQ(plat::com::HResultFromCurrentException(), E_UNEXPECTED);
    EXPECT_STREQ(plat::com::ComError(E_POINTER).what(), "HRESULT 0x80004003");
}

}  // namespace
