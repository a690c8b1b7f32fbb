// The player's process-wide references to the framework: the framework object, its file system
// and utility services, and the open game archive. The launcher fills them when it loads the
// game; building blocks read g_pGameArchive to load further objects from the same archive. They
// are released once, in a fixed order, by the program's exit function. Main thread only.
#pragma once

#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/storage.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"

extern IVelmora* g_pVelmora;
extern ICoFileSystem* g_pFileSystem;
extern ICoUtility* g_pUtility;
extern ICoStorage* g_pGameArchive;

namespace framework_refs {

// Releases and clears g_pGameArchive, g_pUtility, g_pFileSystem and g_pVelmora, in that order.
// Safe to call again: cleared references are skipped.
void ReleaseAll();

}  // namespace framework_refs
