// CCriticalSection of the MFC subset: a re-entrant lock over the platform's critical section.
// The owning thread may lock it again and must unlock it as often.
#pragma once

#include "platform/win32/sync.h"

class CCriticalSection {
public:
    CCriticalSection() { InitializeCriticalSection(&m_sect); }
    ~CCriticalSection() { DeleteCriticalSection(&m_sect); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    // Waits for the lock; always TRUE.
    BOOL Lock() {
        EnterCriticalSection(&m_sect);
        return TRUE;
    }
    BOOL Unlock() {
        LeaveCriticalSection(&m_sect);
        return TRUE;
    }
    operator CRITICAL_SECTION*() { return &m_sect; }  // NOLINT: as in MFC

private:
    CRITICAL_SECTION m_sect;
};
