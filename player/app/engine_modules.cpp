/*
 * Registers the linked engine modules with the plug-in manager from one constant table. A row's
 * index is both its place in the registration order and the key handed to the library lookups for
 * plug-in information, declaration functions and reader factories. RegisterRange adds a module's
 * entries one by one and then registers the module under its name, while the player's own plug-in
 * takes a separate path. The "Narratives" row is special too: its declaration function comes from
 * here and declares the player's object load block.
 */
#include "player/app/engine_modules.h"

#include "player/cabinet/object_blocks.h"
#include "player/cabinet/plugin.h"

namespace engine_modules {
namespace {

using K = Kind;

// Columns: name, entry count, kind, declaring entry. "Collision" has entries 0 to 2, and only
// entry 2 declares behaviours. Moving or inserting a row changes the index passed to the library
// lookups and can make kNarrativesRow point at another module.
constexpr Module kModules[kModuleCount] = {
    {"ck2_3d", 1, K::kRender, -1},
    {"Virtools Reader", 4, K::kReader, -1},
    {"Image Reader", 3, K::kReader, -1},
    {"AVI Reader", 1, K::kReader, -1},
    {"PNG Reader", 1, K::kReader, -1},
    {"JPG Reader", 1, K::kReader, -1},
    {"Wav Reader", 3, K::kReader, -1},
    {"Tiff Reader", 1, K::kReader, -1},
    {"DDS Reader", 1, K::kReader, -1},
    {"CKParamOp", 1, K::kManager, -1},
    {"InputManager", 1, K::kManager, -1},
    {"SoundManager", 1, K::kManager, -1},
    {"CKFEMgr", 1, K::kManager, -1},
    {"VideoManager", 1, K::kManager, -1},
    {"DX9VideoManager", 2, K::kManager, 1},
    {"3DTransfo", 2, K::kBehavior, 0},
    {"BBAddons", 1, K::kBehavior, 0},
    {"BBAddons2", 1, K::kBehavior, 0},
    {"Cameras", 1, K::kBehavior, 0},
    {"Character", 1, K::kBehavior, 0},
    {"Collision", 3, K::kBehavior, 2},
    {"Controllers", 1, K::kBehavior, 0},
    {"Grids", 2, K::kBehavior, 0},
    {"Interface", 2, K::kBehavior, 0},
    {"Lights", 1, K::kBehavior, 0},
    {"Logics", 1, K::kBehavior, 0},
    {"Materials", 1, K::kBehavior, 0},
    {"Meshes", 2, K::kBehavior, 0},
    {"Midi", 2, K::kBehavior, 0},
    {"Narratives", 1, K::kBehavior, 0},
    {"ParticleSystems", 2, K::kBehavior, 0},
    {"Shaders", 2, K::kBehavior, 1},
    {"Sounds", 1, K::kBehavior, 0},
    {"VSL", 2, K::kBehavior, 0},
    {"Video", 1, K::kBehavior, 0},
    {"Visuals", 1, K::kBehavior, 0},
    {"WorldEnv", 1, K::kBehavior, 0},
    {"Physics", 2, K::kBehavior, 0},
    {"CryptedLoader", 1, K::kBehavior, 0},
    {"Network", 2, K::kBehavior, 0},
    {"NetworkServer", 2, K::kBehavior, 0},
    {"MultiPlayer", 2, K::kBehavior, 0},
    {"DownloadMedia", 1, K::kBehavior, 0},
    {"Database", 1, K::kBehavior, 0},
    {"Quandel", 1, K::kPlayer, 0},
};

// Zero-based index of "Narratives" in kModules; it must follow that row when the table changes.
constexpr int kNarrativesRow = 29;

// The declaration function an entry carries: the player's own for "Narratives", the linked
// library's for the others.
EngineDeclarationFunction DeclarationFor(int row, int entry) {
    const Module& m = kModules[row];
    // Entries count from 0, so a declarationEntry of -1 matches none and the whole module gets
    // null.
    if (entry != m.declarationEntry) return nullptr;
    if (row == kNarrativesRow) return &RegisterNarrativesBehaviors;
    return EngineModuleDeclarationFunction(row, entry);
}

}  // namespace

// No range check: row must lie in 0 to kModuleCount - 1.
const Module& ModuleAt(int row) { return kModules[row]; }

// An empty range returns true without touching the manager. After a false return, whatever was
// added earlier is not taken back here.
bool RegisterRange(EnginePluginManager* pm, int first, int last) {
    for (int row = first; row < last; ++row) {
        const Module& m = kModules[row];
        // The player's plug-in registers itself, so this row's name, entry count and declaring
        // entry are not used here.
        if (m.kind == Kind::kPlayer) {
            if (!RegisterPlayerPlugin(pm)) return false;
            continue;
        }
        EngineReaderFactory reader = m.kind == Kind::kReader ? EngineModuleReaderFactory(row) : nullptr;
        for (int entry = 0; entry < m.entries; ++entry) {
            const EnginePluginInfo* info = EngineModuleGetPluginInfo(row, entry);
            if (info == nullptr) return false;
            if (PluginManagerAddStaticEntry(pm, entry, info, DeclarationFor(row, entry), reader) != 0) return false;
        }
        if (PluginManagerRegisterStatic(pm, m.name, m.entries) != 0) return false;
    }
    return true;
}

}  // namespace engine_modules

void RegisterNarrativesBehaviors(EngineDeclarationList* list) { RegisterObjectLoadBlock(list); }

bool RegisterPlayerPlugin(EnginePluginManager* pm) { return RegisterQuandelPlugin(pm) == ENGINE_OK; }
