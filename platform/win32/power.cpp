// Tokens and power-off. The token is process-wide, as a process's primary token is: every
// handle OpenProcessToken gives names the same privilege state, which AdjustTokenPrivileges
// changes and ExitWindowsEx checks.
#include "platform/win32/power.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/settings.h"

// Models the shutdown privilege as one atomic flag for the whole process; token objects carry
// nothing but the access they were opened with. A caller opens a token, looks up the identifier,
// enables it through the token and calls ExitWindowsEx, which ends in the installed handler or the
// shell command. Look-up, enabling and exit each ask PowerOffEnabled afresh, so emptying the
// setting stops a later exit even while the flag is still set.
extern char** environ;

namespace plat {
namespace {

constexpr DWORD kShutdownLuid = 19;

// Holds no privilege state, so closing a token leaves the privilege as it was set.
// AdjustTokenPrivileges recognises the type by dynamic_cast.
class TokenObject final : public KernelObject {
public:
    explicit TokenObject(DWORD access) : KernelObject(ObjectType::Other), access_(access) {}
    DWORD access() const { return access_; }

private:
    const DWORD access_;
};

std::mutex g_lock;
// Use the returned reference only with g_lock held. The object is never deleted, so it stays valid
// for code that runs during static destruction.
PowerOffHandler& Handler() {
    static auto* handler = new PowerOffHandler();
    return *handler;
}
std::atomic<bool> g_shutdownEnabled{false};

bool HandlerInstalled() {
    std::lock_guard<std::mutex> guard(g_lock);
    return static_cast<bool>(Handler());
}

bool EqualsNoCaseAscii(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    // The loop ends at the first terminator, so this is true only when both strings ended
    // together: "SeShutdownPrivilegeX" leaves 'X' against the terminator and differs.
    return *a == *b;
}

// Runs the operator's command and waits for it; true when it exits with status 0.
bool RunCommand(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, hence the comparison with 0.
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait while the command still runs, so EINTR waits again; after
    // another error the exit status is unknown and counts as failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // WEXITSTATUS means something only after a normal exit; a command killed by a signal counts as
    // failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void SetPowerOffHandlerForTesting(PowerOffHandler handler) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Taken before the move, because a moved-from std::function is left in an unspecified state.
    const bool removing = !handler;
    Handler() = std::move(handler);
    if (removing) g_shutdownEnabled = false;
}

bool PowerOffEnabled() { return HandlerInstalled() || !GetSettingOr("VELMORA_POWER_OFF_COMMAND", "").empty(); }

}  // namespace plat

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The access is stored as asked; a token opened with TOKEN_QUERY alone is refused only later,
    // when it is used to adjust privileges.
    plat::ObjectRef<plat::TokenObject> object = plat::MakeObject<plat::TokenObject>(access);
    *token = plat::NewHandle(object.get());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid) {
    if (!name || !luid || (systemName && *systemName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!plat::EqualsNoCaseAscii(name, SE_SHUTDOWN_NAME) || !plat::PowerOffEnabled()) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    luid->LowPart = plat::kShutdownLuid;
    luid->HighPart = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, LPDWORD returnLength) {
    plat::ObjectRef<plat::KernelObject> object = plat::ReferenceHandle(token);
    // A null object and an object of another type both give null here, so one test covers both.
    auto* t = dynamic_cast<plat::TokenObject*>(object.get());
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((t->access() & TOKEN_ADJUST_PRIVILEGES) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!disableAll && !newState) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Checked before the flag is touched, so a short buffer changes no privilege. Only the count
    // is written, so room for one DWORD is enough.
    if (previousState) {
        if (bufferLength < sizeof(DWORD)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        previousState->PrivilegeCount = 0;
    }
    if (returnLength) *returnLength = sizeof(DWORD);
    if (disableAll) {
        plat::g_shutdownEnabled = false;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    bool allAssigned = true;
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
        // Only the first entry is held by the declared array; a caller with more passes a
        // larger block, as on Windows.
        const LUID_AND_ATTRIBUTES& p = newState->Privileges[i];
        // Entries are judged one by one: {20, 0} followed by {19, 0} with the enable bit still
        // sets the flag while power-off is on, and the call answers TRUE with
        // ERROR_NOT_ALL_ASSIGNED.
        if (p.Luid.LowPart != plat::kShutdownLuid || p.Luid.HighPart != 0 || !plat::PowerOffEnabled()) {
            allAssigned = false;
            continue;
        }
        plat::g_shutdownEnabled = (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    // The force bits are dropped before the comparison: EWX_SHUTDOWN | EWX_FORCE is 5 and becomes
    // 1, which is accepted, while EWX_REBOOT | EWX_FORCE is 6 and becomes 2, which is refused.
    const UINT action = flags & ~(EWX_FORCE | EWX_FORCEIFHUNG);
    if (action != EWX_SHUTDOWN && action != EWX_POWEROFF && action != (EWX_SHUTDOWN | EWX_POWEROFF)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!plat::PowerOffEnabled() || !plat::g_shutdownEnabled) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    // Copied under the lock but called outside it: a handler that itself calls PowerOffEnabled
    // would otherwise block on g_lock, which is not recursive.
    plat::PowerOffHandler handler;
    {
        std::lock_guard<std::mutex> guard(plat::g_lock);
        handler = plat::Handler();
    }
    const bool ok = handler ? handler(flags, reason)
                            : plat::RunCommand(plat::GetSettingOr("VELMORA_POWER_OFF_COMMAND", ""));
    SetLastError(ok ? ERROR_SUCCESS : ERROR_GEN_FAILURE);
    return ok ? TRUE : FALSE;
}
