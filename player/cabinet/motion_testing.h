// Test support for the cabinet link: a private runtime directory (so no trace viewer of another
// process is seen), a viewer window of this thread that keeps the trace lines it receives, input
// frames from the simulator's codec, and the commands the far end of a pseudo-terminal saw.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/serial_testing.h"
#include "platform/win32/settings.h"
#include "platform/win32/window.h"
#include "player/app/debug_trace.h"
#include "player/cabinet/motion.h"
#include "tools/cabsim/wire.h"

namespace cabinet::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes Input(const cabsim::InputState& s) {
    cabsim::InputFrame f = cabsim::EncodeInput(s);
    return Bytes(f.begin(), f.end());
}

inline Bytes Input(uint8_t buttonsA = 0, uint8_t buttonsB = 0) {
    cabsim::InputState s;
    s.buttonsA = buttonsA;
    s.buttonsB = buttonsB;
    return Input(s);
}

// Waits until `done` holds, at most 10 s of real time (a bound for a broken build, not a pause).
template <class Done>
bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// The commands in `bytes` as the simulator parses them.
inline std::vector<cabsim::ParsedCommand> Commands(const Bytes& bytes) {
    std::vector<cabsim::ParsedCommand> out;
    cabsim::CommandParser parser;
    parser.Feed(bytes.data(), bytes.size(), [&](const cabsim::ParsedCommand& c) { out.push_back(c); });
    return out;
}

// A link test: COM1 on a pseudo-terminal of the test, a private runtime directory, and a trace
// viewer window "DT " owned by the test's thread whose lines land in lines().
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        plat::SetSettingOverride("VELMORA_COM1", pty_.path());
        char pattern[] = "/tmp/cabinet-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir_);
        trace::ResetViewerCacheForTesting();
        Lines().clear();
    }
    void TearDown() override {
        if (viewer_) ::DestroyWindow(viewer_);
        trace::ResetViewerCacheForTesting();
        plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
        plat::ClearSettingOverride("VELMORA_COM1");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Opens the viewer window. Lines sent from other threads arrive while this thread pumps.
    void OpenViewer() {
        static bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = &ViewerProc;
            wc.lpszClassName = "CabinetTestViewer";
            return ::RegisterClassA(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        viewer_ = ::CreateWindowExA(0, "CabinetTestViewer", "DT ", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                    nullptr);
        ASSERT_NE(viewer_, nullptr);
    }
    // Handles the messages waiting for this thread's windows.
    void Pump() {
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&msg);
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }

    plat::testing::Pty pty_;

private:
    static LRESULT ViewerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_COPYDATA) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            Lines().emplace_back(static_cast<const char*>(data->lpData), data->cbData);
            return TRUE;
        }
        return ::DefWindowProcA(hwnd, message, wParam, lParam);
    }

    std::string dir_;
    HWND viewer_ = nullptr;
};

}  // namespace cabinet::testing
