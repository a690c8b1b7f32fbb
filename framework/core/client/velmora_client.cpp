// A host program of the framework library, as a game player would be: linked with the platform
// library only, it loads the framework library by its path (the first argument), finds
// VelmoraCreate by name, creates the framework object and uses it through its interfaces only.
// It loads an options file and reads a value, and loads a text file through the object factory,
// both from a temporary directory it removes again. With a second argument, the path of a test plug-in, it also registers the plug-in, makes one
// of its objects by class id, uses and releases it and frees unused modules.
// Exits 0 when everything answered as the library promises, 1 otherwise, printing what went
// wrong.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/core/testplugin/test_plugin.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/options.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/win32/wstr.h"

namespace {

// Exercises the library from the outside in one straight run: load, create, query services, use
// them, release, unload. Each step reports through Check, which counts failures here and lets the
// run go on; the count decides the exit code at the end. Only a failed load, a missing export or a
// missing framework object ends the run early, since everything later depends on them. The order
// matters because the unload checks at both ends rely on every reference taken in between being
// released.
int g_failures = 0;

// Prints a line for passes as well as failures and never stops the run, so callers must still test
// a pointer themselves before using it.
void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++g_failures;
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with 2, which keeps a usage mistake apart from a failed check.
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <path of libvelmora.so> [<path of a test plug-in>]\n", argv[0]);
        return 2;
    }
    // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
    // not in the middle of a later check. RTLD_LOCAL keeps its symbols out of the global scope, so
    // the exports are reached through dlsym on this handle.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    auto create = reinterpret_cast<LPFNVELMORACREATE>(dlsym(library, "VelmoraCreate"));
    auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(library, "DllCanUnloadNow"));
    Check(create != nullptr, "VelmoraCreate is exported by name");
    Check(canUnload != nullptr, "DllCanUnloadNow is exported by name");
    if (create == nullptr || canUnload == nullptr) return 1;

    // Taken before any object exists, this is the baseline for the S_FALSE expected after creation
    // and the S_OK expected after the last release.
    Check(canUnload() == S_OK, "a freshly loaded library may be unloaded");

    IVelmora* framework = nullptr;
    Check(create(&framework) == S_OK && framework != nullptr, "VelmoraCreate gives a framework object");
    if (framework == nullptr) return 1;
    Check(canUnload() == S_FALSE, "the library stays loaded while the object lives");

    IVelmora* again = nullptr;
    Check(framework->QueryInterface(IID_IVelmora, reinterpret_cast<void**>(&again)) == S_OK && again == framework,
          "the object answers IID_IVelmora with itself");
    // A successful QueryInterface adds a reference even when it returns the same pointer. Keeping
    // it would make the final unload check fail.
    if (again != nullptr) again->Release();

    // The high word 0x0302 holds 3 and 2, the low word 0x0002 holds 0 and 2.
    Check(framework->GetVersion() == 0x03020002, "version 3.2.0.2");

    char resolved[PATH_MAX];
    std::string expected;
    if (realpath(argv[1], resolved) != nullptr) {
        expected = resolved;
        // Cuts after the last slash and keeps it: "/opt/x/libvelmora.so" becomes "/opt/x/". If
        // realpath fails, expected stays empty and the check below fails on that.
        expected.erase(expected.find_last_of('/') + 1);
    }
    const std::string home = plat::ToUtf8(framework->GetStartupPath());
    std::printf("home directory: %s\n", home.c_str());
    Check(!expected.empty() && home == expected, "the home directory is the library's directory, ending with '/'");

    ICoMemory* memory = nullptr;
    Check(framework->QueryInterface(IID_ICoMemory, reinterpret_cast<void**>(&memory)) == S_OK && memory != nullptr,
          "the object hands out the memory service");
    if (memory != nullptr) {
        void* block = memory->Alloc(100);
        Check(block != nullptr && memory->GetSize(block) == 100, "the memory service allocates");
        memory->Free(block);
        // Starts as a non-null dummy so that the check can tell whether the refused query really
        // wrote null.
        void* other = reinterpret_cast<void*>(1);
        Check(memory->QueryInterface(IID_IVelmora, &other) == E_NOINTERFACE && other == nullptr,
              "the memory service is an object of its own");
        memory->Release();
    }

    // Options and text files, as a host reads its settings and a script's source.
    char dir[] = "/tmp/velmora_client_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why dir is a writable array and not a
    // pointer to a literal.
    if (mkdtemp(dir) != nullptr) {
        const std::string optionsPath = std::string(dir) + "/options.xml";
        const std::string textPath = std::string(dir) + "/notes.txt";
        auto write = [](const std::string& path, const std::string& bytes) {
            FILE* file = std::fopen(path.c_str(), "wb");
            // A short write counts as a failure, and the file is closed in either case.
            const bool ok = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
            if (file != nullptr) std::fclose(file);
            return ok;
        };
        Check(write(optionsPath,
                    "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<options>\n  <item name=\"render\">\n"
                    "    <item name=\"video\"><key type=\"int\" name=\"width\" value=\"800\"/></item>\n"
                    "  </item>\n</options>\n") &&
                  write(textPath, "\xEF\xBB\xBFhello"),
              "the files are written");

        ICoOptions* options = nullptr;
        Check(framework->QueryInterface(IID_ICoOptions, reinterpret_cast<void**>(&options)) == S_OK &&
                  options != nullptr,
              "the object hands out the options service");
        if (options != nullptr) {
            const std::u16string path = u"com:" + plat::FromUtf8(optionsPath);
            Check(options->Load(path.c_str()) == S_OK, "an options file loads");
            // The slash separates nesting levels: "render/video" names the item "video" inside the
            // item "render" of the file written above.
            CoOptionsSection* video = options->FindSection(u"render/video");
            Check(video != nullptr && options->GetInt(video, u"width") == 800, "render/video width reads 800");
            options->Release();
        }

        ICoUtility* utility = nullptr;
        Check(framework->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(&utility)) == S_OK &&
                  utility != nullptr && utility->GetMisc() != nullptr,
              "the utility hands out its object factory");
        if (utility != nullptr && utility->GetMisc() != nullptr) {
            ICoFile* text = nullptr;
            const std::u16string path = u"com:" + plat::FromUtf8(textPath);
            Check(utility->GetMisc()->LoadTextFile(&text, path.c_str()) == S_OK && text != nullptr,
                  "a text file loads through the object factory");
            if (text != nullptr) {
                ULONGLONG size = 0;
                // If GetSize fails, data stays null and nothing is loaded. The expected size is 12
                // because "hello" plus its terminating 0 makes 6 UTF-16 units of 2 bytes; the
                // three byte-order-mark bytes of the file do not appear in the result.
                const BYTE* data = text->GetSize(&size) == S_OK ? text->LoadData(0, static_cast<DWORD>(size)) : nullptr;
                Check(size == 12 && data != nullptr && std::memcmp(data, u"hello", 12) == 0,
                      "it holds the text as UTF-16 with one 0 character");
                // The loaded data is given back before the file object that supplied it is
                // released.
                if (data != nullptr) text->UnloadData();
                text->Release();
            }
        }
        if (utility != nullptr) utility->Release();
        // Both files go first because rmdir removes only an empty directory.
        unlink(optionsPath.c_str());
        unlink(textPath.c_str());
        rmdir(dir);
    } else {
        Check(false, "a temporary directory is made");
    }

    if (argc == 3) {
        const std::u16string plugin = plat::FromUtf8(argv[2]);
        Check(framework->RegisterPlugins(plugin.c_str()) == S_OK, "the plug-in registers");
        CoModuleInfo info{};
        Check(framework->GetModuleInfo(&info, 0) == S_OK && info.moduleId == testplugin::ModuleId(1) &&
                  plat::ToUtf8(info.description) == "Velmora test plug-in",
              "the registered module is listed with its description");
        IUnknown* object = nullptr;
        const HRESULT hr = framework->CreateInstance(testplugin::ClassId(1, testplugin::kAlpha), &object);
        Check(hr == S_OK && object != nullptr, "an object of the plug-in is made by its class id");
        if (object != nullptr) {
            void* face = nullptr;
            Check(object->QueryInterface(testplugin::IID_TestAlpha, &face) == S_OK && face != nullptr &&
                      static_cast<ITestObject*>(face)->Value() == 100 + testplugin::kAlpha,
                  "the object answers through the interface it was registered with");
            // The queried interface and the object each hold a reference, so both are released
            // before unused modules are freed.
            if (face != nullptr) static_cast<ITestObject*>(face)->Release();
            object->Release();
        }
        Check(framework->FreeUnusedModules() == S_OK, "unused modules are freed");
        void* none = reinterpret_cast<void*>(1);
        Check(framework->CreateInterface(IID_IVelmora, &none) == E_NOINTERFACE && none == nullptr,
              "an interface no plug-in serves is refused");
    }

    // Drops the last reference this program holds; the services and plug-in objects were released
    // in their own blocks.
    framework->Release();
    Check(canUnload() == S_OK, "after the last release the library may be unloaded");
    // Unloading comes after the last call into the library, since create, canUnload and every
    // interface pointer lead into its code.
    dlclose(library);

    std::printf("%s\n", g_failures == 0 ? "all checks passed" : "some checks failed");
    return g_failures == 0 ? 0 : 1;
}
