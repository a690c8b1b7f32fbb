// The framework's utility service and the helper interfaces it hands out: checksums and
// identifiers, the block cipher, the archive factory, system information, the object factory,
// the reserved public-key slot, the crash handler, the performance-counter timer and compressed
// blocks. The helpers are parts of the one utility object: none has an IID of its own (the
// timer interface has one for the timers the object factory makes), and each helper's AddRef,
// Release and QueryInterface act on the utility, so holding any helper keeps the utility alive.
// The getters and the helpers may be called from any thread unless a helper says otherwise.
#pragma once

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/code.h"
#include "framework/include/velmora/encrypt.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/image.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/thread.h"
#include "framework/include/velmora/zip.h"

// Interfaces declared in full by other headers; only pointers to them appear here.
struct ICoStorage;        // a tree of directories and files, framework/include/velmora/storage.h
struct ICoCopyProgress;   // the progress callback of tree copies, declared with the mount table
struct ICoList;           // lists, pools and stacks, framework/include/velmora/containers.h
struct ICoPool;
struct ICoStack;
struct ICoScriptSystem;   // the script system, declared with it
struct ICoXMLDoc;         // XML documents, declared with them
struct EXCEPTION_POINTERS;  // what an unhandled-exception filter is given, declared by the platform

// {D74A3281-358B-4AF5-A2C0-1E7F34547F1A}
VELMORA_GUID(IID_ICoUtility, 0xD74A3281, 0x358B, 0x4AF5, 0xA2, 0xC0, 0x1E, 0x7F, 0x34, 0x54, 0x7F, 0x1A);
// {DEAD486C-8A1F-4B64-B483-CAE04BD449C6}
VELMORA_GUID(IID_ICoTimer, 0xDEAD486C, 0x8A1F, 0x4B64, 0xB4, 0x83, 0xCA, 0xE0, 0x4B, 0xD4, 0x49, 0xC6);

// A timer: seconds since its last reset on some time source, with pause and resume, a call-rate
// measurement, cyclic times and frame indices. A timer takes no lock: one thread at a time.
struct ICoTimer : IUnknown {
    // Stores in *out (null first) a new child timer whose time source is this timer, started at
    // this timer's absolute time now; the child keeps this timer alive. E_OUTOFMEMORY when it
    // cannot be made.
    virtual HRESULT STDMETHODCALLTYPE CreateSubTimer(ICoTimer** out) = 0;

    // The time source's current value in seconds (0 when the source cannot be read).
    virtual double STDMETHODCALLTYPE GetAbsoluteTime() = 0;

    // GetTime minus a base taken at the first call after a reset, which therefore returns 0.
    virtual double STDMETHODCALLTYPE GetRelativeTime() = 0;

    // The integer part of (GetTime * rate + 0.5) modulo `count` (count 1 or more), with the sign
    // of the dividend.
    virtual INT STDMETHODCALLTYPE GetFrameIndex(FLOAT rate, INT count) = 0;

    // The floating remainder of GetTime divided by `period`, with the sign of GetTime.
    virtual double STDMETHODCALLTYPE GetCycleTime(double period) = 0;

    // Counts this call and, once `interval` seconds have passed since the last measurement,
    // measures anew: calls per second for timers on a counter, seconds per call for child
    // timers. Returns the last measurement (0 before the first); while paused it only returns it.
    virtual FLOAT STDMETHODCALLTYPE GetFrameRate(FLOAT interval) = 0;

    // Seconds since the last reset without the paused spans; frozen while paused.
    virtual double STDMETHODCALLTYPE GetTime() = 0;

    // Marks the pause when running; nothing when paused already. S_OK.
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;

    // Moves the start past the paused span and runs again; nothing when running. S_OK.
    virtual HRESULT STDMETHODCALLTYPE Resume() = 0;

    // Starts counting from now (the rate measurement and the relative base too). A paused timer
    // stays paused, so its time reads negative until it resumes. S_OK.
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
};

// System information: processor, operating system, DirectX and the framework clock. The facts
// are gathered when the utility is made; the texts belong to the utility and live as long as it.
struct ICoInfo : IUnknown {
    // The framework clock count (the same as GetClockCounter).
    virtual ULONGLONG STDMETHODCALLTYPE GetCounter() = 0;

    // The processor's feature bits (the CPU_ constants of the script system).
    virtual DWORD STDMETHODCALLTYPE GetCPUFeatures() = 0;

    // The performance-counter frequency in GHz (whole MHz / 1000); 0 when it cannot be read.
    virtual FLOAT STDMETHODCALLTYPE GetCPUFrequency() = 0;

    // The name of processor `index` (0 to 63); the empty text for another index or a processor
    // without a name.
    virtual const WCHAR* STDMETHODCALLTYPE GetCPUName(INT index) = 0;

