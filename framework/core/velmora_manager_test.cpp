#include "framework/core/velmora_manager.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/module.h"
#include "framework/base/published.h"
#include "framework/core/service_table.h"
#include "framework/script/codec_host.h"
#include "framework/storage/std_fs.h"
#include "framework/include/velmora/clsid.h"
#include "framework/include/velmora/codec.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/plugin.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/thread.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"
#include "platform/win32/handle.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable.h"
#include "platform/win32/wstr.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using plat::com::ComPtr;
using velmora::CVelmoraManager;
using velmora::Published;
using velmora::ScopedServiceOverride;
using velmora::ServiceId;

// The interfaces of the services that later parts of the library build.
ComPtr<IVelmora> Create() {
    // Google Test's ASSERT macros need a function returning void, so a failed start-up is recorded
    // here and the caller gets a null pointer. Callers that must not go on with null check it
    // themselves.
    ComPtr<IVelmora> framework;
    EXPECT_EQ(VelmoraCreate(framework.ReleaseAndGetAddressOf()), S_OK);
    return framework;
}

// The downcast holds because the IVelmora pointers passed in come from VelmoraCreate, which makes
// a CVelmoraManager. No reference is added, so the result must not outlive the caller's pointer.
CVelmoraManager* Manager(const ComPtr<IVelmora>& framework) { return static_cast<CVelmoraManager*>(framework.Get()); }

// A second handle to the housekeeping thread, to watch it after the framework object is gone.
HANDLE HousekeepingHandle(const ComPtr<IVelmora>& framework) {
    // Borrowed from the framework object without a reference, and null while no thread runs.
    ICoThread* thread = Manager(framework)->HousekeepingThread();
    if (thread == nullptr || thread->GetHandle() == nullptr) return nullptr;
    HANDLE copy = nullptr;
    // The duplicate does not depend on the thread object's own handle, so it can still be waited
    // on and asked for an exit code after the framework object is gone. On failure `copy` stays
    // null, and the caller asserts on that; on success the caller closes it.
    DuplicateHandle(GetCurrentProcess(), thread->GetHandle(), GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
}

// Every test leaves nothing published and no object of the library behind.
class Framework : public ::testing::Test {
protected:
    void SetUp() override {
        // The count is compared with its value at the start of the test instead of zero, so locks
        // held elsewhere in the program do not disturb the check.
        baseline_ = velmora::VelmoraModule().LockCount();
        // The oldest living framework object stays the published one, so a leftover from an
        // earlier test would falsify the publication checks that follow.
        ASSERT_EQ(Published().framework, nullptr);
    }
    void TearDown() override {
        // Runs after the test body's locals are destroyed, so smart pointers declared there have
        // already let go.
        EXPECT_EQ(Published().framework, nullptr);
        EXPECT_EQ(Published().memory, nullptr);
        EXPECT_EQ(velmora::VelmoraModule().LockCount(), baseline_);
    }

    LONG baseline_ = 0;
};

TEST_F(Framework, CreateRefusesNullOut) { EXPECT_EQ(VelmoraCreate(nullptr), E_POINTER); }

TEST_F(Framework, CreateHandsOutExactlyOneReference) {
    // A raw pointer, so that no smart pointer adds or drops references between the counts below.
    IVelmora* framework = nullptr;
    ASSERT_EQ(VelmoraCreate(&framework), S_OK);
    ASSERT_NE(framework, nullptr);
    // A result of 2 means creation left a single reference. If the housekeeping thread or the
    // publication held a counted one as well, the number would be higher and the caller's last
    // Release could not destroy the object.
    EXPECT_EQ(framework->AddRef(), 2u);
    EXPECT_EQ(framework->Release(), 1u);
    EXPECT_EQ(framework->Release(), 0u);
}

TEST_F(Framework, ReleaseJoinsTheHousekeepingThread) {
    ComPtr<IVelmora> framework = Create();
    // Taken while the framework object lives, because its thread object is no longer reachable
    // after the reset.
    HANDLE thread = HousekeepingHandle(framework);
    ASSERT_NE(thread, nullptr);
    // The thread runs at the lowest priority, which it sets itself when it starts.
    for (int spins = 0; GetThreadPriority(thread) != THREAD_PRIORITY_LOWEST && spins < 10'000'000; ++spins) {
        // HousekeepingLoop sets the priority on the new thread, which may not have run yet when
        // VelmoraCreate returns. The cap on the number of yields turns a priority that is never
        // set into a failed check below instead of an endless loop.
        sched_yield();
    }
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_LOWEST);
    // A timeout of zero only polls: WAIT_TIMEOUT means the thread has not ended.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT) << "the thread waits while the object lives";

    framework.Reset();
    // Ended by the time the last Release returned: no wait needed.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    // Starts at a value other than the expected one, so a call that wrote nothing could not pass
    // for exit code 0.
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // Zero is what HousekeepingLoop returns once its wait gives something other than S_OK, so the
    // thread left through its normal end.
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
}

