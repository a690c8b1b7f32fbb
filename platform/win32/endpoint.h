// Endpoints: how the top-level windows of one process are seen by the other processes of the
// same user. Each published window has a Unix datagram socket and a small info file (class and
// title) in `<runtime dir>/windows/`; other processes find it by class and title and send it
// WM_COPYDATA and WM_CLOSE as single datagrams, never waiting for the receiver. One receiving
// thread per process reads every endpoint socket, drops what does not come from our own user id
// or is not well formed, and hands each accepted message to the window system. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace plat::endpoint {

// All return quietly / false when the runtime directory is unusable (cross-process features off).

// A top-level window appears: makes its socket and info file. FALSE when that fails.
PLAT_API bool Publish(HWND hwnd, const char* className, const char* title);
// The title or class of a published window changed: rewrites its info file in one step.
PLAT_API void UpdateTitle(HWND hwnd, const char* className, const char* title);
// The window is destroyed: removes its socket and info file.
PLAT_API void Withdraw(HWND hwnd);

struct Remote {
    std::string id;         // the endpoint's name in the directory ("<pid>-<serial>")
    std::string className;
    std::string title;
};

// Other processes' published windows whose class (null = any) and title match without regard to
// the case of A-Z, in endpoint-name order; this process's own endpoints are left out. Entries
// whose process is gone are removed on the way.
PLAT_API std::vector<Remote> FindOthers(const char* className, const char* title);

// Whether the endpoint `id` still has a receiver.
PLAT_API bool IsAlive(const std::string& id);

// One datagram; returns 0 when queued, else ERROR_TIMEOUT (receiver full) or
// ERROR_INVALID_WINDOW_HANDLE (gone). Only WM_COPYDATA and WM_CLOSE are ever sent; any other
// message answers ERROR_NOT_SUPPORTED, data above 128 KiB ERROR_INVALID_PARAMETER.
PLAT_API DWORD Send(const std::string& id, UINT msg, WPARAM wParam, LPARAM lParam, ULONG_PTR dwData,
                    const void* data, DWORD size);

// The receiving thread hands each accepted message to the window system through this function
// (set once by the window system). For WM_COPYDATA `data`/`size` are the bytes that arrived (a 0 is
// kept behind them); for WM_CLOSE wParam is already the sender's real pid.
using DeliverFn = void (*)(HWND target, UINT msg, WPARAM wParam, LPARAM lParam, ULONG_PTR dwData,
                           const void* data, size_t size);
PLAT_API void SetDelivery(DeliverFn fn);

}  // namespace plat::endpoint
