// The framework log: the queue and its writer thread, the stamps, the file's life, and the
// library's numbered messages.
#include "framework/core/report.h"

#include <bit>
#include <cstdarg>
#include <ctime>
#include <new>
#include <utility>

#include "framework/core/co_thread.h"
#include "framework/core/module.h"
#include "framework/base/published.h"
#include "platform/com/bstr.h"
#include "platform/com/error_info.h"
#include "platform/com/factory.h"
#include "platform/win32/file.h"
#include "platform/win32/handle.h"
#include "platform/win32/resource.h"
#include "platform/win32/time.h"
#include "platform/win32/waitable.h"
#include "platform/win32/wformat.h"

// Lines go to the file as the UTF-16 units lie in memory, which is the file's little-endian form.
static_assert(std::endian::native == std::endian::little, "the log writes UTF-16 units as they are in memory");

namespace velmora {
namespace {

constexpr char16_t kLineEnd[] = u"\r\n";
// A continuation line starts with the widths of the two stamps in blanks.
constexpr char16_t kDateBlanks[] = u"           ";  // "MM/DD/YYYY "
constexpr char16_t kTimeBlanks[] = u"         ";    // "HH:MM:SS "
static_assert(sizeof kDateBlanks / sizeof kDateBlanks[0] == 12 && sizeof kTimeBlanks / sizeof kTimeBlanks[0] == 10);

// `format` applied to `local` by the C library, widened (the stamps are ASCII); empty when the
// result does not fit the 128 characters a stamp may take.
std::u16string FormatStamp(const char* format, const std::tm& local) {
    char text[128];
    const size_t length = std::strftime(text, sizeof text, format, &local);
    return std::u16string(text, text + length);
}

}  // namespace

HRESULT CCoReport::CreateLog(ICoReport** out) {
    return plat::com::CreateObjectAs<CCoReport>(out);
}

HRESULT CCoReport::Init() {
    BindFileSystem(HoldPublished(&PublishedServices::fileSystem).Get());
    return S_OK;
}

void CCoReport::BindFileSystem(ICoFileSystem* fileSystem) {
    std::lock_guard<std::mutex> life(lifeLock_);
    fileSystem_ = plat::com::ComPtr<ICoFileSystem>(fileSystem);
}

void CCoReport::FinalRelease() { Close(); }

// --- The file's life -----------------------------------------------------------------------------

HRESULT CCoReport::Create(const WCHAR* path) {
    std::lock_guard<std::mutex> life(lifeLock_);
    CloseLocked();
    if (path == nullptr) return E_POINTER;
    return OpenLocked(path);
}

HRESULT CCoReport::Close() {
    std::lock_guard<std::mutex> life(lifeLock_);
    return CloseLocked();
}

HRESULT CCoReport::CloseLocked() {
    stop_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        if (wake_ != nullptr) SetEvent(wake_);
    }
    // Releasing the thread object stops and joins the writer; it takes no lock that is held here.
    writer_.Reset();

    // File and event go out together with what is still queued, in one step under the log lock:
    // a line offered before it is written below, one offered after it is refused.
    plat::com::ComPtr<ICoFile> file;
    HANDLE wake = nullptr;
    std::vector<std::u16string> rest;
    {
        std::lock_guard<std::mutex> io(fileLock_);
        {
            std::lock_guard<std::mutex> queue(queueLock_);
            file = std::move(file_);
            wake = std::exchange(wake_, nullptr);
            rest.swap(queue_);
        }
        if (file && !rest.empty()) WriteLines(file.Get(), rest);
    }
    if (wake != nullptr) CloseHandle(wake);
    return S_OK;
}

