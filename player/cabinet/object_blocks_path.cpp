// The host path of the loaders: the game's name through the game-folder rule, joined the way the
// engine finds data files (its data-path folders, category 1), and allowed only inside the game
// folder (the executable's directory) or a data folder the player registered.
#include <string>
#include <vector>

#include "platform/engine/engine_managers.h"
#include "player/cabinet/game_folder.h"
#include "player/cabinet/object_blocks_internal.h"
#include "player/cabinet/system_blocks.h"

namespace object_blocks {
namespace {

constexpr int kDataCategory = 1;

}  // namespace

bool ResolveHostPath(EngineContext* context, const std::string& name, std::string* resolved, std::string* reason) {
    EnginePathManager* pm = EngineContextGetPathManager(context);
    std::string exe;
    GetExeDirectory(&exe);  // empty when it cannot be read: only the data folders count then
    std::vector<std::string> folders;
    if (!exe.empty()) folders.push_back(exe);
    if (pm) folders.insert(folders.end(), pm->folders[kDataCategory].begin(), pm->folders[kDataCategory].end());
    // A name the data paths do not find is looked for in the game folder, so a missing file
    // reads as missing there, not as a place outside.
    auto join = [&](const std::string& clean) {
        std::string n = clean;
        if (pm && PathManagerResolveFileName(pm, n, kDataCategory, -1) == ENGINE_OK) return n;
        return exe.empty() ? clean : exe + "/" + clean;
    };
    const cabinet::GamePath p = cabinet::ResolveGamePath(name, join, folders, cabinet::GameFileKind::kFile);
    if (!p.ok) {
        *reason = p.cause;
        return false;
    }
    *resolved = p.path;
    return true;
}

}  // namespace object_blocks
