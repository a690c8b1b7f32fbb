// A message to a window of another process: one endpoint send against sendto(2) of the same
// bytes on a Unix datagram socket, each with a thread reading the receiving side. Each iteration
// sends one message and waits until the reading thread has it, so neither side measures a full
// queue's quick refusal.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/win32/endpoint.h"
#include "platform/win32/endpoint_wire.h"
#include "platform/win32/settings.h"

namespace {

// Both benchmarks send this text with its terminating NUL: 39 characters, so 40 bytes. The
// reference copies it into the 64 bytes after its header, so a longer text must stay below 64
// characters or that array has to grow.
const std::string kLine = "$$@@GameLaunch(557)$$@@4096$$@@res = 0";

// Declared first in each benchmark, so it is destroyed last and the directory outlives what was
// put in it.
struct RuntimeDir {
    RuntimeDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora_ep_bench_XXXXXX").string();
        // mkdtemp replaces the X's in place, so tmpl holds the real directory name only after this
        // call.
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir);
    }
    ~RuntimeDir() {
        plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

// Shared by both benchmarks and not reset between them, so each one counts on from the value it
// finds.
std::atomic<int64_t> g_delivered{0};

void Count(HWND, UINT, WPARAM, LPARAM, ULONG_PTR, const void*, size_t) { g_delivered.fetch_add(1); }

// Waits (spinning: the wait is part of what is measured) until `count` messages have arrived.
void AwaitDelivered(int64_t count) {
    // There is no timeout: a message that is accepted but never counted would keep this loop
    // spinning, so callers abort on a failed send before they get here.
    while (g_delivered.load() < count) {
    }
}

void BM_EndpointSend(benchmark::State& state) {
    RuntimeDir runtime;
    HWND const window = reinterpret_cast<HWND>(0x42);
    plat::endpoint::SetDelivery(Count);
    if (!plat::endpoint::Publish(window, "Viewer", "DT ")) std::abort();
    std::string id;
    // The directory is new, so its entries come from the Publish above; the id is the entry name
    // without a dot.
    for (const auto& e : std::filesystem::directory_iterator(runtime.dir + "/windows")) {
        const std::string name = e.path().filename().string();
        if (name.find('.') == std::string::npos) id = name;
    }
    int64_t expected = g_delivered.load();
    for (auto _ : state) {
        if (plat::endpoint::Send(id, plat::endpoint::kCopyDataMessage, 0, 0, 0, kLine.c_str(),
                                 static_cast<DWORD>(kLine.size() + 1)) != 0) {
            std::abort();
        }
        AwaitDelivered(++expected);
    }
    plat::endpoint::Withdraw(window);
}
// Wall-clock time decides the iteration count, because part of each round trip runs on the
// receiving thread.
BENCHMARK(BM_EndpointSend)->UseRealTime();

void BM_Reference_SendTo(benchmark::State& state) {
    RuntimeDir runtime;
    const std::string path = runtime.dir + "/reference";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[plat::endpoint::kHeaderSize + 4096];
        while (!stop.load()) {
            if (recv(receiver, buffer, sizeof buffer, 0) < 0) break;
            g_delivered.fetch_add(1);
        }
    });
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    BYTE datagram[plat::endpoint::kHeaderSize + 64];
    // The reference carries the same header and text, so both sides move a payload of equal
    // content.
    plat::endpoint::EncodeHeader(plat::endpoint::kCopyDataMessage, 0, 0, 0, static_cast<DWORD>(kLine.size() + 1),
                                 datagram);
    std::memcpy(datagram + plat::endpoint::kHeaderSize, kLine.c_str(), kLine.size() + 1);
    const size_t size = plat::endpoint::kHeaderSize + kLine.size() + 1;
    int64_t expected = g_delivered.load();
    for (auto _ : state) {
        if (sendto(sender, datagram, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
            std::abort();
        }
        AwaitDelivered(++expected);
    }
    // The flag goes first, so the reader sees it as soon as recv returns. The shutdown and the
    // extra datagram both serve to wake a blocked recv; the send's result is ignored because it
    // may fail once the receiver is shut down. A wake-up can add one to g_delivered.
    stop = true;
    shutdown(receiver, SHUT_RDWR);
    sendto(sender, datagram, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    reader.join();
    close(sender);
    close(receiver);
}
BENCHMARK(BM_Reference_SendTo)->UseRealTime();

}  // namespace