TEST_F(Framework, VersionAndHomeDirectory) {
    ComPtr<IVelmora> framework = Create();
    EXPECT_EQ(framework->GetVersion(), 0x03020002u);

    // The library's code is linked into this program here, so its file is the program's.
    char exe[4096];
    // readlink adds no terminating null and returns the length, hence the string below is built
    // from pointer and count.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string expected(exe, static_cast<size_t>(n));
    EXPECT_EQ(plat::ToUtf8(Manager(framework)->ModulePath()), expected);
    // Keeps the last slash, as GetModulePaths does: "/opt/app/prog" gives "/opt/app/".
    expected.erase(expected.find_last_of('/') + 1);
    EXPECT_EQ(plat::ToUtf8(framework->GetStartupPath()), expected);
}

TEST_F(Framework, QueryInterfaceAnswersItsFacesAndTheMemoryService) {
    ComPtr<IVelmora> framework = Create();
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(framework.As(IID_IUnknown, &unknown), S_OK);
    // COM identity: a query for IUnknown must give the same pointer whichever interface it starts
    // from. The object has two interfaces, each with its own IUnknown base, and the one under
    // IVelmora is the identity; the sink below must lead back to it.
    EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(framework.Get()));

    ComPtr<IVelmoraSink> sink;
    ASSERT_EQ(framework.As(IID_IVelmoraSink, &sink), S_OK);
    EXPECT_EQ(sink->Notify(42), S_OK);
    ComPtr<IUnknown> sinkIdentity;
    ASSERT_EQ(sink.As(IID_IUnknown, &sinkIdentity), S_OK);
    EXPECT_EQ(sinkIdentity.Get(), unknown.Get());

    ComPtr<ICoMemory> memory;
    ASSERT_EQ(framework.As(IID_ICoMemory, &memory), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(memory.Get()), Manager(framework)->HeldService(ServiceId::kMemory));
    // The service is an object of its own.
    ComPtr<IVelmora> back;
    // The framework object passes the query on to the service, which answers with its own
    // identity. The way therefore leads from framework to service and not back.
    EXPECT_EQ(memory.As(IID_IVelmora, &back), E_NOINTERFACE);
    ComPtr<IUnknown> memoryIdentity;
    ASSERT_EQ(memory.As(IID_IUnknown, &memoryIdentity), S_OK);
    EXPECT_NE(memoryIdentity.Get(), unknown.Get());

    // The reference handed out keeps the service alive past the framework object.
    framework.Reset();
    // Uses the service after the framework object has released its own reference; `memory` is now
    // what keeps it alive.
    void* block = memory->Alloc(32);
    EXPECT_EQ(memory->GetSize(block), 32u);
    memory->Free(block);
}

