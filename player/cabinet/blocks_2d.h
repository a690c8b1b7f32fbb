// The two 2D blocks of the "Quandel" plug-in. "UserBB 2D Text CN" shows a text inside its target
// 2D frame through a sprite text of its own that follows the frame's size, Z order and
// visibility; "UserBB Gauge" turns its target 2D entity into a progress bar by cutting its
// rectangle (and, optionally, its source rectangle) to a fraction. Both run on the engine thread;
// pin indices follow the prototypes of plugin.cpp.
#pragma once

#include <cstdint>

#include "platform/engine/engine.h"
#include "platform/engine/engine_render.h"

// "UserBB 2D Text CN": the behaviour (1 while it shows its text, 0 when it stops) and its
// callback (always 0).
int Text2DBehavior(const EngineBehaviorContext& context);
int Text2DCallback(const EngineBehaviorContext& context);
// Applies colour, alignment and font of the block's pins to its sprite, attaching the sprite to
// the target when there is one. Does nothing without a sprite.
void Text2DApplyFont(EngineBehavior* behavior);
// Places and sizes the block's sprite inside `target` and redraws its text when the text, the
// font size or the surface changed. `rc` gives the view rectangle (null: an empty one).
void Text2DRender(CKRenderContext* rc, CK2dEntity* target, EngineBehavior* behavior);
// The font size that the last text block applied, shared by every text block of the process
// (0 at program start).
int32_t Text2DLastFontSize();
// The sprite text of the block (local 0), or null when it holds no live sprite text.
EngineSpriteText* Text2DSprite(const EngineBehavior* behavior);

// "UserBB Gauge": the behaviour (1 while on, 0 when stopped) and its callback (always 0).
int GaugeDraw(const EngineBehaviorContext& context);
int GaugeCallback(const EngineBehaviorContext& context);
// Puts `target` back as it was before the gauge cut it: its scene's initial state when the
// current scene holds one, else the full rectangle stored in the block. 2D entities only.
void GaugeRestore(EngineBehavior* behavior, CKObject* target, EngineScene* currentScene);
