// The progress reporter vmarc hands to the framework's copies and uses for its own: a line on
// standard error with the percent of bytes and files done, and a message for each entry that
// fails, with its cause. A failure lets the run go on (the run then exits 1), except a full
// device or a file at the system's size limit: that is said once, for the whole run, and the
// run stops. Lives on the stack for one run.
#pragma once

#include <functional>
#include <utility>
#include <string>

#include "framework/include/velmora/file_system.h"
#include "platform/win32/types.h"

namespace vmarc {

class Progress final : public ICoCopyProgress {
public:
    // `show`: draw the progress line at all. `label` names the run on the progress line, `what`
    // begins its failure messages. Both strings must outlive the reporter.
    Progress(bool show, const char* label, const char* what);

    // How OnError explains the entry at a path (the copy's view path), given the last error the
    // platform left; "cannot be copied" and the cause (WithCause) without.
    void SetExplain(std::function<std::string(const std::u16string&, DWORD)> explain) { explain_ = std::move(explain); }
    // Which entries a copy is to pass over, by their path (the copy's view path); none without.
    void SetFilter(std::function<bool(const std::u16string&)> filter) { filter_ = std::move(filter); }
    // Totals known before the copy starts (a one-pass copy learns them only as it goes).
    void SetTotals(ULONGLONG bytes, DWORD files) {
        knownBytes_ = bytes;
        knownFiles_ = files;
    }
    // What the one message of a run that stops names: "vmarc: <what>: <path>: <cause>". Without
    // it the run's `what` and the failing entry's path are used.
    void SetRunTarget(const char* what, std::string path) {
        runWhat_ = what;
        runPath_ = std::move(path);
    }
    // True once any failure has been reported.
    bool Failed() const { return failed_; }
    // True once the run has stopped on a cause that every later write would meet (EndsRun); the
    // stop has been reported, and the run's own work is to end without more messages.
    bool Stopped() const { return stopped_; }

    // A failure of the tool's own work on `path`: reported like OnError, the second form with
    // the HRESULT behind the reason.
    void Fail(const std::string& path, const std::string& reason);
    void Fail(const std::string& path, const std::string& reason, HRESULT hr);
    // The same with the cause in words (CauseText); `lastError` is the thread's last error taken
    // right after the failing call. A cause that ends the run stops it instead (Stopped).
    void Fail(const std::string& path, const std::string& reason, HRESULT hr, DWORD lastError);

    // A failure of the run as a whole, named after SetRunTarget: reported with its cause unless
    // the run has stopped already; a cause that ends the run stops it.
    void FailRun(const std::string& reason, HRESULT hr, DWORD lastError);

    // Ends the progress display: draws the last state and ends the terminal line.
    void Finish();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    // The object belongs to its scope; references do not count.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnFileBegin(const WCHAR*, const WCHAR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnFileProgress(ULONGLONG, ULONGLONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnFileCount(DWORD filesCounted, DWORD filesCopied) override;
    // Reports the entry, with the cause the platform left, and tells the copy to go on without
    // it; a cause that ends the run is reported once and ends the copy.
    BOOL STDMETHODCALLTYPE OnError(const WCHAR* path) override;
    // Asks the filter, when one is set.
    BOOL STDMETHODCALLTYPE OnFilter(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE OnTotalProgress(ULONGLONG totalBytes, ULONGLONG bytesCopied) override;

private:
    void Draw(bool last);
    // Reports the cause that ends the run, the first time only.
    void Stop(const std::string& path, DWORD lastError);

    bool show_;
    bool terminal_;
    const char* label_;
    const char* what_;
    std::function<std::string(const std::u16string&, DWORD)> explain_;
    std::function<bool(const std::u16string&)> filter_;
    const char* runWhat_ = nullptr;
    std::string runPath_;
    bool failed_ = false;
    bool stopped_ = false;
    bool drawn_ = false;
    int lastPercent_ = -1;
    DWORD lastFiles_ = 0;
    ULONGLONG knownBytes_ = 0, totalBytes_ = 0, bytesCopied_ = 0;
    DWORD knownFiles_ = 0, filesCounted_ = 0, filesCopied_ = 0;
};

}  // namespace vmarc