TEST_F(Framework, MountsComAndRootOnTheFileSystemItHandsOut) {
    ComPtr<IVelmora> framework = Create();
    ComPtr<ICoFileSystem> fs;
    ASSERT_EQ(framework.As(IID_ICoFileSystem, &fs), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(fs.Get()), Manager(framework)->HeldService(ServiceId::kFileSystem));
    EXPECT_EQ(Published().fileSystem, fs.Get());
    ComPtr<IVelmora> back;
    EXPECT_EQ(fs.As(IID_IVelmora, &back), E_NOINTERFACE) << "the file system is an object of its own";

    ICoStorage* root = nullptr;
    ICoStorage* com = nullptr;
    // These pointers are borrowed: the test never releases them, and the single AddRef near its
    // end accounts for the whole remaining count. The second lookup uses capitals to show that
    // mount names ignore case.
    ASSERT_EQ(fs->GetMount(&root, u"root"), S_OK);
    ASSERT_EQ(fs->GetMount(&com, u"COM"), S_OK);
    EXPECT_EQ(Published().root, root);
    EXPECT_EQ(Published().com, com);
    velmora::CCoStdFS* rootHost = velmora::CCoStdFS::FromStorage(root);
    ASSERT_NE(rootHost, nullptr);
    ASSERT_NE(velmora::CCoStdFS::FromStorage(com), nullptr);
    // The "com" storage is not tied to a directory, which is why the full host path after "com:"
    // works below, while "root" takes names relative to the library's directory.
    EXPECT_FALSE(velmora::CCoStdFS::FromStorage(com)->IsRooted());
    EXPECT_TRUE(rootHost->IsRooted());
    // Root() has no slash at its end and GetStartupPath() does, so one is added before comparing.
    EXPECT_EQ(rootHost->Root() + u"/", std::u16string(framework->GetStartupPath()));

    // "root" is the library's directory (here the test program's), and stays inside it.
    const std::u16string program = Manager(framework)->ModulePath();
    // With the program at "/opt/build/prog", `name` is "prog", `home` is "/opt/build" and
    // `homeName` is "build".
    const std::u16string name = program.substr(program.find_last_of(u'/') + 1);
    const std::u16string home = program.substr(0, program.find_last_of(u'/'));
    const std::u16string homeName = home.substr(home.find_last_of(u'/') + 1);
    EXPECT_TRUE(fs->Exists(name.c_str()));
    EXPECT_TRUE(fs->Exists((u"ROOT:/" + name).c_str()));
    EXPECT_TRUE(fs->Exists((u"com:" + program).c_str()));
    // In the same example the path is "../build/prog", which would reach the existing program file
    // if ".." could climb. The answer false therefore shows the climb being refused, not a missing
    // file.
    EXPECT_FALSE(fs->Exists((u"../" + homeName + u"/" + name).c_str())) << "no way above the root";

    // Init bound the memory service: SaveFile has its buffer.
    std::string dir = "/tmp/velmora_mounts_XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it needs the string's own writable
    // buffer, and `dir` holds the real name afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ComPtr<ICoMemory> memory;
    ASSERT_EQ(framework.As(IID_ICoMemory, &memory), S_OK);
    ComPtr<ICoFile> source;
    ASSERT_EQ(memory->CreateMemFile(source.ReleaseAndGetAddressOf(), 0), S_OK);
    ASSERT_EQ(source->Write("saved", 5, nullptr), S_OK);
    const std::u16string saved = u"com:" + plat::FromUtf8(dir) + u"/saved.txt";
    EXPECT_EQ(fs->SaveFile(saved.c_str(), source.Get()), S_OK);
    EXPECT_TRUE(fs->Exists(saved.c_str()));
    EXPECT_EQ(fs->DeleteFile(saved.c_str()), S_OK);
    // rmdir succeeds only on an empty directory, so this also confirms that the saved file is gone
    // and that nothing else was left beside it.
    EXPECT_EQ(rmdir(dir.c_str()), 0);

    // Release unmounts and lets go of both storages: only this extra reference is left.
    root->AddRef();
    // The other references taken in this test go before the framework object, so that none of them
    // can keep the file system or its storages alive when the count is read.
    source.Reset();
    memory.Reset();
    fs.Reset();
    framework.Reset();
    EXPECT_EQ(Published().root, nullptr);
    // Zero means the mount table, the publication and the framework object have each let go of the
    // storage. This call also destroys it, which the lock count check in TearDown needs.
    EXPECT_EQ(root->Release(), 0u);
}

