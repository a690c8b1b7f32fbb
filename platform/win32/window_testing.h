// Test support for the window system: a fixture with a private runtime directory (so windows of
// parallel tests never meet), a window procedure that records every message it sees and can be
// told what to answer, and helpers that make windows and run the calling thread's queue.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/settings.h"
#include "platform/win32/window.h"

namespace plat::testing {

struct Logged {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Every message the recording procedure saw, in order.
class MessageLog {
public:
    static MessageLog& Get() {
        static MessageLog* log = new MessageLog;
        return *log;
    }
    void Add(const Logged& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(m);
    }
    std::vector<Logged> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(entries_, {});
    }
    // The messages of `hwnd` among `of` (every message when `of` is empty), in order.
    std::vector<UINT> Messages(HWND hwnd, std::vector<UINT> of = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<UINT> out;
        for (const Logged& m : entries_) {
            if (m.hwnd != hwnd) continue;
            if (of.empty() || std::find(of.begin(), of.end(), m.message) != of.end()) out.push_back(m.message);
        }
        return out;
    }
    std::vector<Logged> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    void Clear() { Take(); }

    // Answers a message instead of the default handling when it returns true.
    using Hook = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)>;
    void SetHook(Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    Hook GetHook() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hook_;
    }

private:
    std::mutex mutex_;
    std::vector<Logged> entries_;
    Hook hook_;
};

inline LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MessageLog::Get().Add({hwnd, message, wParam, lParam});
    if (MessageLog::Hook hook = MessageLog::Get().GetHook()) {
        LRESULT answer = 0;
        if (hook(hwnd, message, wParam, lParam, &answer)) return answer;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// Handles every message waiting for the calling thread; returns how many were dispatched.
inline int Pump() {
    int n = 0;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) break;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
        ++n;
    }
    return n;
}

// Runs each test with its own runtime directory, its own recording classes, and destroys the
// windows it made.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-wintest-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        runtime_ = pattern;
        SetSettingOverride("VELMORA_RUNTIME_DIR", runtime_);
        static int serial = 0;
        const std::string base = "RecTest" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        plainClass_ = base + "Plain";
        dblClass_ = base + "Dbl";
        WNDCLASSA wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = plainClass_.c_str();
        ASSERT_NE(RegisterClassA(&wc), 0);
        wc.style = CS_DBLCLKS;
        wc.lpszClassName = dblClass_.c_str();
        ASSERT_NE(RegisterClassA(&wc), 0);
        MessageLog::Get().SetHook(nullptr);
        MessageLog::Get().Clear();
    }

    void TearDown() override {
        MessageLog::Get().SetHook(nullptr);
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            if (IsWindow(*it)) DestroyWindow(*it);
        }
        Pump();
        SetFocus(nullptr);
        MessageLog::Get().Clear();
        UnregisterClassA(plainClass_.c_str(), nullptr);
        UnregisterClassA(dblClass_.c_str(), nullptr);
        ClearSettingOverride("VELMORA_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(runtime_, ignored);
    }

    // A window of the recording class (CS_DBLCLKS with `dbl`), destroyed at the end of the test.
    HWND Make(DWORD style, int x = 0, int y = 0, int w = 200, int h = 100, HWND parent = nullptr,
              const char* title = "test", bool dbl = false, DWORD exStyle = 0, int id = 0) {
        HWND hwnd = CreateWindowExA(exStyle, (dbl ? dblClass_ : plainClass_).c_str(), title, style, x, y, w, h,
                                    parent, reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
        if (hwnd) made_.push_back(hwnd);
        return hwnd;
    }

    void Track(HWND hwnd) { made_.push_back(hwnd); }

    MessageLog& log() { return MessageLog::Get(); }

    std::string runtime_;
    std::string plainClass_;
    std::string dblClass_;
    std::vector<HWND> made_;
};

}  // namespace plat::testing
