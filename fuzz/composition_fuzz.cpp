// Feeds arbitrary bytes to the composition reader. Checks: it never crashes; a refused input
// names a line and column inside the text and creates nothing; an accepted one loads, and its
// canonical text, loaded into a fresh context and written again, gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/engine/engine.h"
#include "platform/engine/engine_control.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

int Lines(const char* data, size_t size) {
    int n = 1;
    for (size_t i = 0; i < size; ++i) n += data[i] == '\n';
    return n;
}

// Loads `size` bytes into a new context; returns its canonical text, or false when refused.
bool LoadAndSave(const char* data, size_t size, std::string* saved, bool mustOpen) {
    EngineContext* c = nullptr;
    Check(EngineCreateContext(&c, nullptr, 0) == ENGINE_OK);
    EngineFile* f = EngineContextCreateFile(c);
    const CKERROR r = FileOpenMemory(f, data, static_cast<uint32_t>(size), 3);
    bool ok = r == ENGINE_OK || r == ENGINE_ERR_PLUGINS_MISSING;
    EngineObjectArray* a = EngineCreateObjectArray();
    if (ok) {
        Check(FileLoadData(f, a) == ENGINE_OK);
        *saved = EngineControlSaveComposition(c);
    } else {
        Check(!mustOpen);
        const std::string& e = EngineControlFileLastError(f);
        const int line = std::atoi(e.c_str());
        Check(size == 0 || (line >= 1 && line <= Lines(data, size)));
        Check(e.find(':') != std::string::npos);
        Check(FileLoadData(f, a) == ENGINE_ERR_NO_FILE_OPEN);
        Check(ObjectArrayGetCount(a) == 0);
        Check(EngineContextGetObjectCountByClass(c, CKCID_LEVEL) == 0);
    }
    EngineDeleteObjectArray(a);
    EngineContextDeleteFile(c, f);
    EngineCloseContext(c);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = (EngineStartUp(), true);
    (void)started;
    if (size > (1u << 20)) return 0;
    std::string first, second;
    if (!LoadAndSave(reinterpret_cast<const char*>(data), size, &first, false)) return 0;
    Check(LoadAndSave(first.data(), first.size(), &second, true));
    Check(first == second);
    return 0;
}