TEST_F(Framework, InterfacesOfTheObjectsServicesMakeAreRefused) {
    ComPtr<IVelmora> framework = Create();
    std::vector<GUID> refused;
    // Interfaces of the objects a service makes are not the framework object's.
    refused.push_back(IID_ICoFile);
    refused.push_back(IID_ICoThread);
    refused.push_back(IID_IClassFactory);
    refused.push_back(IID_ICoRegister);
    for (const GUID& iid : refused) {
        // A value other than null at the start proves that the refused query cleared the pointer
        // and did not merely leave it alone.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(framework->QueryInterface(iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
}

// The three codec hosts are services of their own: answered, published, each with its sink; the
// image host with its script class in the framework object's own script system.
TEST_F(Framework, TheCodecHostsAreAnsweredPublishedAndStarted) {
    ComPtr<IVelmora> framework = Create();
    // The published pointers are copied when this array is initialised, so the framework object
    // must exist before it.
    struct Case {
        ServiceId id;
        const GUID* hostIid;
        const GUID* sinkIid;
        IUnknown* published;
    } cases[] = {
        {ServiceId::kImageHost, &IID_ICoImageFile, &IID_ICoImagePluginSink, Published().imageHost},
        {ServiceId::kMediaHost, &IID_ICoMediaFile, &IID_ICoMediaPluginSink, Published().mediaHost},
        {ServiceId::kMusicHost, &IID_ICoMusicFile, &IID_ICoMusicPluginSink, Published().musicHost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(velmora::Service(c.id).name);
        ComPtr<IUnknown> host;
        ASSERT_EQ(framework->QueryInterface(*c.hostIid, reinterpret_cast<void**>(host.ReleaseAndGetAddressOf())), S_OK);
        // Three routes must lead to one object: the query through the framework, the service it
        // holds, and the published pointer.
        EXPECT_EQ(host.Get(), Manager(framework)->HeldService(c.id));
        EXPECT_EQ(host.Get(), c.published);
        ComPtr<IUnknown> sink;
        EXPECT_EQ(host->QueryInterface(*c.sinkIid, reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf())), S_OK);
        ComPtr<IVelmora> back;
        EXPECT_EQ(host.As(IID_IVelmora, &back), E_NOINTERFACE) << "an object of its own";
        ComPtr<IUnknown> scriptSink;
        EXPECT_EQ(host->QueryInterface(IID_ICoScriptSink, reinterpret_cast<void**>(scriptSink.ReleaseAndGetAddressOf())),
                  c.id == ServiceId::kImageHost ? S_OK : E_NOINTERFACE);
    }
    ComPtr<ICoImageFile> images;
    ASSERT_EQ(framework.As(IID_ICoImageFile, &images), S_OK);
    auto* host = dynamic_cast<velmora::script::CCoImageFile*>(images.Get());
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->ScriptClass(), nullptr);
    ComPtr<ICoScriptSystem> system;
    ASSERT_EQ(framework.As(IID_ICoScriptSystem, &system), S_OK);
    ComPtr<ICoScriptObject> found;
    ASSERT_EQ(system->FindObject(found.ReleaseAndGetAddressOf(), "CoImage"), S_OK);
    // Comparing pointers rules out a class of the same name that belongs to another script system,
    // for instance one of another framework object.
    EXPECT_EQ(found.Get(), host->ScriptClass());
}

// The hand-over refuses what is no host of the kind or no codec of it, before anything is called.
TEST_F(Framework, OfferCodecToHostRefusesWhatDoesNotFit) {
    ComPtr<IVelmora> framework = Create();
    IUnknown* images = Manager(framework)->HeldService(ServiceId::kImageHost);
    // The memory service doubles as a wrong host and a wrong codec: it is a real object that can
    // be queried but has none of the codec interfaces.
    IUnknown* memory = Manager(framework)->HeldService(ServiceId::kMemory);
    ASSERT_NE(images, nullptr);
    struct Case {
        IUnknown* host;
        const GUID* kind;
        IUnknown* codec;
    } cases[] = {
        {nullptr, &IID_ICoImagePlugin, memory},        // no host held
        {images, &IID_ICoImagePlugin, nullptr},        // no codec
        {memory, &IID_ICoImagePlugin, memory},         // a service that is no image host
        {images, &IID_ICoMediaPlugin, memory},         // the image host is no media host
        {images, &IID_ICoImagePlugin, memory},         // an object that is no image codec
        {images, &IID_ICoRegister, memory},            // no codec kind
    };
    for (const Case& c : cases) EXPECT_EQ(velmora::OfferCodecToHost(c.host, *c.kind, c.codec), E_NOINTERFACE);
    ComPtr<ICoImageFile> face;
    ASSERT_EQ(framework.As(IID_ICoImageFile, &face), S_OK);
    // A null filter at index 0 means the host's list is empty, so the refused offers left no trace
    // in it.
    EXPECT_EQ(face->GetFilter(0), nullptr) << "nothing was recorded";
}

