// Windows of other processes, with a peer process (testlib/peer.cpp) that owns an endpoint or
// sends to ours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/win32/peer_testing.h"
#include "platform/win32/window.h"
#include "platform/win32/window_testing.h"

namespace {

using plat::testing::Logged;
using plat::testing::Peer;
using plat::testing::WindowTest;

using RemoteWindows = WindowTest;

// The peer process publishes its window and prints "ready" once it can be found, so the lookups
// below do not race its start.
TEST_F(RemoteWindows, FindWindowSeesAnotherProcessWindowWhileItLives) {
    Peer peer(runtime_, {"window", "PeerClass", "DT "});
    ASSERT_EQ(peer.Line(), "ready");
    // Titles match without regard to case, yet the trailing space counts: "dt " finds "DT ", while
    // "DT" further down finds nothing.
    HWND remote = FindWindowA(nullptr, "dt ");
    ASSERT_NE(remote, nullptr);
    EXPECT_TRUE(IsWindow(remote));
    EXPECT_EQ(FindWindowA("peerclass", "DT "), remote);  // the same handle each time
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, nullptr, "DT "), remote);
    EXPECT_EQ(FindWindowA(nullptr, "DT"), nullptr);
    EXPECT_EQ(FindWindowA("OtherClass", "DT "), nullptr);

    // A window of this process with the same title comes first.
    HWND local = Make(WS_POPUP, 0, 0, 10, 10, nullptr, "DT ");
    // With both windows present the lookup has to return the local one; destroying it makes the
    // same call return the peer's earlier handle again.
    EXPECT_EQ(FindWindowA(nullptr, "DT "), local);
    DestroyWindow(local);
    EXPECT_EQ(FindWindowA(nullptr, "DT "), remote);

    peer.Wait();  // ends without withdrawing, as a crash would
    // The id keeps its handle after the peer ends, so the answer has to come from whether the
    // endpoint still lives.
    EXPECT_FALSE(IsWindow(remote));
    EXPECT_EQ(FindWindowA(nullptr, "DT "), nullptr);
}

