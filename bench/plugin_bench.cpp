// The plug-in registry beside the plain COM and loader calls it is made of, on copies of one
// test plug-in (8 classes) in a temporary folder:
//  - CreateInstance by class id and CreateInterface by interface id through the registry, the
//    library resident (an object of it kept alive), each object released, with 1, 10 and 50
//    modules registered (the plug-in last), beside DllGetClassObject + CreateInstance +
//    QueryInterface + Release on the same library;
//  - a lazy-load round trip (the sweep retires the library, the clock passes the grace period,
//    a sweep unmaps it, CreateInstance loads and creates) beside dlopen + two dlsym + a factory
//    creation + dlclose of the same file;
//  - RegisterPlugins of a folder of 20 copies beside dlopen + dlsym + the registration object's
//    GetInfo and GetClass loop + dlclose of each file.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/core/plugin_registry.h"
#include "framework/core/testplugin/test_plugin.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/clock.h"
#include "platform/win32/wstr.h"

namespace {

namespace fs = std::filesystem;
namespace tp = testplugin;
using plat::com::ComPtr;

// The classes the creation benchmarks cycle through: all but the one whose factory throws.
constexpr int kClasses[] = {tp::kCodec, tp::kGamma, tp::kAlpha, tp::kBeta, tp::kDual0, tp::kDual1, tp::kReentrant};
constexpr int kClassCount = sizeof kClasses / sizeof kClasses[0];

// A folder of the process's own with copies of the test plug-in, removed at exit.
class Files {
public:
    Files() {
        char tmpl[] = "/tmp/plugin_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
    }
    ~Files() { fs::remove_all(dir_); }

    // Copies the plug-in `built` to `relative` (once) and gives its full path.
    std::string Copy(const std::string& relative, const char* built = TP_CODEC_PATH) {
        const fs::path to = fs::path(dir_) / relative;
        if (!fs::exists(to)) {
            fs::create_directories(to.parent_path());
            fs::copy_file(built, to);
        }
        return to.string();
    }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
};

Files& TheFiles() {
    static Files files;
    return files;
}

ComPtr<IVelmora> NewFramework() {
    ComPtr<IVelmora> framework;
    if (VelmoraCreate(framework.ReleaseAndGetAddressOf()) != S_OK) std::abort();
    return framework;
}

// A framework object with `modules` registered: modules-1 copies of the second test plug-in
// (the same interfaces, other class ids), then the measured plug-in. By class id every creation
// thus walks the pairs of all the other modules first; by interface id the first module serves.
ComPtr<IVelmora> FrameworkWith(int modules) {
    ComPtr<IVelmora> framework = NewFramework();
    for (int i = 0; i + 1 < modules; ++i)
        framework->RegisterPlugins(
            plat::FromUtf8(TheFiles().Copy("others/copy" + std::to_string(i) + ".so", TP_SECOND_PATH)).c_str());
    framework->RegisterPlugins(plat::FromUtf8(TheFiles().Copy("measured.so")).c_str());
    return framework;
}

// An object that keeps the serving library resident while it lives.
IUnknown* KeeperByClass(IVelmora* framework) {
    IUnknown* object = nullptr;
    if (framework->CreateInstance(tp::ClassId(1, tp::kAlpha), &object) != S_OK) std::abort();
    return object;
}
IUnknown* KeeperByInterface(IVelmora* framework) {
    void* object = nullptr;
    if (framework->CreateInterface(tp::IID_TestAlpha, &object) != S_OK) std::abort();
    return static_cast<IUnknown*>(object);
}

// Releases the keeper and lets every load retired by a sweep go (the manual clock passes the
// grace period), so the next run starts without retired loads, as a resident plug-in's host is
// most of the time.
void Finish(IVelmora* framework, IUnknown* keeper) {
    keeper->Release();
    const bool manual = plat::ClockIsManual();
    if (!manual) plat::ClockSetManual(true);
    framework->FreeUnusedModules();
    plat::ClockAdvance(velmora::kUnloadGracePeriod);
    framework->FreeUnusedModules();
    if (!manual) plat::ClockSetManual(false);
}

void BM_Registry_CreateInstance(benchmark::State& state) {
    ComPtr<IVelmora> framework = FrameworkWith(int(state.range(0)));
    IUnknown* keeper = KeeperByClass(framework.Get());
    int next = 0;
    for (auto _ : state) {
        IUnknown* object = nullptr;
        framework->CreateInstance(tp::ClassId(1, kClasses[next]), &object);
        benchmark::DoNotOptimize(object);
        object->Release();
        next = next + 1 == kClassCount ? 0 : next + 1;
    }
    Finish(framework.Get(), keeper);
}
BENCHMARK(BM_Registry_CreateInstance)->Arg(1)->Arg(10)->Arg(50);

void BM_Registry_CreateInterface(benchmark::State& state) {
    ComPtr<IVelmora> framework = FrameworkWith(int(state.range(0)));
    IUnknown* keeper = KeeperByInterface(framework.Get());
    int next = 0;
    for (auto _ : state) {
        void* object = nullptr;
        framework->CreateInterface(tp::kClassIids[kClasses[next]], &object);
        benchmark::DoNotOptimize(object);
        static_cast<IUnknown*>(object)->Release();
        next = next + 1 == kClassCount ? 0 : next + 1;
    }
    Finish(framework.Get(), keeper);
}
BENCHMARK(BM_Registry_CreateInterface)->Arg(1)->Arg(10)->Arg(50);

// The reference: the library's own factory path on a loaded copy.
void BM_Reference_DirectFactory(benchmark::State& state) {
    void* library = dlopen(TheFiles().Copy("measured.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(library, "DllGetClassObject"));
    int next = 0;
    for (auto _ : state) {
        IClassFactory* factory = nullptr;
        getClassObject(tp::ClassId(1, kClasses[next]), IID_IClassFactory, reinterpret_cast<void**>(&factory));
        IUnknown* unknown = nullptr;
        factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown));
        factory->Release();
        void* object = nullptr;
        unknown->QueryInterface(tp::kClassIids[kClasses[next]], &object);
        unknown->Release();
        benchmark::DoNotOptimize(object);
        static_cast<IUnknown*>(object)->Release();
        next = next + 1 == kClassCount ? 0 : next + 1;
    }
    dlclose(library);
}
BENCHMARK(BM_Reference_DirectFactory);

void BM_Registry_LazyLoadRoundTrip(benchmark::State& state) {
    plat::ClockSetManual(true);
    ComPtr<IVelmora> framework = FrameworkWith(1);
    for (auto _ : state) {
        framework->FreeUnusedModules();  // retires the load
        plat::ClockAdvance(velmora::kUnloadGracePeriod);
        framework->FreeUnusedModules();  // takes it back: unmapped
        IUnknown* object = nullptr;
        framework->CreateInstance(tp::ClassId(1, tp::kAlpha), &object);  // loads and creates
        benchmark::DoNotOptimize(object);
        object->Release();
    }
    // Unmapped before the framework object goes, so the references below load the file afresh.
    framework->FreeUnusedModules();
    plat::ClockAdvance(velmora::kUnloadGracePeriod);
    framework->FreeUnusedModules();
    framework.Reset();
    plat::ClockSetManual(false);
}
BENCHMARK(BM_Registry_LazyLoadRoundTrip);

void BM_Reference_DlopenCreateDlclose(benchmark::State& state) {
    const std::string path = TheFiles().Copy("measured.so");
    for (auto _ : state) {
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(library, "DllGetClassObject"));
        benchmark::DoNotOptimize(dlsym(library, "DllCanUnloadNow"));
        IClassFactory* factory = nullptr;
        getClassObject(tp::ClassId(1, tp::kAlpha), IID_IClassFactory, reinterpret_cast<void**>(&factory));
        IUnknown* object = nullptr;
        factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
        factory->Release();
        benchmark::DoNotOptimize(object);
        object->Release();
        dlclose(library);
    }
}
BENCHMARK(BM_Reference_DlopenCreateDlclose);

