// The 44 engine modules linked into the player, as stand-ins: each has its entries' plug-in
// information (GUIDs of the engine's own, see docs/engine.md), and where the player registers
// one, a reader factory or a declaration function. The declaration functions declare nothing
// and the reader factories hand out null: the engine reads its compositions itself and the
// blocks of the engine's behaviour libraries are not part of the stand-in.
#include "platform/engine/context.h"
#include "platform/engine/module_setup.h"

namespace {

struct ModuleRow {
    const char* name;
    int entries;
    int32_t type;
    // Entry carrying the declaration function (-1: none).
    int declarationEntry;
};

const ModuleRow kModules[kEngineStandInModuleCount] = {
    {"ck2_3d", 1, ENGINE_PLUGIN_RENDER, -1},
    {"Virtools Reader", 4, ENGINE_PLUGIN_READER, -1},
    {"Image Reader", 3, ENGINE_PLUGIN_READER, -1},
    {"AVI Reader", 1, ENGINE_PLUGIN_READER, -1},
    {"PNG Reader", 1, ENGINE_PLUGIN_READER, -1},
    {"JPG Reader", 1, ENGINE_PLUGIN_READER, -1},
    {"Wav Reader", 3, ENGINE_PLUGIN_READER, -1},
    {"Tiff Reader", 1, ENGINE_PLUGIN_READER, -1},
    {"DDS Reader", 1, ENGINE_PLUGIN_READER, -1},
    {"CKParamOp", 1, ENGINE_PLUGIN_MANAGER, -1},
    {"InputManager", 1, ENGINE_PLUGIN_MANAGER, -1},
    {"SoundManager", 1, ENGINE_PLUGIN_MANAGER, -1},
    {"CKFEMgr", 1, ENGINE_PLUGIN_MANAGER, -1},
    {"VideoManager", 1, ENGINE_PLUGIN_MANAGER, -1},
    {"DX9VideoManager", 2, ENGINE_PLUGIN_MANAGER, 1},
    {"3DTransfo", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"BBAddons", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"BBAddons2", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Cameras", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Character", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Collision", 3, ENGINE_PLUGIN_BEHAVIOR, 2},
    {"Controllers", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Grids", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Interface", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Lights", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Logics", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Materials", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Meshes", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Midi", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Narratives", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"ParticleSystems", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Shaders", 2, ENGINE_PLUGIN_BEHAVIOR, 1},
    {"Sounds", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"VSL", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Video", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Visuals", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"WorldEnv", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Physics", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"CryptedLoader", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Network", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"NetworkServer", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"MultiPlayer", 2, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"DownloadMedia", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
    {"Database", 1, ENGINE_PLUGIN_BEHAVIOR, 0},
};

bool ValidModule(int m) { return m >= 0 && m < kEngineStandInModuleCount; }

// The stand-in behaviour libraries declare no blocks.
void DeclareNothing(EngineDeclarationList*) {}

void* NoReader(int) { return nullptr; }

}  // namespace

const char* EngineModuleName(int m) { return ValidModule(m) ? kModules[m].name : nullptr; }
int EngineModuleEntryCount(int m) { return ValidModule(m) ? kModules[m].entries : 0; }
int32_t EngineModuleType(int m) { return ValidModule(m) ? kModules[m].type : 0; }

const EnginePluginInfo* EngineModuleGetPluginInfo(int m, int index) {
    static EnginePluginInfo records[kEngineStandInModuleCount];
    if (!ValidModule(m) || index < 0 || index >= kModules[m].entries) return nullptr;
    EnginePluginInfo& r = records[m];
    r = EnginePluginInfo();
    // 'V','M', module, entry | "ENGI": stable and distinct for every entry.
    r.guid = EngineGuid(0x564D0000u | static_cast<uint32_t>(m) << 8 | static_cast<uint32_t>(index), 0x454E4749u);
    r.type = kModules[m].type;
    r.version = 0x00010000;
    r.description = std::string(kModules[m].name) + " (stand-in)";
    r.author = "Velmora";
    r.summary = kModules[m].name;
    return &r;
}

EngineDeclarationFunction EngineModuleDeclarationFunction(int m, int index) {
    if (!ValidModule(m) || index != kModules[m].declarationEntry) return nullptr;
    return DeclareNothing;
}

EngineReaderFactory EngineModuleReaderFactory(int m) {
    return ValidModule(m) && kModules[m].type == ENGINE_PLUGIN_READER ? NoReader : nullptr;
}

// EngineRasterizerDirectX9 and EngineRasterizerOpenGL are the render half's (render_manager.cpp).

void EngineRegisterStandInModules(EnginePluginManager* pm) {
    for (int m = 0; m < kEngineStandInModuleCount; ++m) {
        for (int i = 0; i < EngineModuleEntryCount(m); ++i)
            PluginManagerAddStaticEntry(pm, i, EngineModuleGetPluginInfo(m, i), EngineModuleDeclarationFunction(m, i),
                                        EngineModuleReaderFactory(m));
        PluginManagerRegisterStatic(pm, EngineModuleName(m), EngineModuleEntryCount(m));
    }
}