TEST_F(RemoteWindows, CopyDataAndCloseCrossAndOtherMessagesAreRefused) {
    Peer peer(runtime_, {"window", "PeerClass", "Sink"});
    ASSERT_EQ(peer.Line(), "ready");
    HWND remote = FindWindowA(nullptr, "Sink");
    ASSERT_NE(remote, nullptr);

    // The array holds 12 bytes, but cbData is 11 (5 + 1 + 5): the zero in the middle is data and
    // the closing one is not sent.
    const char bytes[] = "hello\0world";
    COPYDATASTRUCT cds{7, 11, const_cast<char*>(bytes)};
    // It starts at 99 so that the 0 checked afterwards must have been written by the call.
    DWORD_PTR result = 99;
    ASSERT_TRUE(SendMessageTimeoutA(remote, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, 10000, &result));
    EXPECT_EQ(result, 0u);
    std::string line = peer.Line();
    // The length is explicit because a plain C string would end at the embedded zero: 26
    // characters of text plus 11 data bytes make 37. Message 74 is WM_COPYDATA, and its lParam
    // arrives as 0 because RemoteMessage sends the structure's contents instead of its address.
    EXPECT_EQ(line, std::string("message 20816 74 0 0 7 11 hello\0world", 37));

    // The receiver sees the kernel's word for who sent WM_CLOSE, whatever wParam said.
    ASSERT_TRUE(PostMessageA(remote, WM_CLOSE, 0, 4660));
    EXPECT_EQ(peer.Line(), "message 20816 16 " + std::to_string(getpid()) + " 4660 0 0");

    // RemoteMessage starts from ERROR_NOT_SUPPORTED and replaces it only for the two messages that
    // cross, so any other message fails without reaching the peer.
    EXPECT_EQ(SendMessageA(remote, WM_USER, 1, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(PostMessageA(remote, WM_KEYDOWN, VK_F8, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(SetWindowTextA(remote, "renamed"));
    peer.Wait();
    // The same call succeeded while the peer lived; now the error names the handle, not the
    // message.
    EXPECT_FALSE(PostMessageA(remote, WM_CLOSE, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

class InboundWindows : public WindowTest {
protected:
    // The endpoint id of this process's one published window.
    std::string OwnEndpoint() {
        // The dash belongs to the prefix so that process 12 does not pick up the files of process
        // 123.
        const std::string prefix = std::to_string(getpid()) + "-";
        for (const auto& entry : std::filesystem::directory_iterator(runtime_ + "/windows")) {
            std::string name = entry.path().filename().string();
            // The size test comes first because size() - 5 would wrap around for a shorter name.
            // "123-4.info" yields "123-4".
            if (name.rfind(prefix, 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".info") {
                return name.substr(0, name.size() - 5);
            }
        }
        // Tests assert that the id is not empty before they hand it to a peer.
        return "";
    }
};

TEST_F(InboundWindows, CopyDataFromAnotherProcessArrivesAsASentMessageWithItsTerminator) {
    HWND w = Make(WS_POPUP, 0, 0, 10, 10, nullptr, "Viewer");
    const std::string id = OwnEndpoint();
    ASSERT_FALSE(id.empty());
    std::string text;
    DWORD size = 0;
    ULONG_PTR tag = 0;
    bool terminated = false;
    // It starts at 1 so that the final 0 shows the hook ran; Deliver does not pass the sender's
    // wParam on for this message.
    WPARAM from = 1;
    log().SetHook([&](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT*) {
        if (h != w || m != WM_COPYDATA) return false;
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        size = cds->cbData;
        tag = cds->dwData;
        text.assign(static_cast<const char*>(cds->lpData), cds->cbData);
        // This reads one byte past cbData, which is valid only because QueueCopyData keeps a 0
        // behind the data.
        terminated = static_cast<const char*>(cds->lpData)[cds->cbData] == 0;
        from = wp;
        EXPECT_TRUE(InSendMessage());
        // GetMessageA runs sent messages without returning them, so without a quit message the
        // call below would go on waiting.
        PostQuitMessage(0);
        return false;
    });
    Peer sender(runtime_, {"send", id, "copydata", "9", "$$@@GameLaunch(557)$$@@4096$$@@res = 0"});
    // The sender reports success before this thread has fetched any message, so delivery does not
    // wait for the window procedure.
    EXPECT_EQ(sender.Line(), "0");
    MSG m;
    EXPECT_FALSE(GetMessageA(&m, nullptr, 0, 0));  // the handler's WM_QUIT
    EXPECT_EQ(text, "$$@@GameLaunch(557)$$@@4096$$@@res = 0");
    EXPECT_EQ(size, text.size());
    EXPECT_TRUE(terminated);
    EXPECT_EQ(tag, 9u);
    EXPECT_EQ(from, 0u);
}

TEST_F(InboundWindows, CloseFromAnotherProcessArrivesPostedWithTheSendersRealProcessId) {
    HWND w = Make(WS_POPUP, 0, 0, 10, 10, nullptr, "Player");
    const std::string id = OwnEndpoint();
    ASSERT_FALSE(id.empty());
    Peer sender(runtime_, {"send", id, "close", "0", "305419896"});
    ASSERT_EQ(sender.Line(), "0");
    const pid_t senderPid = sender.pid();
    MSG m;
    // Other messages may be queued ahead of WM_CLOSE and are dispatched as usual. WM_CLOSE itself
    // is kept back, so the window still exists and the fields can be compared.
    do {
        ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
        if (m.message != WM_CLOSE) DispatchMessageA(&m);
    } while (m.message != WM_CLOSE);
    EXPECT_EQ(m.hwnd, w);
    EXPECT_EQ(m.wParam, static_cast<WPARAM>(senderPid));
    // Unlike wParam, lParam crosses unchanged.
    EXPECT_EQ(m.lParam, 305419896);
}

using ScriptedProgram = WindowTest;

TEST_F(ScriptedProgram, TheScriptOfTheSettingDrivesAProgramsWindow) {
    const std::string script = runtime_ + "/input.txt";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# keys, then the window's states, then the end\n0 key F8\n0 key alt+x\n5 minimize\n10 restore\n"
               "15 maximize\n20 close\n",
               f);
    // Closing flushes the text, so the peer started next reads the complete script.
    std::fclose(f);
    Peer program(runtime_, {"scripted", script});
    // Keys travel through the queue while window actions run at once, so only the order within
    // each kind is fixed.
    std::vector<std::string> keys, sizes;
    std::string line;
    // An empty line also ends the loop, so a program that stops early cannot keep it running; the
    // check after it tells the two endings apart.
    for (line = program.Line(); !line.empty() && line != "destroyed"; line = program.Line()) {
        (line.rfind("key ", 0) == 0 ? keys : sizes).push_back(line);
    }
    EXPECT_EQ(line, "destroyed");
    // The values are virtual key codes: 119 is VK_F8, and 88 is the code of the X key, which is
    // that of the capital letter.
    EXPECT_EQ(keys, (std::vector<std::string>{"key 119", "key 88"}));
    // The numbers are WM_SIZE types: 0 restored, 1 minimised, 2 maximised. The first 0 precedes
    // the script's minimize; the other three answer minimize, restore and maximize in turn.
    EXPECT_EQ(sizes, (std::vector<std::string>{"size 0", "size 1", "size 0", "size 2"}));
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