HRESULT FailingHostInit(IUnknown*, const velmora::PublishedServices&) { return E_FAIL; }

TEST_F(Framework, AHostWhoseSetUpFailsEndsStartUp) {
    for (ServiceId id : {ServiceId::kImageHost, ServiceId::kMediaHost, ServiceId::kMusicHost}) {
        // The null creator keeps the built-in one. CreateServices skips the set-up of a service
        // that is not held, so the host must really be made for this failure to occur.
        ScopedServiceOverride failing(id, nullptr, FailingHostInit);
        IVelmora* framework = reinterpret_cast<IVelmora*>(1);
        EXPECT_EQ(VelmoraCreate(&framework), E_FAIL) << velmora::Service(id).name;
        EXPECT_EQ(framework, nullptr);
        // Set-up runs after publication, so the object was already published when it failed;
        // FinalRelease has to withdraw it.
        EXPECT_EQ(Published().framework, nullptr);
    }
    // A failure gives E_FAIL whichever host caused it, so the ids that CreateServices hands to
    // ReportById are checked in the service table instead.
    EXPECT_EQ(velmora::Service(ServiceId::kImageHost).reportId, 411u);
    EXPECT_EQ(velmora::Service(ServiceId::kMediaHost).reportId, 413u);
    EXPECT_EQ(velmora::Service(ServiceId::kMusicHost).reportId, 414u);
}

