// Process exit with the script engine: `script_exit leak` starts the engine through a script
// system, leaks the system and returns from main (the exit handler shuts the engine down, so the
// engine's static destructors find it gone: exit status 0). `script_exit other-copy` starts the
// engine itself first, as another copy of the framework in the process would; the framework then
// refuses to start it again (E_FAIL) instead of crashing.
#include <jsapi.h>
#include <js/Initialization.h>

#include <cstdio>
#include <cstring>

#include "framework/script/script_operator.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: script_exit leak|other-copy\n");
        return 2;
    }
    ICoScriptSystem* system = nullptr;
    if (std::strcmp(argv[1], "leak") == 0) {
        const HRESULT hr = velmora::script::CreateScriptSystemService(&system);
        if (hr != S_OK) {
            std::fprintf(stderr, "start-up failed: 0x%08X\n", static_cast<unsigned>(hr));
            return 1;
        }
        return 0;  // `system` is leaked on purpose
    }
    if (std::strcmp(argv[1], "other-copy") == 0) {
        if (!JS_Init()) return 1;
        const HRESULT hr = velmora::script::CreateScriptSystemService(&system);
        JS_ShutDown();
        if (hr != E_FAIL || system != nullptr) {
            std::fprintf(stderr, "expected E_FAIL, got 0x%08X\n", static_cast<unsigned>(hr));
            return 1;
        }
        return 0;
    }
    return 2;
}
