// Windows of other processes: top-level windows of this process are published as endpoints, and
// the endpoints of other processes get window handles of this process (never reused) through
// which FindWindowA, IsWindow and the two messages that cross processes (WM_COPYDATA, WM_CLOSE)
// reach them. Messages that arrive from other processes are handed to the windows' threads.
#include <map>
#include <string>

#include "platform/win32/endpoint.h"
#include "platform/win32/errors.h"
#include "platform/win32/window_state.h"

using namespace plat::win;

namespace {

struct Remotes {
    std::mutex mutex;
    std::map<std::string, HWND> byId;
    std::map<HWND, std::string> byHandle;
};

Remotes& GetRemotes() {
    static Remotes* r = new Remotes;
    return *r;
}

HWND HandleFor(const std::string& id) {
    Remotes& r = GetRemotes();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byId.find(id);
    if (it != r.byId.end()) return it->second;
    HWND h = NewWindowHandle();
    r.byId.emplace(id, h);
    r.byHandle.emplace(h, id);
    return h;
}

bool IdOf(HWND hwnd, std::string* id) {
    Remotes& r = GetRemotes();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byHandle.find(hwnd);
    if (it == r.byHandle.end()) return false;
    *id = it->second;
    return true;
}

// What the endpoint thread hands over: WM_COPYDATA as a sent message, WM_CLOSE as a posted one.
void Deliver(HWND target, UINT msg, WPARAM wParam, LPARAM lParam, ULONG_PTR dwData, const void* data, size_t size) {
    if (!Lookup(target)) return;
    if (msg == WM_COPYDATA) {
        const char* bytes = static_cast<const char*>(data);
        QueueCopyData(target, dwData, std::vector<char>(bytes, bytes + (bytes ? size : 0)));
    } else if (msg == WM_CLOSE) {
        PostMessageA(target, WM_CLOSE, wParam, lParam);
    }
}

}  // namespace

namespace plat::win {

void PublishWindow(HWND hwnd, const std::string& className, const std::string& title) {
    // Whoever else took the endpoint deliveries (a test of the endpoint layer), windows get them
    // again from the moment one of them is published.
    InstallEndpointDelivery();
    if (!plat::endpoint::Publish(hwnd, className.c_str(), title.c_str())) return;
    bool gone = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = Find(s, hwnd);
        if (w) w->published = true;
        gone = !w;
    }
    if (gone) plat::endpoint::Withdraw(hwnd);
}

void RenameWindow(HWND hwnd, const std::string& className, const std::string& title) {
    plat::endpoint::UpdateTitle(hwnd, className.c_str(), title.c_str());
}

void WithdrawWindow(HWND hwnd) { plat::endpoint::Withdraw(hwnd); }

bool IsRemote(HWND hwnd) {
    std::string id;
    return hwnd && IdOf(hwnd, &id);
}

bool RemoteAlive(HWND hwnd) {
    std::string id;
    return IdOf(hwnd, &id) && plat::endpoint::IsAlive(id);
}

LRESULT RemoteMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool* ok) {
    *ok = false;
    std::string id;
    if (!IdOf(hwnd, &id)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    DWORD error = ERROR_NOT_SUPPORTED;
    if (message == WM_COPYDATA) {
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!copy || (copy->cbData && !copy->lpData)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        error = plat::endpoint::Send(id, WM_COPYDATA, wParam, 0, copy->dwData, copy->lpData, copy->cbData);
    } else if (message == WM_CLOSE) {
        error = plat::endpoint::Send(id, WM_CLOSE, wParam, lParam, 0, nullptr, 0);
    }
    if (error != 0) {
        SetLastError(error);
        return 0;
    }
    *ok = true;
    SetLastError(0);
    return 0;
}

HWND FindRemote(const char* className, const char* title) {
    std::vector<plat::endpoint::Remote> found = plat::endpoint::FindOthers(className, title);
    return found.empty() ? nullptr : HandleFor(found.front().id);
}

void InstallEndpointDelivery() { plat::endpoint::SetDelivery(&Deliver); }

}  // namespace plat::win
