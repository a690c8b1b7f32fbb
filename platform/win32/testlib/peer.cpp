// A second process for the cross-process tests of mutexes and endpoints. The test starts it
// with VELMORA_RUNTIME_DIR set to its own directory, talks to it through standard input and
// output (one line each way per step), and ends it by closing its standard input.
//
//   peer mutex NAME           waits for a line, creates the mutex, prints "first" or "exists",
//                             then on the line "close" closes its handle and prints "closed"
//   peer window CLASS TITLE   publishes a window (a made-up handle), prints "ready ID", prints
//                             each message delivered to it, and on "title TEXT" renames it
//                             ("titled"), on "withdraw" withdraws it ("withdrawn")
//   peer send ID close WPARAM LPARAM
//   peer send ID copydata DWDATA TEXT
//                             sends one message and prints the result code
//   peer scripted PATH        runs a visible window of the window system with the input script
//                             PATH (the setting VELMORA_WINDOW_INPUT), prints "key N" for each key
//                             press, "size T" for each WM_SIZE type and "destroyed" at its end
// Standard input at its end makes the peer exit without withdrawing anything, as a crash would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/win32/endpoint.h"
#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/mutex.h"
#include "platform/win32/settings.h"
#include "platform/win32/window.h"

namespace {

HWND const kWindow = reinterpret_cast<HWND>(0x5150);

void Print(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void Delivered(HWND target, UINT msg, WPARAM wParam, LPARAM lParam, ULONG_PTR dwData, const void* data,
               size_t size) {
    std::string line = "message " + std::to_string(reinterpret_cast<uintptr_t>(target)) + " " +
                       std::to_string(msg) + " " + std::to_string(wParam) + " " + std::to_string(lParam) + " " +
                       std::to_string(dwData) + " " + std::to_string(size);
    if (data != nullptr) line += " " + std::string(static_cast<const char*>(data), size);
    Print(line);
}

int Mutex(const char* name) {
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return 1;
    Print(GetLastError() == ERROR_ALREADY_EXISTS ? "exists" : "first");
    while (std::getline(std::cin, line)) {
        if (line == "close") {
            CloseHandle(mutex);
            Print("closed");
        }
    }
    return 0;
}

int Window(const char* className, const char* title) {
    plat::endpoint::SetDelivery(Delivered);
    if (!plat::endpoint::Publish(kWindow, className, title)) {
        Print("unpublished");
        return 1;
    }
    Print("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("title ", 0) == 0) {
            plat::endpoint::UpdateTitle(kWindow, className, line.c_str() + 6);
            Print("titled");
        } else if (line == "withdraw") {
            plat::endpoint::Withdraw(kWindow);
            Print("withdrawn");
        }
    }
    return 0;
}

int Send(int argc, char** argv) {
    if (argc < 6) return 2;
    const std::string id = argv[2];
    const std::string kind = argv[3];
    DWORD result;
    if (kind == "close") {
        result = plat::endpoint::Send(id, 0x0010, std::strtoull(argv[4], nullptr, 10),
                                      static_cast<LPARAM>(std::strtoll(argv[5], nullptr, 10)), 0, nullptr, 0);
    } else {
        const char* text = argv[5];
        result = plat::endpoint::Send(id, 0x004A, 0, 0, std::strtoull(argv[4], nullptr, 10), text,
                                      static_cast<DWORD>(std::strlen(text)));
    }
    Print(std::to_string(result));
    return 0;
}

LRESULT ScriptedProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) Print("key " + std::to_string(wParam));
    if (message == WM_SIZE) Print("size " + std::to_string(wParam));
    if (message == WM_DESTROY) {
        Print("destroyed");
        PostQuitMessage(0);
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

int Scripted(const char* path) {
    // Set before the window system starts: it reads the script then.
    plat::SetSettingOverride("VELMORA_WINDOW_INPUT", path);
    WNDCLASSA wc{};
    wc.lpfnWndProc = ScriptedProc;
    wc.lpszClassName = "PeerScripted";
    if (!RegisterClassA(&wc)) return 1;
    if (!CreateWindowExA(0, "PeerScripted", "scripted", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                         nullptr, nullptr)) {
        return 1;
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "mutex") == 0) return Mutex(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "window") == 0) return Window(argv[2], argv[3]);
    if (argc >= 2 && std::strcmp(argv[1], "send") == 0) return Send(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "scripted") == 0) return Scripted(argv[2]);
    std::fputs("usage: peer mutex NAME | window CLASS TITLE | send ID close|copydata A B | scripted PATH\n", stderr);
    return 2;
}
