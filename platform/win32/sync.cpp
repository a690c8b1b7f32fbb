/*
 * Builds critical sections on recursive pthread mutexes. Initialisation sets a flag that both ways
 * of entering test and deletion clears, so entering a section after its deletion aborts, and
 * deleting it a second time does nothing.
 */
#include "platform/win32/sync.h"

#include <cstdlib>

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A default mutex does not support a second lock by its owner; the recursive type counts
    // entries.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    cs->initialized = 1;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
    InitializeCriticalSection(cs);
    return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs->initialized) {
        pthread_mutex_destroy(&cs->mutex);
        cs->initialized = 0;
    }
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    // Entering a section that was never initialised is a caller fault; stop at once rather
    // than run unsynchronised.
    if (!cs->initialized) std::abort();
    pthread_mutex_lock(&cs->mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs->initialized) std::abort();
    return pthread_mutex_trylock(&cs->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }

}
