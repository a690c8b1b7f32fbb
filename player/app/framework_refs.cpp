#include "player/app/framework_refs.h"

IVelmora* g_pVelmora = nullptr;
ICoFileSystem* g_pFileSystem = nullptr;
ICoUtility* g_pUtility = nullptr;
ICoStorage* g_pGameArchive = nullptr;

namespace framework_refs {
namespace {

template <typename T>
void ReleaseOne(T*& ref) {
    T* held = ref;
    ref = nullptr;
    if (held != nullptr) held->Release();
}

}  // namespace

void ReleaseAll() {
    // The archive and the services first: they may call into the framework while they go.
    ReleaseOne(g_pGameArchive);
    ReleaseOne(g_pUtility);
    ReleaseOne(g_pFileSystem);
    ReleaseOne(g_pVelmora);
}

}  // namespace framework_refs
