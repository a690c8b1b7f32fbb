// The framework's thread object: one thread running one routine, with a wake event of its own,
// a re-entrant lock, events and semaphores it closes for its users and two keyed stores of
// pointer values (not owned). Every method may be called from any thread.
#pragma once

#include "framework/include/velmora/base.h"

// {602A9664-BDCB-4042-B731-0D384F416A8C}
VELMORA_GUID(IID_ICoThread, 0x602A9664, 0xBDCB, 0x4042, 0xB7, 0x31, 0x0D, 0x38, 0x4F, 0x41, 0x6A, 0x8C);

struct ICoThread;

// The routine a thread object runs on its thread, with the context and the parameter given when
// the thread was started and the thread object itself. Its result is ignored (the thread's exit
// code is 0). It must return once a wait of its thread object fails.
typedef DWORD(STDMETHODCALLTYPE* CoThreadRoutine)(void* context, ICoThread* thread, void* parameter);

// Releasing the last reference stops the thread: every wait through the object fails from then
// on, which tells the routine to return, and the release waits until it has (a release on the
// thread itself cannot wait for its own end and does not). Where a method takes an event handle,
// null stands for the object's own wake event (auto-reset, not signalled at start).
struct ICoThread : IUnknown {
    // Creates an unnamed event that the object closes at its release unless CloseEvent comes
    // first. Null when it cannot be made.
    virtual HANDLE STDMETHODCALLTYPE CreateEvent(bool manualReset, bool initiallySet) = 0;

    // Creates an unnamed semaphore that the object closes at its release unless CloseSemaphore
    // comes first. Null when it cannot be made.
    virtual HANDLE STDMETHODCALLTYPE CreateSemaphore(LONG initialCount, LONG maximumCount) = 0;

    // Closes an event handle (also one the object did not make) and forgets it. E_FAIL for null.
    virtual HRESULT STDMETHODCALLTYPE CloseEvent(HANDLE event) = 0;

    // Closes a semaphore handle (also one the object did not make) and forgets it. E_FAIL for
    // null.
    virtual HRESULT STDMETHODCALLTYPE CloseSemaphore(HANDLE semaphore) = 0;

    // Enters the object's lock (re-entrant); S_OK. Guards data the owner shares with the routine.
    virtual HRESULT STDMETHODCALLTYPE Lock() = 0;

    // Removes `key` from the integer store and returns its value, or `fallback` when it is not
    // stored.
    virtual void* STDMETHODCALLTYPE RemoveData(UINT key, void* fallback) = 0;

    // The same for the named store (names compare case-sensitively).
    virtual void* STDMETHODCALLTYPE RemoveNamedData(const char* name, void* fallback) = 0;

    // The thread's priority: the one it started with, or the last one SetPriority set.
    virtual INT STDMETHODCALLTYPE GetPriority() = 0;

    // The thread's handle, owned by the object (null before the thread is started).
    virtual HANDLE STDMETHODCALLTYPE GetHandle() = 0;

    // The thread's id.
    virtual DWORD STDMETHODCALLTYPE GetThreadId() = 0;

    // Leaves the object's lock; S_OK.
    virtual HRESULT STDMETHODCALLTYPE Unlock() = 0;

    // Pulses the event (null: the own event): wakes the threads waiting now, then resets it.
    virtual BOOL STDMETHODCALLTYPE PulseEvent(HANDLE event) = 0;

    // The value stored under `key`, or `fallback`.
    virtual void* STDMETHODCALLTYPE GetData(UINT key, void* fallback) = 0;

    // The value stored under `name`, or `fallback`.
    virtual void* STDMETHODCALLTYPE GetNamedData(const char* name, void* fallback) = 0;

    // Releases a semaphore by `count`; the count before goes to *previous (may be null).
    virtual BOOL STDMETHODCALLTYPE ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) = 0;

    // Resets the event (null: the own event).
    virtual BOOL STDMETHODCALLTYPE ResetEvent(HANDLE event) = 0;

    // Resumes a thread that was started suspended; true unless that failed.
    virtual bool STDMETHODCALLTYPE Resume() = 0;

    // Sets the event (null: the own event).
    virtual BOOL STDMETHODCALLTYPE SetEvent(HANDLE event) = 0;

    // Stores `value` under `key`, replacing an earlier one. E_OUTOFMEMORY (store unchanged) when
    // it cannot grow.
    virtual HRESULT STDMETHODCALLTYPE SetData(UINT key, void* value) = 0;

    // The same for the named store; the name is copied.
    virtual HRESULT STDMETHODCALLTYPE SetNamedData(const char* name, void* value) = 0;

    // Sets the thread's priority (THREAD_PRIORITY_ values); S_OK and remembered, else E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE SetPriority(INT priority) = 0;

    // Suspends the thread; true unless that failed (a running thread cannot be suspended here).
    virtual bool STDMETHODCALLTYPE Suspend() = 0;

    // Enters the object's lock when that is possible at once: TRUE when it is now held.
    virtual BOOL STDMETHODCALLTYPE TryLock() = 0;

    // Waits up to `milliseconds` (INFINITE: no limit) for one (waitAll false) or all of `count`
    // handles. S_OK when signalled, S_FALSE on time-out, E_FAIL on any other outcome and always
    // once the object's release has begun, before or after the wait.
    virtual HRESULT STDMETHODCALLTYPE WaitMultiple(DWORD count, const HANDLE* handles, bool waitAll,
                                                   DWORD milliseconds) = 0;

    // Waits up to `milliseconds` for one handle (null: the own event), with the results of
    // WaitMultiple.
    virtual HRESULT STDMETHODCALLTYPE Wait(HANDLE handle, DWORD milliseconds) = 0;
};