    // The number of processor cores of the machine.
    virtual INT STDMETHODCALLTYPE GetCPUCores() = 0;

    // The number of processors the process may run on (0 when that cannot be read).
    virtual INT STDMETHODCALLTYPE GetCPUThreads() = 0;

    // The processor's 12-character vendor text, or "UnknownVendr".
    virtual const WCHAR* STDMETHODCALLTYPE GetCPUVendor() = 0;

    // The DirectX version packed as (major << 16) | (minor << 8) | letter (a = 1); 0 when it
    // cannot be found out.
    virtual DWORD STDMETHODCALLTYPE GetDXVersion() = 0;

    // A readable description of the operating system and its edition.
    virtual const WCHAR* STDMETHODCALLTYPE GetOSDescription() = 0;

    // The operating-system version as (major << 8) | minor.
    virtual DWORD STDMETHODCALLTYPE GetOSVersion() = 0;

    // The system directory.
    virtual const WCHAR* STDMETHODCALLTYPE GetOSSystemDir() = 0;

    // The Windows directory.
    virtual const WCHAR* STDMETHODCALLTYPE GetOSDirectory() = 0;

    // The framework clock count.
    virtual ULONGLONG STDMETHODCALLTYPE GetClockCounter() = 0;
};

// The object factory of the framework's helper objects and the text-file loader. Every creating
// operation sets its out pointer to null first and on success hands out one reference; a failed
// creation hands out nothing. No lock of its own: any thread may call it.
struct ICoMisc : IUnknown {
    // A host file opened directly on the host path (not through the mount table), shared for
    // reading. The system's failure as an HRESULT.
    virtual HRESULT STDMETHODCALLTYPE CreateFile(ICoFile** out, const WCHAR* path, DWORD access,
                                                 DWORD disposition) = 0;

    // An in-memory image of `frames` frames (1 or more, else E_INVALIDARG) of the given size and
    // depth, which keeps `owner`.
    virtual HRESULT STDMETHODCALLTYPE CreateImage(IUnknown* owner, ICoImage** out, INT frames, INT width, INT height,
                                                  INT bitsPerPixel) = 0;

    // A list of payloads of `payloadSize` bytes, allocated `chunkSize` at a time.
    virtual HRESULT STDMETHODCALLTYPE CreateList(ICoList** out, DWORD chunkSize, DWORD payloadSize) = 0;

    // An empty pool of elements of `elementSize` bytes rounded up to 16 (E_INVALIDARG when that
    // gives 0), allocated `chunkSize` at a time.
    virtual HRESULT STDMETHODCALLTYPE CreatePool(ICoPool** out, DWORD chunkSize, DWORD elementSize) = 0;

    // A new, independent log bound to the framework file system, without a file.
    virtual HRESULT STDMETHODCALLTYPE CreateReport(ICoReport** out) = 0;

    // A new script system, started like the framework's own.
    virtual HRESULT STDMETHODCALLTYPE CreateScriptSystem(ICoScriptSystem** out) = 0;

    // A stack of at most `maxBlocks` blocks of `blockSize` bytes, over `pool` or a pool of its own
    // when null.
    virtual HRESULT STDMETHODCALLTYPE CreateStack(ICoStack** out, ICoPool* pool, DWORD maxBlocks,
                                                  DWORD blockSize) = 0;

    // Makes nothing: null and E_NOINTERFACE, always.
    virtual HRESULT STDMETHODCALLTYPE CreateReserved(void** out) = 0;

    // A host-directory storage rooted at `root`, or using host paths unchanged when `root` is
    // null. The failure of setting the root.
    virtual HRESULT STDMETHODCALLTYPE CreateStorage(ICoStorage** out, const WCHAR* root) = 0;

    // A synchronised-file placeholder.
    virtual HRESULT STDMETHODCALLTYPE CreateSyncFile(ICoSyncFile** out) = 0;

    // A thread object, started: `routine`(context, the thread object, parameter) runs on a new
    // thread with `stackSize` bytes of stack (0: the default), held at its start when `suspended`.
    virtual HRESULT STDMETHODCALLTYPE CreateThread(ICoThread** out, DWORD stackSize, void* context,
                                                   CoThreadRoutine routine, void* parameter, bool suspended) = 0;

    // The same as CreateClockTimer.
    virtual HRESULT STDMETHODCALLTYPE CreateTimer(ICoTimer** out) = 0;

    // A memory file holding the text file at `path` (opened through the framework file system;
    // UTF-16LE or UTF-16BE with a byte-order mark, UTF-8 with one, else the ANSI code page) as
    // UTF-16LE without a mark, followed by one 0 character. E_FAIL for a file shorter than 2
    // bytes or text that does not convert; the open's failure unchanged.
    virtual HRESULT STDMETHODCALLTYPE LoadTextFile(ICoFile** out, const WCHAR* path) = 0;