std::string FolderOf20() {
    for (int i = 0; i < 20; ++i) TheFiles().Copy("folder/copy" + std::to_string(i) + ".so");
    return TheFiles().Dir() + "/folder/*.so";
}

void BM_Registry_RegisterFolderOf20(benchmark::State& state) {
    const std::u16string pattern = plat::FromUtf8(FolderOf20());
    for (auto _ : state) {
        state.PauseTiming();
        ComPtr<IVelmora> framework = NewFramework();
        state.ResumeTiming();
        benchmark::DoNotOptimize(framework->RegisterPlugins(pattern.c_str()));
        state.PauseTiming();
        framework.Reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Registry_RegisterFolderOf20)->Unit(benchmark::kMicrosecond);

void BM_Reference_DlopenRegistrationOf20(benchmark::State& state) {
    FolderOf20();
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) paths.push_back(TheFiles().Dir() + "/folder/copy" + std::to_string(i) + ".so");
    for (auto _ : state) {
        for (const std::string& path : paths) {
            void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(library, "DllGetClassObject"));
            IClassFactory* factory = nullptr;
            getClassObject(CLSID_CoRegister, IID_IClassFactory, reinterpret_cast<void**>(&factory));
            IUnknown* unknown = nullptr;
            factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown));
            factory->Release();
            ICoRegister* registrar = nullptr;
            unknown->QueryInterface(IID_ICoRegister, reinterpret_cast<void**>(&registrar));
            unknown->Release();
            CoPluginInfo info{};
            registrar->GetInfo(&info);
            benchmark::DoNotOptimize(registrar->GetId());
            CLSID clsid;
            IID iid;
            for (int index = 0; SUCCEEDED(registrar->GetClass(&clsid, &iid, index)); ++index)
                benchmark::DoNotOptimize(clsid);
            registrar->Release();
            dlclose(library);
        }
    }
}
BENCHMARK(BM_Reference_DlopenRegistrationOf20)->Unit(benchmark::kMicrosecond);

}  // namespace
