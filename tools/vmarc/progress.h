// The progress reporter vmarc hands to the framework's copies and uses for its own: a line on
// standard error with the percent of bytes and files done, and a message for each entry that
// fails. A failure lets the run go on; the run then exits 1. Lives on the stack for one run.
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

    // How OnError explains the entry at a path (the copy's view path); "cannot be copied" without.
    void SetExplain(std::function<std::string(const std::u16string&)> explain) { explain_ = std::move(explain); }
    // Which entries a copy is to pass over, by their path (the copy's view path); none without.
    void SetFilter(std::function<bool(const std::u16string&)> filter) { filter_ = std::move(filter); }
    // Totals known before the copy starts (a one-pass copy learns them only as it goes).
    void SetTotals(ULONGLONG bytes, DWORD files) {
        knownBytes_ = bytes;
        knownFiles_ = files;
    }
    // True once any failure has been reported.
    bool Failed() const { return failed_; }

    // A failure of the tool's own work on `path`: reported like OnError, the second form with
    // the HRESULT behind the reason.
    void Fail(const std::string& path, const std::string& reason);
    void Fail(const std::string& path, const std::string& reason, HRESULT hr);

    // Ends the progress display: draws the last state and ends the terminal line.
    void Finish();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    // The object belongs to its scope; references do not count.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnFileBegin(const WCHAR*, const WCHAR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnFileProgress(ULONGLONG, ULONGLONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnFileCount(DWORD filesCounted, DWORD filesCopied) override;
    // Reports the entry and tells the copy to go on without it.
    BOOL STDMETHODCALLTYPE OnError(const WCHAR* path) override;
    // Asks the filter, when one is set.
    BOOL STDMETHODCALLTYPE OnFilter(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE OnTotalProgress(ULONGLONG totalBytes, ULONGLONG bytesCopied) override;

private:
    void Draw(bool last);

    bool show_;
    bool terminal_;
    const char* label_;
    const char* what_;
    std::function<std::string(const std::u16string&)> explain_;
    std::function<bool(const std::u16string&)> filter_;
    bool failed_ = false;
    bool drawn_ = false;
    int lastPercent_ = -1;
    DWORD lastFiles_ = 0;
    ULONGLONG knownBytes_ = 0, totalBytes_ = 0, bytesCopied_ = 0;
    DWORD knownFiles_ = 0, filesCounted_ = 0, filesCopied_ = 0;
};

}  // namespace vmarc
