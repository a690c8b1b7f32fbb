// The engine modules the player links in and registers at every engine start-up, in the order
// the engine needs them: the render engine (after its two rasterizers), the readers, the
// managers, the behaviour libraries, and last the player's own building-block plug-in.
#pragma once

#include <cstdint>

#include "platform/engine/engine.h"

namespace engine_modules {

enum class Kind { kRender, kReader, kManager, kBehavior, kPlayer };

// One registered module: its name, its entry count, and which entry (-1: none) carries the
// declaration function. Every entry of a reader carries the reader factory.
struct Module {
    const char* name;
    int entries;
    Kind kind;
    int declarationEntry;
};

// The 45 modules in registration order.
inline constexpr int kModuleCount = 45;
const Module& ModuleAt(int row);

// Registers modules [first, last) of the table with `pm`: each entry with its information,
// declaration function and reader factory, then the module's name and count. False at the
// first refusal of the plug-in manager (the rest is not registered).
bool RegisterRange(EnginePluginManager* pm, int first, int last);

}  // namespace engine_modules

// The declaration function of the player's "Narratives" library: declares the player's own
// "Object Load" block (player/cabinet/object_blocks.h).
void RegisterNarrativesBehaviors(EngineDeclarationList* list);

// Registers the player's building-block plug-in "Quandel" (the last module), from the
// building-block library's information record and declaration function. False when the
// plug-in manager refuses it.
bool RegisterPlayerPlugin(EnginePluginManager* pm);