HRESULT CCoReport::OpenLocked(const WCHAR* path) {
    if (!fileSystem_) return E_FAIL;
    plat::com::ComPtr<ICoFile> file;
    HRESULT hr = fileSystem_->OpenFile(file.ReleaseAndGetAddressOf(), path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (FAILED(hr)) return hr;
    if (!file) return E_FAIL;

    // Appended to; the byte-order mark starts only a file that was empty.
    hr = file->Seek(0, FILE_END);
    if (FAILED(hr)) return hr;
    ULONGLONG end = 0;
    hr = file->GetPosition(&end);
    if (FAILED(hr)) return hr;
    if (end == 0) {
        static constexpr BYTE kByteOrderMark[2] = {0xFF, 0xFE};
        DWORD done = 0;
        hr = file->Write(kByteOrderMark, sizeof kByteOrderMark, &done);
        if (FAILED(hr)) return hr;
        if (done != sizeof kByteOrderMark) return E_FAIL;
    }

    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wake == nullptr) return E_FAIL;
    stop_.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        file_ = std::move(file);
        wake_ = wake;
    }

    plat::com::ComPtr<ICoThread> writer;
    hr = CreateCoThread(writer.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr)) hr = StartThread(writer.Get(), nullptr, this, WriterLoop, false, 0);
    if (FAILED(hr)) {
        // A log without a writer would only pile up lines: it goes back to having no file, and
        // what was queued meanwhile is written now.
        writer.Reset();
        CloseLocked();
        return E_FAIL;
    }
    writer_ = std::move(writer);
    return S_OK;
}

// --- The writer --------------------------------------------------------------------------------

DWORD STDMETHODCALLTYPE CCoReport::WriterLoop(void* context, ICoThread* thread, void* /*parameter*/) {
    auto* self = static_cast<CCoReport*>(context);
    HANDLE wake = nullptr;
    {
        // Installed before the writer starts and closed only after it has been joined.
        std::lock_guard<std::mutex> queue(self->queueLock_);
        wake = self->wake_;
    }
    while (!self->stop_.load(std::memory_order_acquire)) {
        if (thread->Wait(wake, INFINITE) != S_OK || self->stop_.load(std::memory_order_acquire)) break;
        std::lock_guard<std::mutex> io(self->fileLock_);
        self->WriteQueueLocked();
    }
    return 0;
}

void CCoReport::WriteQueueLocked() {
    plat::com::ComPtr<ICoFile> file;
    std::vector<std::u16string> lines;
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        if (queue_.empty() || !file_) return;
        lines.swap(queue_);
        file = file_;
    }
    WriteLines(file.Get(), lines);
}

void CCoReport::WriteLines(ICoFile* file, const std::vector<std::u16string>& lines) {
    for (const std::u16string& line : lines) {
        if (line.empty()) continue;
        // A line longer than a 32-bit write cannot be written; like a failed write, it ends the
        // batch (a log's write failures go unreported).
        if (line.size() > 0x7FFFFFFFu) break;
        const DWORD bytes = static_cast<DWORD>(line.size() * sizeof(char16_t));
        DWORD done = 0;
        if (FAILED(file->Write(line.data(), bytes, &done)) || done != bytes) break;
    }
    file->Flush();
}

// --- Queueing ----------------------------------------------------------------------------------

HRESULT CCoReport::EnqueueLocked(std::u16string text) {
    if (!file_) return E_FAIL;
    queue_.push_back(std::move(text));
    // Still under the log lock: Close cannot close the event between the two steps.
    SetEvent(wake_);
    return S_OK;
}

HRESULT CCoReport::Enqueue(std::u16string text) {
    std::lock_guard<std::mutex> queue(queueLock_);
    return EnqueueLocked(std::move(text));
}

std::u16string CCoReport::Stamps() const {
    const bool date = date_.load(std::memory_order_relaxed);
    const bool time = time_.load(std::memory_order_relaxed);
    if (!date && !time) return {};
    // One reading of the clock for both stamps.
    std::tm local{};
    if (!plat::LocalTimeBreakdown(_time64(nullptr), &local)) return {};
    std::u16string stamps;
    if (date) stamps += FormatStamp("%m/%d/%Y ", local);
    if (time) stamps += FormatStamp("%H:%M:%S ", local);
    return stamps;
}