    // A new, empty XML document.
    virtual HRESULT STDMETHODCALLTYPE CreateXMLDoc(ICoXMLDoc** out) = 0;

    // A timer on the framework clock, reset; it keeps the utility alive.
    virtual HRESULT STDMETHODCALLTYPE CreateClockTimer(ICoTimer** out) = 0;
};

// An unhandled-exception filter as the platform calls it.
typedef LONG(STDMETHODCALLTYPE* CoExceptionFilter)(EXCEPTION_POINTERS* exception);

// The crash handler: when enabled, an unhandled exception writes a minidump and shows a crash
// dialog. Its state is process-wide and meant to be set at start-up from one thread.
struct ICoSEH : IUnknown {
    // Installs (on) or removes (off) the process-wide crash filter; enabling twice changes
    // nothing, and disabling restores the filter that was in force before. S_OK; E_FAIL when the
    // dump writer is not available (nothing changes).
    virtual HRESULT STDMETHODCALLTYPE Enable(bool on) = 0;

    // The crash filter itself, for hosts that install it on their own.
    virtual CoExceptionFilter STDMETHODCALLTYPE GetFilter() = 0;

    // Looks up the dump writer of the system's debugging library unless it is loaded already.
    // S_OK when it is available, E_FAIL otherwise.
    virtual HRESULT STDMETHODCALLTYPE LoadDumpWriter() = 0;

    // Sets the file a crash writes its dump to ("crash.dmp" at first; null or empty: no dump).
    // S_OK.
    virtual HRESULT STDMETHODCALLTYPE SetDumpFile(const WCHAR* path) = 0;

    // Stores a text for reporting crashes by e-mail (null: empty); nothing reads it. S_OK.
    virtual HRESULT STDMETHODCALLTYPE SetSendEmail(const WCHAR* text) = 0;
};

// The archive factory: creates, opens, saves and packs archives on host files and hands them out
// as storages. Paths go through the framework file system first, then to the host directly.
// No lock: each call makes its own objects.
struct ICoFS : IUnknown {
    // Packs the whole of `source` into a new compact archive (block size 16) at `path`, replacing
    // what is there, reporting to `progress` (may be null). The copy's result.
    virtual HRESULT STDMETHODCALLTYPE PackArchive(ICoStorage* source, const WCHAR* path, ICoCopyProgress* progress) = 0;

    // Creates an empty archive at `path` (replacing what is there) limited to `maxSize` bytes
    // (0: no limit) with `blockSize`-byte blocks, and stores it in *storage (null first).
    virtual HRESULT STDMETHODCALLTYPE CreateArchive(ICoStorage** storage, const WCHAR* path, ULONGLONG maxSize,
                                                    DWORD blockSize) = 0;

    // Opens the existing archive at `path` (read-only when `readOnly` is non-zero) and
    // stores it in *storage (null first). The open's or the archive's failure.
    virtual HRESULT STDMETHODCALLTYPE OpenArchive(ICoStorage** storage, const WCHAR* path, BOOL readOnly) = 0;

    // Saves `source` as a new archive at `path`, replacing what is there, reporting to `progress`
    // (may be null). The save's result.
    virtual HRESULT STDMETHODCALLTYPE SaveArchive(ICoStorage* source, const WCHAR* path, ICoCopyProgress* progress) = 0;
};

// The utility service. Each getter returns the utility's own helper without adding a reference;
// the pointer stays valid while the utility lives. A caller that keeps one longer takes its own
// reference with AddRef, which counts on the utility. A helper the framework does not have yet
// is returned as null.
struct ICoUtility : IUnknown {
    // Checksums, digests and identifiers.
    virtual ICoCode* STDMETHODCALLTYPE GetCode() = 0;
    // The pass-phrase block cipher.
    virtual ICoEncrypt* STDMETHODCALLTYPE GetEncrypt() = 0;
    // The archive factory.
    virtual ICoFS* STDMETHODCALLTYPE GetFS() = 0;
    // System information.
    virtual ICoInfo* STDMETHODCALLTYPE GetInfo() = 0;
    // The object factory.
    virtual ICoMisc* STDMETHODCALLTYPE GetMisc() = 0;
    // The reserved public-key slot.
    virtual ICoRSA* STDMETHODCALLTYPE GetRSA() = 0;
    // The crash handler.
    virtual ICoSEH* STDMETHODCALLTYPE GetSEH() = 0;
    // The performance-counter timer.
    virtual ICoTimer* STDMETHODCALLTYPE GetTimer() = 0;
    // Compressed blocks.
    virtual ICoZIP* STDMETHODCALLTYPE GetZIP() = 0;
};
