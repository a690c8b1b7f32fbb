// CCoReport (ICoReport), the framework log, and ReportById, which writes the library's numbered
// messages to the framework's log. A log copies each line onto a queue under its log lock and
// wakes its writer thread, which writes the queue to the file and flushes it; callers never wait
// for the disk. Every method may be called from any thread, also while another thread opens or
// closes the file: a line is either refused (E_FAIL, no file) or written, never lost in between.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/thread.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

class CCoReport final : public plat::com::Object<CCoReport, plat::com::Entry<ICoReport, IID_ICoReport>> {
public:
    // The framework object and the object factory make it alone; the class map only inside an
    // outer object.
    static constexpr bool kAggregatable = true;

    CCoReport() = default;

    // A new log without a file and without a file system, as the framework object makes it.
    // Stores one reference in *out (null first); E_POINTER for a null out, or the failure of
    // object creation.
    static HRESULT CreateLog(ICoReport** out);

    // Binds the published framework file system (one reference, replacing one held); with none
    // published the log holds none, and Create then fails. S_OK.
    HRESULT Init();

    // Binds `fileSystem` (null: none) instead of the published one, replacing one held.
    void BindFileSystem(ICoFileSystem* fileSystem);

    // Closes the file as ICoReport::Create does first: stops and joins the writer, writes what
    // is still queued, releases the file. Lines offered from then on are refused. S_OK, also
    // without a file.
    HRESULT Close();

    // Destruction closes the file.
    void FinalRelease();

    // ICoReport (see framework/include/velmora/report.h). Create refuses a null path with
    // E_POINTER. A stamp that cannot be formatted (a time the host cannot break down) is empty.
    INT STDMETHODCALLTYPE Capacity() override;
    HRESULT STDMETHODCALLTYPE Clear() override;
    HRESULT STDMETHODCALLTYPE Create(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE EnableDate(bool on) override;
    HRESULT STDMETHODCALLTYPE EnableTime(bool on) override;
    HRESULT STDMETHODCALLTYPE Flush() override;
    HRESULT STDMETHODCALLTYPE Add(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE LogError(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE Log(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE LogWarning(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE Print(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE Write(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE LogErrorInfo() override;

private:
    // Close and Create's opening of `path` (installing the file and the wake event and starting
    // the writer), with lifeLock_ held.
    HRESULT CloseLocked();
    HRESULT OpenLocked(const WCHAR* path);
    // Queues a copy of `text` and wakes the writer; queueLock_ is held. E_FAIL without a file.
    HRESULT EnqueueLocked(std::u16string text);
    HRESULT Enqueue(std::u16string text);
    // Print of `prefix` + text, or S_FALSE for null text.
    HRESULT PrintPrefixed(const char16_t* prefix, const WCHAR* text);
    // The stamps of a line now, as the switches say.
    std::u16string Stamps() const;
    // The file, with a reference, or null without one.
    plat::com::ComPtr<ICoFile> CurrentFile();
    // Writes what is queued and flushes; fileLock_ is held. Nothing when the queue is empty.
    void WriteQueueLocked();
    // Writes `lines` in order until a write fails or falls short (the rest is dropped), then
    // flushes; fileLock_ is held.
    static void WriteLines(ICoFile* file, const std::vector<std::u16string>& lines);

    // The writer thread's routine: waits for the wake event and writes the queue, until the
    // stop flag is set or the thread object shuts down.
    static DWORD STDMETHODCALLTYPE WriterLoop(void* context, ICoThread* thread, void* parameter);

    // Lock order: lifeLock_, then fileLock_, then queueLock_. The writer thread takes only the
    // last two, so Close can hold lifeLock_ while it joins the writer.
    std::mutex lifeLock_;   // serialises Create, Close and the file-system binding
    std::mutex fileLock_;   // one thread at a time on the file (a file takes no lock of its own)
    std::mutex queueLock_;  // the log lock: the queue, the file pointer and the wake event
    std::vector<std::u16string> queue_;
    plat::com::ComPtr<ICoFile> file_;      // null while no file is open
    HANDLE wake_ = nullptr;                // the writer's auto-reset wake event, with the file
    plat::com::ComPtr<ICoThread> writer_;  // with the file; changed only under lifeLock_
    plat::com::ComPtr<ICoFileSystem> fileSystem_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> date_{true};
    std::atomic<bool> time_{true};
};

// The class map entry of CLSID_CoReport: its class factory, which makes a log only as a part of
// an outer object (without one: E_FAIL, out null), without a file system.
HRESULT CoReportClassObject(REFIID iid, void** out);

// Writes message `id` of the library's string table ("Unknown error" for an id not in it),
// formatted with the arguments (wide formatting: %s takes a WCHAR string), as a stamped line of
// the published framework log. The log's answer: E_FAIL while no log is published or its file
// is not open, which is always so during start-up. Callers never make it their own result.
HRESULT ReportById(UINT id, ...);

}  // namespace velmora
