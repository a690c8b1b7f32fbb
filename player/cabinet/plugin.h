// The player's own building-block plug-in "Quandel": its information record, the init and exit
// callbacks that start and stop the cabinet link, and the declaration list of its 28 blocks.
// The engine start-up registers it with RegisterQuandelPlugin.
#pragma once

#include "platform/engine/engine.h"

// The plug-in's information record for entry `index`: the one static record, refilled on every
// call (the same pointer each time) for index 0; null for any other index.
const EnginePluginInfo* PlatformPluginGetInfo(int index);
// Starts the cabinet link (g_Motion); its result is not reported, so a player without a
// cabinet runs with inert blocks. Always 0.
CKERROR PlatformPluginInit(EngineContext* context);
// Stops the cabinet link. Always 0.
CKERROR PlatformPluginExit(EngineContext* context);
// Adds the declarations of the 28 blocks to `list`, in the order of the declaration table.
void PlatformPluginRegisterBehaviors(EngineDeclarationList* list);

// Registers the module "Quandel" with the plug-in manager: one entry made from
// PlatformPluginGetInfo(0) and PlatformPluginRegisterBehaviors, no reader.
CKERROR RegisterQuandelPlugin(EnginePluginManager* pm);

// The result of every block whose behaviour is not built yet: the engine's not-implemented
// code, never a success, so each run lands in the engine's error log.
int NotBuiltBehavior(const EngineBehaviorContext& context);
// The callback of those blocks while they are not built: ignores its message, answers 0.
int NotBuiltCallback(const EngineBehaviorContext& context);