HRESULT CCoReport::Print(const WCHAR* text) {
    if (text == nullptr) return E_FAIL;
    try {
        std::lock_guard<std::mutex> queue(queueLock_);
        if (!file_) return E_FAIL;
        if (*text == u'\0') return EnqueueLocked(kLineEnd);
        // Stamped and queued under one lock, so lines keep the order of their stamps.
        return EnqueueLocked(Stamps() + text + kLineEnd);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CCoReport::PrintPrefixed(const char16_t* prefix, const WCHAR* text) {
    if (text == nullptr) return S_FALSE;
    try {
        return Print((std::u16string(prefix) + text).c_str());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CCoReport::Log(const WCHAR* text) { return text == nullptr ? S_FALSE : Print(text); }

HRESULT CCoReport::LogError(const WCHAR* text) { return PrintPrefixed(u"ERROR: ", text); }

HRESULT CCoReport::LogWarning(const WCHAR* text) { return PrintPrefixed(u"WARNING: ", text); }

HRESULT CCoReport::Add(const WCHAR* text) {
    if (text == nullptr) return S_FALSE;
    try {
        HRESULT hr = S_OK;
        if (date_.load(std::memory_order_relaxed)) hr = Enqueue(kDateBlanks);
        if (SUCCEEDED(hr) && time_.load(std::memory_order_relaxed)) hr = Enqueue(kTimeBlanks);
        if (SUCCEEDED(hr)) hr = Enqueue(std::u16string(text) + kLineEnd);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CCoReport::Write(const WCHAR* text) {
    try {
        return Enqueue(text != nullptr ? std::u16string(text) : std::u16string());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CCoReport::LogErrorInfo() {
    IErrorInfo* info = nullptr;
    HRESULT hr = GetErrorInfo(0, &info);
    if (FAILED(hr)) return hr;
    if (info == nullptr) return S_FALSE;  // no error object: nothing to log
    BSTR description = nullptr;
    hr = info->GetDescription(&description);
    info->Release();
    if (SUCCEEDED(hr)) hr = LogError(description);
    SysFreeString(description);
    return hr;
}

HRESULT CCoReport::EnableDate(bool on) {
    date_.store(on, std::memory_order_relaxed);
    return S_OK;
}

HRESULT CCoReport::EnableTime(bool on) {
    time_.store(on, std::memory_order_relaxed);
    return S_OK;
}

// --- The file's state ----------------------------------------------------------------------------

plat::com::ComPtr<ICoFile> CCoReport::CurrentFile() {
    std::lock_guard<std::mutex> queue(queueLock_);
    return file_;
}

INT CCoReport::Capacity() {
    std::lock_guard<std::mutex> io(fileLock_);
    plat::com::ComPtr<ICoFile> file = CurrentFile();
    // Without a file the failure code itself stands in for the position.
    if (!file) return E_FAIL;
    return static_cast<INT>(file->Tell());
}

HRESULT CCoReport::Clear() {
    std::lock_guard<std::mutex> io(fileLock_);
    plat::com::ComPtr<ICoFile> file = CurrentFile();
    if (!file) return E_FAIL;
    const HRESULT hr = file->SetSize(0);
    if (SUCCEEDED(hr)) {
        // Not every kind of file moves its position with its size: the next line starts at 0.
        file->Seek(0, FILE_BEGIN);
        file->Flush();
    }
    return hr;
}

HRESULT CCoReport::Flush() {
    std::lock_guard<std::mutex> io(fileLock_);
    plat::com::ComPtr<ICoFile> file = CurrentFile();
    return file ? file->Flush() : E_FAIL;
}

HRESULT CoReportClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoReport, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                         out);
}

// --- Messages ----------------------------------------------------------------------------------

HRESULT ReportById(UINT id, ...) {
    plat::com::ComPtr<ICoReport> log = HoldPublished(&PublishedServices::log);
    if (!log) return E_FAIL;
    const WCHAR* text = nullptr;
    const int length = LoadStringW(VelmoraModule().Instance(), id, reinterpret_cast<LPWSTR>(&text), 0);
    std::u16string message;
    va_list args;
    va_start(args, id);
    try {
        message = length > 0 ? plat::FormatV(std::u16string(text, static_cast<size_t>(length)).c_str(), args)
                             : std::u16string(u"Unknown error");
    } catch (const std::bad_alloc&) {
        va_end(args);
        return E_OUTOFMEMORY;
    }
    va_end(args);
    return log->Log(message.c_str());
}

}  // namespace velmora
