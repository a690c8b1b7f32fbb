// For tools and benchmarks that start the engine without the player: registers the 44 stand-in
// modules with the plug-in manager as static entries, each under its module's name.
#pragma once

#include "platform/engine/engine.h"

void EngineRegisterStandInModules(EnginePluginManager* pm);