// A new framework object keeps no module, not even its own library's.
TEST_F(Framework, RegistryOperationsWithoutModulesAndNullOutPointers) {
    ComPtr<IVelmora> framework = Create();
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    // The memory service exists, but CreateInstance and CreateInterface look only in the plug-in
    // registry. Built-in services are reached through QueryInterface.
    EXPECT_EQ(framework->CreateInstance(CLSID_CoMemory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(framework->CreateInterface(IID_ICoMemory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    IID iid{};
    EXPECT_EQ(framework->GetClassEntry(&VelmoraModuleId, 0, &iid), E_NOINTERFACE);
    EXPECT_EQ(framework->GetClassEntry(nullptr, 0, &iid), E_NOINTERFACE);
    CoModuleInfo info{};
    EXPECT_EQ(framework->GetModuleInfo(&info, 0), E_NOINTERFACE);
    EXPECT_EQ(framework->FreeUnusedModules(), S_OK);
    EXPECT_EQ(framework->RegisterPlugins(u"/nonexistent/*.so"), E_NOINTERFACE);

    // The null check comes before the lock and the registry, so these calls give E_POINTER where
    // the same requests above gave E_NOINTERFACE.
    EXPECT_EQ(framework->CreateInstance(CLSID_CoMemory, nullptr), E_POINTER);
    EXPECT_EQ(framework->CreateInterface(IID_ICoMemory, nullptr), E_POINTER);
    EXPECT_EQ(framework->GetClassEntry(&VelmoraModuleId, 0, nullptr), E_POINTER);
    EXPECT_EQ(framework->GetModuleInfo(nullptr, 0), E_POINTER);
}

// --- Publication ---------------------------------------------------------------------------------

TEST_F(Framework, PublicationPassesToTheNextFrameworkObjectAndEnds) {
    ComPtr<IVelmora> first = Create();
    ComPtr<IVelmora> second = Create();
    IUnknown* firstMemory = Manager(first)->HeldService(ServiceId::kMemory);
    IUnknown* secondMemory = Manager(second)->HeldService(ServiceId::kMemory);
    ASSERT_NE(firstMemory, secondMemory);

    // Framework objects queue for publication in the order they were made: creating the second
    // does not displace the first.
    EXPECT_EQ(Published().framework, first.Get());
    EXPECT_EQ(static_cast<IUnknown*>(Published().memory), firstMemory);

    first.Reset();
    EXPECT_EQ(Published().framework, second.Get());
    // The services change together with the framework pointer, so code using the published set
    // does not mix services of two objects.
    EXPECT_EQ(static_cast<IUnknown*>(Published().memory), secondMemory);

    // A third one waits its turn behind the second.
    ComPtr<IVelmora> third = Create();
    EXPECT_EQ(Published().framework, second.Get());
    second.Reset();
    EXPECT_EQ(Published().framework, third.Get());
    third.Reset();
    EXPECT_EQ(Published().framework, nullptr);
    EXPECT_EQ(Published().memory, nullptr);
}

TEST_F(Framework, CreateUseReleaseManyTimes) {
    for (int i = 0; i < 50; ++i) {
        ComPtr<IVelmora> framework = Create();
        ASSERT_TRUE(framework);
        EXPECT_EQ(Published().framework, framework.Get()) << "round " << i;
        // A living framework object must hold the library in memory.
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
        // A memory file of the published service works and goes with its creator's service.
        ComPtr<ICoMemory> memory;
        ASSERT_EQ(framework.As(IID_ICoMemory, &memory), S_OK);
        ComPtr<ICoFile> file;
        ASSERT_EQ(memory->CreateMemFile(file.ReleaseAndGetAddressOf(), 16), S_OK);
        DWORD done = 0;
        // The file was made with 16 and receives 19 bytes, so the write runs three bytes past that
        // figure and must still be complete.
        EXPECT_EQ(file->Write("0123456789abcdefXYZ", 19, &done), S_OK);
        EXPECT_EQ(done, 19u);
        file.Reset();
        memory.Reset();
        framework.Reset();
        EXPECT_EQ(Published().framework, nullptr) << "round " << i;
    }
}

TEST_F(Framework, HoldPublishedOutlivesTheWithdrawal) {
    ComPtr<IVelmora> framework = Create();
    // Unlike the plain pointers of Published(), this is a counted reference, which is what lets
    // the service be used after the withdrawal below.
    ComPtr<ICoMemory> held = velmora::HoldPublished(&velmora::PublishedServices::memory);
    ASSERT_TRUE(held);
    framework.Reset();
    EXPECT_EQ(Published().memory, nullptr);
    void* block = held->Alloc(8);
    EXPECT_NE(block, nullptr);
    held->Free(block);
    held.Reset();
    // With nothing published, the result is an empty pointer, so callers have to test it.
    EXPECT_FALSE(velmora::HoldPublished(&velmora::PublishedServices::memory));
}

TEST_F(Framework, ConcurrentFrameworkObjects) {
    std::vector<std::thread> threads;
    // Workers only count their failures; the check is made on the test's thread after the joins.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 20; ++i) {
                IVelmora* framework = nullptr;
                if (VelmoraCreate(&framework) != S_OK) {
                    ++failures;
                    continue;
                }
                // Whoever is published, its memory service works while this object lives.
                ComPtr<ICoMemory> memory = velmora::HoldPublished(&velmora::PublishedServices::memory);
                // This thread's own framework object is alive and in the queue, so something must
                // be published at this moment. A null here would mean a gap while publication
                // passes from one object to the next.
                if (!memory) ++failures;
                // The service may belong to another thread's framework object that is being
                // released right now, so the counted reference is needed for the length of these
                // calls.
                if (memory) memory->Free(memory->Alloc(16));
                framework->Release();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// --- Start-up failures ---------------------------------------------------------------------------

HRESULT FailingCreator(IUnknown** out) {
    *out = nullptr;
    // Differs from E_FAIL on purpose: the test shows that CreateServices replaces a creator's own
    // result.
    return E_OUTOFMEMORY;
}
HRESULT NullCreator(IUnknown** out) {
    *out = nullptr;
    // Success without an object must count as a failure too, or start-up would go on with a
    // service missing.
    return S_OK;
}
// Leaves the out-pointer unwritten. CreateServices sets its variable to null beforehand, and
// Guarded turns the exception into an HRESULT so that it does not cross the COM boundary.
HRESULT ThrowingCreator(IUnknown**) { throw std::runtime_error("creator failed"); }

TEST_F(Framework, FailingServiceCreationEndsStartUpWithEFail) {
    for (velmora::ServiceCreator creator : {FailingCreator, NullCreator, ThrowingCreator}) {
        ScopedServiceOverride failing(ServiceId::kMemory, creator);
        IVelmora* framework = reinterpret_cast<IVelmora*>(1);
        EXPECT_EQ(VelmoraCreate(&framework), E_FAIL);
        EXPECT_EQ(framework, nullptr);
        // FinalRelease also runs on an object whose start-up stopped early, and it must cope with
        // services, storages and a thread that were never made.
        EXPECT_EQ(velmora::VelmoraModule().LockCount(), baseline_) << "the half-built object is gone";
    }
    // The class factory runs the same start-up.
    ScopedServiceOverride failing(ServiceId::kMemory, FailingCreator);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_VelmoraManager, IID_IClassFactory,
                                reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    void* out = reinterpret_cast<void*>(1);
    // The factory passes on the start-up's E_FAIL and clears the pointer, just as VelmoraCreate
    // does.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVelmora, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
}

// A stand-in service that records its life, for the steps of services not built yet.
std::vector<std::string>* g_journal = nullptr;

// "create" is noted by the constructor and "release" by the destructor. The second entry therefore
// marks the moment the last reference goes, and a leaked reference would leave it out of the
// journal.
class CRecordingService final
    : public plat::com::Object<CRecordingService, plat::com::Entry<IVelmoraSink, IID_IVelmoraSink>> {
public:
    explicit CRecordingService(const char* name) : name_(name) { Note("create"); }
    ~CRecordingService() { Note("release"); }
    HRESULT STDMETHODCALLTYPE Notify(DWORD) override { return S_OK; }
    void Note(const char* what) const {
        // Needs no lock, because start-up and release make, set up and destroy the services on the
        // thread running the test. With no journal set, nothing is recorded.
        if (g_journal != nullptr) g_journal->push_back(std::string(what) + " " + name_);
    }

    static HRESULT Init(IUnknown* service, const velmora::PublishedServices& /*own*/) {
        // Reverses the conversion made in RecordingCreator, which hands the object out as its
        // IVelmoraSink base. Casting through the same base is what leads back to the right
        // address.
        auto* self = static_cast<CRecordingService*>(static_cast<IVelmoraSink*>(service));
        // Puts into the journal whether publication had already happened, so the expected list
        // checks that order as well.
        self->Note(Published().framework != nullptr ? "init (published)" : "init (unpublished)");
        return S_OK;
    }

private:
    std::string name_;
};

// A creator is called with nothing but its out-pointer, so the name has to be part of the
// function: each template argument yields a separate creator.
template <const char* kName>
HRESULT RecordingCreator(IUnknown** out) {
    CRecordingService* made = nullptr;
    const HRESULT hr = plat::com::CreateObject(&made, kName);
    *out = static_cast<IVelmoraSink*>(made);
    return hr;
}

// Named arrays, since a string literal cannot be a template argument.
constexpr char kOptions[] = "options", kMemory[] = "memory", kFileSystem[] = "file-system", kUtility[] = "utility",
               kLog[] = "log", kImage[] = "image", kMedia[] = "media", kMusic[] = "music", kScript[] = "script";

HRESULT FailingInit(IUnknown* service, const velmora::PublishedServices& own) {
    // Records the call before failing, so the journal proves that the failing step was reached.
    CRecordingService::Init(service, own);
    return E_UNEXPECTED;
}

TEST_F(Framework, ServicesAreMadeSetUpAndReleasedInTheirOrders) {
    std::vector<std::string> journal;
    g_journal = &journal;
    {
        ScopedServiceOverride o1(ServiceId::kOptions, RecordingCreator<kOptions>, CRecordingService::Init);
        ScopedServiceOverride o2(ServiceId::kMemory, RecordingCreator<kMemory>, CRecordingService::Init);
        ScopedServiceOverride o3(ServiceId::kFileSystem, RecordingCreator<kFileSystem>, CRecordingService::Init);
        ScopedServiceOverride o4(ServiceId::kUtility, RecordingCreator<kUtility>, CRecordingService::Init);
        ScopedServiceOverride o5(ServiceId::kLog, RecordingCreator<kLog>, CRecordingService::Init);
        ScopedServiceOverride o6(ServiceId::kImageHost, RecordingCreator<kImage>, CRecordingService::Init);
        ScopedServiceOverride o7(ServiceId::kMediaHost, RecordingCreator<kMedia>, CRecordingService::Init);
        ScopedServiceOverride o8(ServiceId::kMusicHost, RecordingCreator<kMusic>, CRecordingService::Init);
        ScopedServiceOverride o9(ServiceId::kScriptSystem, RecordingCreator<kScript>, CRecordingService::Init);
        // Declared after the overrides and so destroyed before them: the release runs while they
        // are still in force.
        ComPtr<IVelmora> framework = Create();
        ASSERT_TRUE(framework);
        // Separates what start-up did from what release does at the end of this scope.
        journal.push_back("started");
    }
    // Cleared only after the scope has ended, so the release entries are included, and before the
    // local vector it points to is destroyed.
    g_journal = nullptr;
    // Creation, set-up and release each follow an order of their own; release is not creation
    // reversed. Memory is made second and released last. It is given a set-up above, yet none is
    // expected to run for it.
    const std::vector<std::string> expected = {
        "create options", "create memory", "create file-system", "create utility", "create log",
        "create image", "create media", "create music", "create script",
        // Publication comes first, then the set-up of everything that needs the published services.
        "init (published) file-system", "init (published) script", "init (published) options",
        "init (published) utility", "init (published) log", "init (published) image", "init (published) media",
        "init (published) music", "started",
        "release image", "release media", "release music", "release options", "release log", "release utility",
        "release script", "release file-system", "release memory",
    };
    EXPECT_EQ(journal, expected);
}

TEST_F(Framework, FailureAfterPublicationWithdrawsAndReleasesEverything) {
    std::vector<std::string> journal;
    g_journal = &journal;
    {
        ScopedServiceOverride o1(ServiceId::kOptions, RecordingCreator<kOptions>, FailingInit);
        ScopedServiceOverride o2(ServiceId::kLog, RecordingCreator<kLog>, CRecordingService::Init);
        IVelmora* framework = reinterpret_cast<IVelmora*>(1);
        EXPECT_EQ(VelmoraCreate(&framework), E_FAIL);
        EXPECT_EQ(framework, nullptr);
        // Nothing of the failed object stays published.
        EXPECT_EQ(Published().framework, nullptr);
        // The built-in memory service was made and published in this run, so its pointer must be
        // withdrawn along with the framework's.
        EXPECT_EQ(Published().memory, nullptr);
    }
    g_journal = nullptr;
    // Options fail at their set-up (after the file system's and script system's, which do not
    // exist); the log is never set up; both are released.
    const std::vector<std::string> expected = {
        "create options", "create log", "init (published) options", "release options", "release log",
    };
    // The log appears as created and released without an "init" entry: CreateServices returns at
    // the first failed set-up, yet FinalRelease still lets go of services that were never set up.
    EXPECT_EQ(journal, expected);

    // A framework object made afterwards publishes its own services and works.
    ComPtr<IVelmora> next = Create();
    ASSERT_TRUE(next);
    EXPECT_EQ(Published().framework, next.Get());
    ComPtr<ICoMemory> memory;
    ASSERT_EQ(next.As(IID_ICoMemory, &memory), S_OK);
    // The new object's own service is the published one, so the failed object left no entry in the
    // queue ahead of it.
    EXPECT_EQ(Published().memory, memory.Get());
}

TEST_F(Framework, FailureBeforeMemoryLeavesLaterServicesUnmade) {
    std::vector<std::string> journal;
    g_journal = &journal;
    {
        ScopedServiceOverride o1(ServiceId::kOptions, FailingCreator);
        ScopedServiceOverride o2(ServiceId::kLog, RecordingCreator<kLog>);
        IVelmora* framework = nullptr;
        EXPECT_EQ(VelmoraCreate(&framework), E_FAIL);
        EXPECT_EQ(framework, nullptr);
    }
    g_journal = nullptr;
    // The options service comes first in creation order and its creator writes nothing. An empty
    // journal therefore means the log's creator, which would have noted "create log", was never
    // called.
    EXPECT_TRUE(journal.empty());
}

}  // namespace
