// The object blocks: "UserBB Object Loader" loads a composition of objects on a pool thread
// while the game runs, "UserBB Object Copy" copies objects, "UserBB UnLoad All Objects" empties
// the engine context, and "Object Load" (declared for the engine's "Narratives" library) loads
// objects at once, from the open game archive first and then from the disk.
//
// Threads: the pool thread of a loader request only loads (into the engine's staging area);
// everything else runs on the engine thread, in a completion posted to the context's
// deferred-call queue, and the outputs fire in the owning behaviour's next run. At most one
// load and one copy are in flight in the whole process.
#pragma once

#include "platform/engine/engine.h"

// "UserBB Object Loader": behaviour and callback.
int ObjectLoaderBehavior(const EngineBehaviorContext& context);
int ObjectLoaderCallback(const EngineBehaviorContext& context);
// "UserBB Object Copy": behaviour and callback (message 12 reshapes the outputs).
int ObjectCopyBehavior(const EngineBehaviorContext& context);
int ObjectCopyCallback(const EngineBehaviorContext& context);
// "UserBB UnLoad All Objects".
int UnloadAllObjectsBehavior(const EngineBehaviorContext& context);

// "Object Load": its declaration (category "Narratives/Object Management"), behaviour and
// callback (messages 9, 11 and 13).
inline constexpr EngineGuid kObjectLoadGuid{0x7BD977D7, 0x26396C0C};
EngineDeclaration* DeclareObjectLoad();
int ObjectLoadBehavior(const EngineBehaviorContext& context);
int ObjectLoadCallback(const EngineBehaviorContext& context);
// Adds the declaration of "Object Load" to `list`: the declaration function of "Narratives".
void RegisterObjectLoadBlock(EngineDeclarationList* list);

namespace object_blocks {

// True while a loader (copier) request is in flight: from the run that queued it until its
// completion has run (or was discarded with its context).
bool LoaderBusy();
bool CopierBusy();

}  // namespace object_blocks
