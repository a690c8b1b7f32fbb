// CCoSEH (ICoSEH), the utility's crash handler. Enabled, it installs a process-wide
// unhandled-exception filter that writes a minidump with the debugging library's
// MiniDumpWriteDump ("dbghelp.dll", looked up at run time), then shows the crash dialog (template
// 103 of this library's module) naming the program, the faulting module, the exception and the
// code bytes at the faulting address, and finally hands the exception to the filter that was
// installed before (or ends the process).
//
// The state is process-wide (the dump path, the e-mail text, the library and the previous
// filter), unlocked, and meant to be set at start-up from one thread. The filter runs in a
// process that may be corrupt: it allocates nothing and takes no lock. Everything it needs (the
// dump path in host form, the program's own texts, the local-time offset, the dialog's buffers)
// is prepared when the handler is enabled or its filter handed out. A dump is created with
// O_CREAT | O_TRUNC | O_NOFOLLOW and mode 0600 and written only into a regular file owned by the
// process's user.
#pragma once

#include "framework/include/velmora/utility.h"
#include "platform/com/object.h"
#include "platform/win32/exception.h"
#include "platform/win32/window.h"

namespace velmora {

class CCoSEH final : public plat::com::SubObject<ICoSEH> {
public:
    explicit CCoSEH(IUnknown* owner) : SubObject(owner) {}

    // ICoSEH (see framework/include/velmora/utility.h). SetDumpFile answers E_INVALIDARG for a
    // path of MAX_PATH units or more, or a host form of PATH_MAX bytes or more, and keeps the
    // previous path.
    HRESULT STDMETHODCALLTYPE Enable(bool on) override;
    CoExceptionFilter STDMETHODCALLTYPE GetFilter() override;
    HRESULT STDMETHODCALLTYPE LoadDumpWriter() override;
    HRESULT STDMETHODCALLTYPE SetDumpFile(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE SetSendEmail(const WCHAR* text) override;

private:
    bool lookedUp_ = false;  // this utility has looked the dump writer up
};

// The crash dialog's template id in this library's module, and its text controls.
constexpr int kCrashDialogId = 103;
constexpr int kCrashTextFirst = 1004;
constexpr int kCrashTextLast = 1013;

// The name of exception `code` ("<unkown exception>" for a code without one).
const WCHAR* GetExceptionName(DWORD code);

// The crash filter: dump, dialog, then the previous filter's answer (1 without one).
LONG STDMETHODCALLTYPE CrashExceptionFilter(EXCEPTION_POINTERS* exception);

// The dialog's procedure: icons, texts and centring on WM_INITDIALOG (lParam: the exception
// pointers, may be null); OK and Cancel end it with 0.
INT_PTR CALLBACK CrashDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Sets the texts of controls 1004-1013 from the prepared program texts and `exception` (null:
// the exception's texts stay empty).
void FillCrashDialog(HWND dialog, const EXCEPTION_POINTERS* exception);

// Puts the window's centre on the desktop's centre without changing its size.
void CenterDialog(HWND window);

// The last-write time "%02d-%02d-%02d %02d:%02d" (local time, by the offset taken when the
// handler was prepared) and "%u bytes" of the host file `hostPath`; both left as they are when
// the file cannot be read. Buffers of at least 32 units.
void GetFileDateAndSize(const char* hostPath, WCHAR* date, WCHAR* size);

// The "FileVersion" text of the host file `hostPath` into `text` (`capacity` units); empty when
// the file carries no version information.
void GetFileVersionText(const char* hostPath, WCHAR* text, size_t capacity);

// The path (into `path`, `capacity` bytes, terminated) and load base of the file-backed module
// mapped at `address`, from /proc/self/maps. False when no module holds the address.
bool FindModuleByAddress(uintptr_t address, char* path, size_t capacity, uintptr_t* base);

// For tests: the host form of the current dump path ("" = no dump), and a way back to the state
// of a freshly loaded library (the filter removed, the library released, "crash.dmp").
const char* CrashDumpHostPath();
void ResetCrashHandlerForTesting();

}  // namespace velmora
