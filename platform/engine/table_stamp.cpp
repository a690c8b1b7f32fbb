// The stamp of a context's object table, for callers outside the engine that keep what they
// looked up between frames.
#include "platform/engine/context.h"

uint64_t EngineContextTableStamp(const EngineContext* context) { return context ? context->Mutations() : 0; }
const uint64_t* EngineContextTableStampAt(const EngineContext* context) {
    return context ? context->MutationsAt() : nullptr;
}
