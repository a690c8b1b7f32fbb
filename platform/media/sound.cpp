// sndPlaySoundA over the recording device. The device is read from its setting on every call,
// so a test (or an operator's environment) decides per call whether a device exists.
#include "platform/media/sound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"
#include "platform/win32/path.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace plat {
namespace {

// The recording device keeps at most this many events and this many sample bytes in them; older
// events are dropped first (the newest one always stays).
constexpr size_t kMaxEvents = 1024;
constexpr size_t kMaxKeptSampleBytes = 256u * 1024 * 1024;

struct Device {
    bool present = false;
    std::string file;  // "record:FILE": where event lines go
};

Device ReadDevice() {
    const std::string value = GetSettingOr("VELMORA_SOUND_DEVICE", "none");
    Device d;
    if (value == "record") {
        d.present = true;
    } else if (value.rfind("record:", 0) == 0 && value.size() > 7) {
        d.present = true;
        d.file = value.substr(7);
    }
    return d;
}

std::mutex g_lock;
std::deque<SoundEvent>& Events() {
    static auto* events = new std::deque<SoundEvent>();
    return *events;
}
std::string& Looping() {
    static auto* looping = new std::string();
    return *looping;
}
thread_local std::string t_failure;

const char* KindName(SoundEventKind kind) {
    switch (kind) {
        case SoundEventKind::kLoopStart: return "loop";
        case SoundEventKind::kStop: return "stop";
        case SoundEventKind::kEngineSound: return "engine";
    }
    return "?";
}

// Appends the event's line to the device's file; a file that cannot be written loses the line.
void WriteLine(const Device& d, const SoundEvent& e) {
    if (d.file.empty()) return;
    const std::string& name = e.name;
    char line[512];
    int n = 0;
    if (e.kind == SoundEventKind::kLoopStart) {
        n = std::snprintf(line, sizeof line, "%s %s channels=%u rate=%u bits=%u bytes=%zu\n", KindName(e.kind),
                          name.c_str(), e.format.channels, e.format.samplesPerSecond, e.format.bitsPerSample,
                          e.pcm.size());
    } else {
        n = std::snprintf(line, sizeof line, "%s %s\n", KindName(e.kind), name.c_str());
    }
    if (n <= 0) return;
    size_t length = static_cast<size_t>(n);
    if (length >= sizeof line) {  // a very long name: the line is cut but still ends the event
        length = sizeof line - 1;
        line[length - 1] = '\n';
    }
    const int fd = open(d.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, length);
    (void)ignored;
    close(fd);
}

// Records `e` with the time now; the caller holds g_lock.
void Record(const Device& d, SoundEvent e) {
    e.time = ClockCounter();
    WriteLine(d, e);
    auto& events = Events();
    events.push_back(std::move(e));
    size_t kept = 0;
    for (const SoundEvent& event : events) kept += event.pcm.size();
    while (events.size() > 1 && (events.size() > kMaxEvents || kept > kMaxKeptSampleBytes)) {
        kept -= events.front().pcm.size();
        events.pop_front();
    }
}

// Stops the looping sound; the caller holds g_lock.
void StopLooping(const Device& d) {
    if (Looping().empty()) return;
    SoundEvent e;
    e.kind = SoundEventKind::kStop;
    e.name = Looping();
    Looping().clear();
    Record(d, std::move(e));
}

// Keeps the cause of a refused play for SoundLastFailure.
BOOL Failed(const std::string& cause) {
    t_failure = cause;
    return FALSE;
}

// Reads the whole file at `host` (a regular file of at most 64 MiB) into *bytes.
bool ReadFileBytes(const std::string& host, std::vector<uint8_t>* bytes) {
    const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failed(std::string("the file cannot be opened: ") + std::strerror(errno));
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        close(fd);
        return Failed("the name is not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxWaveFileSize) {
        close(fd);
        return Failed("the file is larger than 64 MiB");
    }
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    // A file that shrank while it was read is taken as it was read.
    bytes->resize(done);
    return true;
}

}  // namespace

bool SoundDevicePresent() { return ReadDevice().present; }

std::vector<SoundEvent> SoundSinkEvents() {
    std::lock_guard<std::mutex> guard(g_lock);
    return std::vector<SoundEvent>(Events().begin(), Events().end());
}

void SoundSinkClear() {
    std::lock_guard<std::mutex> guard(g_lock);
    Events().clear();
}

void SoundDevicePlayEngineSound(const std::string& name) {
    const Device d = ReadDevice();
    if (!d.present) return;
    std::lock_guard<std::mutex> guard(g_lock);
    SoundEvent e;
    e.kind = SoundEventKind::kEngineSound;
    e.name = name;
    Record(d, std::move(e));
}

std::string SoundLoopingFile() {
    std::lock_guard<std::mutex> guard(g_lock);
    return Looping();
}

std::string SoundLastFailure() { return t_failure; }

}  // namespace plat

BOOL sndPlaySoundA(LPCSTR sound, UINT flags) {
    using namespace plat;
    t_failure.clear();
    const Device d = ReadDevice();
    if (!sound) {
        if (flags != SND_ASYNC) return Failed("only the asynchronous stop is offered");
        std::lock_guard<std::mutex> guard(g_lock);
        StopLooping(d);
        return TRUE;
    }
    if (flags != (SND_ASYNC | SND_LOOP)) return Failed("only asynchronous looping playback is offered");
    {
        std::lock_guard<std::mutex> guard(g_lock);
        StopLooping(d);
    }
    if (!d.present) return Failed("the machine has no sound device");
    std::u16string wide;
    std::string host;
    if (!MultiByteToUtf16(GetACP(), sound, wide) || HostPathOf(wide.c_str(), &host) != 0)
        return Failed("the name is not a usable path");
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(host, &bytes)) return FALSE;
    WaveData wave;
    std::string cause;
    if (!ReadWave(bytes.data(), bytes.size(), &wave, &cause)) return Failed(cause);
    SoundEvent e;
    e.kind = SoundEventKind::kLoopStart;
    e.name = host;
    e.format = wave.format;
    e.pcm.assign(bytes.begin() + static_cast<std::ptrdiff_t>(wave.dataOffset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(wave.dataOffset + wave.dataSize));
    e.looping = true;
    std::lock_guard<std::mutex> guard(g_lock);
    StopLooping(d);
    Looping() = host;
    Record(d, std::move(e));
    return TRUE;
}
