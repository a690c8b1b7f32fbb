// The progress line of vmarc: one changing line on a terminal, a line at each tenth in a log,
// and the failure messages of a run, which clear the line before they are written.
#include "tools/vmarc/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tools/vmarc/framework.h"
#include "tools/vmarc/replace.h"

namespace vmarc {

// Turns the callbacks of a running copy into progress output and failure messages on standard
// error. Counts and byte totals are stored as they arrive, and Draw decides whether they have
// changed enough to show. Failures go through Fail or FailRun, and a cause that ends the whole run
// is diverted to Stop, which words it once. Finish comes last: it draws the final state and closes
// the terminal line, whose width is shared with other messages through g_progressLine.
Progress::Progress(bool show, const char* label, const char* what)
    : show_(show), terminal_(isatty(STDERR_FILENO) == 1), label_(label), what_(what) {}

void Progress::Fail(const std::string& path, const std::string& reason) {
    Report(what_, path, reason);
    failed_ = true;
}

void Progress::Fail(const std::string& path, const std::string& reason, HRESULT hr) {
    Fail(path, WithHresult(reason, hr));
}

void Progress::Fail(const std::string& path, const std::string& reason, HRESULT hr, DWORD lastError) {
    // A full device would fail every later file too, so it becomes one Stop message, not one per
    // file.
    if (EndsRun(lastError)) {
        Stop(path, lastError);
        return;
    }
    Fail(path, ReasonAndCause(reason, hr, lastError));
}

void Progress::FailRun(const std::string& reason, HRESULT hr, DWORD lastError) {
    // Stop has already named the cause; the failed call it leads to must not be reported again.
    if (stopped_) return;
    if (EndsRun(lastError)) {
        Stop(runPath_, lastError);
        return;
    }
    failed_ = true;
    Report(runWhat_ != nullptr ? runWhat_ : what_, runPath_, reason, hr, lastError);
}

void Progress::Stop(const std::string& path, DWORD lastError) {
    failed_ = true;
    if (stopped_) return;
    stopped_ = true;
    // With an empty reason the message is the cause alone, so E_FAIL matters only if lastError has
    // no words.
    Report(runWhat_ != nullptr ? runWhat_ : what_, runWhat_ != nullptr ? runPath_ : path, "", E_FAIL, lastError);
}

void Progress::Finish() {
    // Passing true lifts the limit of one log line per tenth, but a state already shown is not
    // repeated.
    if (show_ && drawn_) Draw(true);
    if (terminal_ && g_progressLine != 0) std::fputc('\n', stderr);
    g_progressLine = 0;
}

HRESULT STDMETHODCALLTYPE Progress::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = IsEqualIID(iid, IID_IUnknown) ? static_cast<IUnknown*>(this) : nullptr;
    return *out != nullptr ? S_OK : E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE Progress::OnFileCount(DWORD filesCounted, DWORD filesCopied) {
    filesCounted_ = filesCounted;
    filesCopied_ = filesCopied;
    Draw(false);
    return S_OK;
}

BOOL STDMETHODCALLTYPE Progress::OnError(const WCHAR* path) {
    // Taken first, since building the path text below could overwrite the last error.
    const DWORD lastError = TakeLastError();
    const std::u16string text = path != nullptr ? path : u"";
    if (EndsRun(lastError)) {
        Stop(ShowArchivePath(text), lastError);
        return TRUE;
    }
    Fail(ShowArchivePath(text), explain_ ? explain_(text, lastError) : WithCause("cannot be copied", lastError));
    return FALSE;
}

BOOL STDMETHODCALLTYPE Progress::OnFilter(const WCHAR* path) {
    return filter_ && path != nullptr && filter_(path) ? TRUE : FALSE;
}

HRESULT STDMETHODCALLTYPE Progress::OnTotalProgress(ULONGLONG totalBytes, ULONGLONG bytesCopied) {
    totalBytes_ = totalBytes;
    bytesCopied_ = bytesCopied;
    StopForTestAfterBytes(bytesCopied);
    Draw(false);
    return S_OK;
}

void Progress::Draw(bool last) {
    if (!show_) return;
    const ULONGLONG total = std::max(totalBytes_, knownBytes_);
    const DWORD files = std::max(filesCounted_, knownFiles_);
    // An empty total counts as done, which also avoids dividing by zero. 1,500,000 of 4,000,000
    // bytes gives 37.
    const int percent = total == 0 ? 100 : static_cast<int>(std::min<ULONGLONG>(bytesCopied_, total) * 100 / total);
    // A terminal shows one line that changes; a log gets a line at each tenth.
    if (percent == lastPercent_ && filesCopied_ == lastFiles_) return;
    // In a log, after 31% the next line waits for 40%; drawn_ lets the first line through.
    if (!terminal_ && !last && percent / 10 == lastPercent_ / 10 && drawn_) return;
    lastPercent_ = percent;
    lastFiles_ = filesCopied_;
    drawn_ = true;
    char line[160];
    char count[48];
    // A save learns the number of files only as it copies them.
    if (files != 0) {
        std::snprintf(count, sizeof(count), ", %u of %u files", filesCopied_, files);
    } else {
        count[0] = 0;
    }
    const int n = std::snprintf(line, sizeof(line), "vmarc: %s %3d%% of %.1f MB%s", label_, percent,
                                static_cast<double>(total) / 1e6, count);
    if (terminal_) {
        const size_t width = static_cast<size_t>(std::max(n, 0));
        // Spaces cover the rest of a longer earlier line: 46 characters over 50 get 4.
        std::fprintf(stderr, "\r%s%*s", line, static_cast<int>(g_progressLine > width ? g_progressLine - width : 0), "");
        g_progressLine = std::max(width, g_progressLine);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
    std::fflush(stderr);
}

}  // namespace vmarc
