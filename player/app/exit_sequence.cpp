/*
 * Tears down in one fixed order; a null app skips just the mutex step, the rest still runs.
 */
#include "player/app/exit_sequence.h"

#include "player/app/framework_refs.h"
#include "player/app/strandview_app.h"
#include "player/cabinet/motion.h"

namespace exit_sequence {

void Run(CStrandviewApp* app) {
    DestroyMotionLink();
    if (app != nullptr) app->CloseMutex();
    framework_refs::ReleaseAll();
}

}  // namespace exit_sequence
