// The cabinet's serial path against plain references in the same run:
// - cutting and decoding frames (the reader's scan in 1024-byte reads plus the link's OnFrame) on a
//   clean stream, a garbage stream and a false-start stream, beside a memcpy of the same bytes in
//   the same pieces;
// - the latency from a frame written on a pseudo-terminal's master to the decoded gun position seen
//   through a getter, beside a plain reader thread in poll + read that publishes through an atomic;
// - SendAxes until its bytes are on the pseudo-terminal, beside a write(2) of the same 10 bytes.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/win32/serial_testing.h"
#include "platform/win32/settings.h"
#include "player/cabinet/frame_scanner.h"
#include "player/cabinet/motion.h"
#include "tools/cabsim/wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kStreamSize = 1 << 20;

Bytes Frame(uint16_t gunAX) {
    cabsim::InputState s;
    s.buttonsA = 0x01;  // no coin bit: the decode, not the trace, is measured
    s.gunAX = gunAX;
    cabsim::InputFrame f = cabsim::EncodeInput(s);
    return Bytes(f.begin(), f.end());
}

// 0: clean frames back to back; 1: bytes without a start byte; 2: '@' and 0x0D at the frame's
// distance with wrong checks.
const Bytes& Stream(int kind) {
    static const std::vector<Bytes> all = [] {
        std::vector<Bytes> out(3);
        for (uint16_t i = 0; out[0].size() < kStreamSize; ++i) {
            Bytes f = Frame(i);
            out[0].insert(out[0].end(), f.begin(), f.end());
        }
        out[1].resize(kStreamSize);
        for (size_t i = 0; i < out[1].size(); ++i) {
            out[1][i] = static_cast<unsigned char>((i * 131 + 7) % 251);
            if (out[1][i] == 0x40) out[1][i] = 0x41;
        }
        while (out[2].size() < kStreamSize) {
            Bytes f = Frame(static_cast<uint16_t>(out[2].size()));
            f[25] ^= 0x01;
            out[2].insert(out[2].end(), f.begin(), f.end());
        }
        return out;
    }();
    return all[kind];
}

const char* const kStreamNames[3] = {"clean", "garbage", "false_starts"};

void BM_ScanAndDecode(benchmark::State& state) {
    const Bytes& stream = Stream(static_cast<int>(state.range(0)));
    state.SetLabel(kStreamNames[state.range(0)]);
    CMotion link;
    int64_t frames = 0;
    for (auto _ : state) {
        cabinet::FrameScanner scanner;
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(scanner.ReadRoom(), stream.size() - at);
            std::memcpy(scanner.ReadTarget(), stream.data() + at, n);
            at += n;
            scanner.Scan(static_cast<DWORD>(n), [&](const BYTE* f, int length) {
                link.OnFrame(f, length);
                ++frames;
            });
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanAndDecode)->DenseRange(0, 2);

// The same bytes in the same pieces, only copied.
void BM_Reference_MemcpyPieces(benchmark::State& state) {
    const Bytes& stream = Stream(static_cast<int>(state.range(0)));
    state.SetLabel(kStreamNames[state.range(0)]);
    cabinet::FrameScanner scanner;  // the same 1024-byte buffer, never scanned
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(scanner.ReadRoom(), stream.size() - at);
            std::memcpy(scanner.ReadTarget(), stream.data() + at, n);
            benchmark::ClobberMemory();
            at += n;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_Reference_MemcpyPieces)->DenseRange(0, 2);

// Median and 99th percentile of `samples` (microseconds) as counters.
void ReportLatency(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

double Micros(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count();
}

// Starts `link` on COM1 mapped to `pty`; false (the benchmark skipped) when it does not start.
bool StartLinkOn(benchmark::State& state, plat::testing::Pty& pty, CMotion& link) {
    plat::SetSettingOverride("VELMORA_COM1", pty.path());
    if (link.Start()) return true;
    state.SkipWithError("the link did not start");
    return false;
}

// Writes frames with a changing gun A X to the master and times each until `seen()` gives it.
template <class Seen>
void TimeFrames(benchmark::State& state, plat::testing::Pty& pty, Seen seen) {
    std::vector<double> samples;
    uint16_t x = 1;
    for (auto _ : state) {
        x = static_cast<uint16_t>(x % 60000 + 1);
        const Bytes f = Frame(x);
        const auto start = std::chrono::steady_clock::now();
        pty.Send(f);
        while (seen() != x) {
        }
        samples.push_back(Micros(start));
    }
    ReportLatency(state, samples);
}

void BM_LineToGetterLatency(benchmark::State& state) {
    plat::testing::Pty pty;
    CMotion link;
    if (!StartLinkOn(state, pty, link)) return;
    pty.Receive(3);
    TimeFrames(state, pty, [&] {
        int seen = 0;
        link.GetGunAX(&seen);
        return seen;
    });
    link.Stop();
    plat::ClearSettingOverride("VELMORA_COM1");
}
BENCHMARK(BM_LineToGetterLatency)->Iterations(3000)->UseRealTime();

// A plain reader: a thread blocked in poll + read on the slave, which publishes bytes 7-8 of each
// 26 bytes through an atomic.
void BM_Reference_PollReadLatency(benchmark::State& state) {
    plat::testing::Pty pty;
    std::atomic<int> published{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        unsigned char buffer[64];
        size_t have = 0;
        while (!stop.load()) {
            struct pollfd p = {pty.slave(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(pty.slave(), buffer + have, sizeof buffer - have);
            if (n <= 0) continue;
            have += static_cast<size_t>(n);
            while (have >= 26) {
                published.store(buffer[7] * 256 + buffer[8]);
                std::memmove(buffer, buffer + 26, have - 26);
                have -= 26;
            }
        }
    });
    TimeFrames(state, pty, [&] { return published.load(); });
    stop.store(true);
    reader.join();
}
BENCHMARK(BM_Reference_PollReadLatency)->Iterations(3000)->UseRealTime();

// Reads exactly `n` bytes from the master.
void ReadMaster(int master, size_t n) {
    unsigned char buffer[16];
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(master, buffer, n - got);
        if (r <= 0) return;
        got += static_cast<size_t>(r);
    }
}

void BM_SendAxesToThePty(benchmark::State& state) {
    plat::testing::Pty pty;
    CMotion link;
    if (!StartLinkOn(state, pty, link)) return;
    ReadMaster(pty.master(), 3);
    int i = 0;
    for (auto _ : state) {
        link.SendAxes(i, i + 1, i + 2, i + 3);
        ReadMaster(pty.master(), 10);
        ++i;
    }
    link.Stop();
    plat::ClearSettingOverride("VELMORA_COM1");
}
BENCHMARK(BM_SendAxesToThePty)->UseRealTime();

void BM_Reference_WriteToThePty(benchmark::State& state) {
    plat::testing::Pty pty;
    const unsigned char bytes[10] = {0x40, 0x80, 0x00, 1, 2, 3, 4, 0x0D, 0xC9, 0x00};
    for (auto _ : state) {
        if (write(pty.slave(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
            state.SkipWithError("write failed");
            break;
        }
        ReadMaster(pty.master(), 10);
    }
}
BENCHMARK(BM_Reference_WriteToThePty)->UseRealTime();

}  // namespace
