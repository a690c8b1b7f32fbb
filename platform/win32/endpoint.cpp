#include "platform/win32/endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win32/endpoint_wire.h"
#include "platform/win32/errors.h"
#include "platform/win32/runtime_dir.h"

namespace plat::endpoint {

// ---- The datagram format --------------------------------------------------------------------

namespace {

constexpr BYTE kMagic[4] = {'V', 'W', 'M', '1'};

void PutWord(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

DWORD GetWord(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

std::atomic<uint64_t> g_dropped{0};

}  // namespace

void EncodeHeader(UINT msg, DWORD wParam, DWORD lParam, DWORD dwData, DWORD size, BYTE header[kHeaderSize]) {
    std::memcpy(header, kMagic, 4);
    PutWord(header + 4, msg);
    PutWord(header + 8, wParam);
    PutWord(header + 12, lParam);
    PutWord(header + 16, dwData);
    PutWord(header + 20, size);
}

WireVerdict DecodeDatagram(const void* bytes, size_t length, WireMessage* out) {
    if (bytes == nullptr || length < kHeaderSize) return WireVerdict::Short;
    const BYTE* p = static_cast<const BYTE*>(bytes);
    if (std::memcmp(p, kMagic, 4) != 0) return WireVerdict::BadMagic;
    const UINT msg = GetWord(p + 4);
    if (msg != kCopyDataMessage && msg != kCloseMessage) return WireVerdict::NotAllowed;
    // The length is what arrived; cbData only has to agree with it.
    const size_t size = length - kHeaderSize;
    if (GetWord(p + 20) != size || size > kMaxData || (msg == kCloseMessage && size != 0)) {
        return WireVerdict::BadLength;
    }
    out->msg = msg;
    out->wParam = GetWord(p + 8);
    out->lParam = GetWord(p + 12);
    out->dwData = GetWord(p + 16);
    out->data = p + kHeaderSize;
    out->size = size;
    return WireVerdict::Accepted;
}

uint64_t DroppedDatagrams() { return g_dropped.load(); }

// ---- Endpoints of this process ----------------------------------------------------------------

namespace {

// Socket buffers: room for several of the largest datagrams, so a 64 KB trace line always fits.
constexpr int kSocketBuffer = 512 * 1024;
// Connected sending sockets kept for reuse, one per receiver, so a receiver that stops reading
// fills only its own socket's buffer.
constexpr size_t kMaxSenders = 32;
// Text kept in an info file: class and title of at most this many bytes each.
constexpr size_t kMaxInfoText = 64 * 1024;

struct Endpoint {
    std::string id;
    std::string windowsDir;  // <runtime dir>/windows
    int fd = -1;
};

struct Sender {
    std::string path;
    int fd = -1;
};

// What identifies one version of an info file. The inode alone would not do: a rewrite may get
// the inode number that an earlier version freed.
struct InfoVersion {
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const InfoVersion& o) const {
        return inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

// A remote entry as last read, kept while its info file stays the same version.
struct KnownEntry {
    InfoVersion version;
    std::string className;
    std::string title;
};

// What identifies one version of the endpoint directory: any entry made, removed or renamed
// into or out of it moves its modification time.
struct DirVersion {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    bool operator==(const DirVersion& o) const {
        return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

// A listing is reused only for a directory last modified this long before the listing began:
// a change in the same clock tick could leave the time as it was (the file systems that hold
// sockets stamp to the nanosecond, from a clock that moves a tick at a time). Whatever else
// happens, the directory is listed again after kRelistAfter, which bounds how late a change
// could be seen where the times say less.
constexpr long kSettledForNs = 100'000'000;
constexpr std::chrono::milliseconds kRelistAfter{1000};

struct State {
    std::mutex lock;
    std::map<HWND, Endpoint> endpoints;
    std::vector<int> closing;  // sockets of withdrawn endpoints, closed by the receiver
    int wakeFd = -1;
    bool receiverRunning = false;
    uint64_t serial = 0;

    std::mutex sendLock;
    std::list<Sender> senders;  // most recently used first

    std::mutex findLock;
    std::string knownDir;
    std::map<std::string, KnownEntry> known;
    // `known` stands for the whole directory while it keeps `listedVersion` (set only by a
    // complete listing of a directory settled before it began).
    bool listed = false;
    DirVersion listedVersion;
    std::chrono::steady_clock::time_point listedAt;

    std::atomic<DeliverFn> deliver{nullptr};
};

State& TheState() {
    static State* state = new State;  // never destroyed: the receiver thread outlives main
    return *state;
}

std::string WindowsDir() {
    const std::optional<std::string> dir = RuntimeDirectory();
    return dir ? *dir + "/windows" : std::string();
}

bool ValidId(const std::string& id) {
    if (id.empty() || id.size() > 40) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Info file: "VWI1 <class bytes> <title bytes>\n" then the class and the title.
std::string InfoText(const char* className, const char* title) {
    std::string c = className ? className : "";
    std::string t = title ? title : "";
    if (c.size() > kMaxInfoText) c.resize(kMaxInfoText);
    if (t.size() > kMaxInfoText) t.resize(kMaxInfoText);
    return "VWI1 " + std::to_string(c.size()) + " " + std::to_string(t.size()) + "\n" + c + t;
}

bool ParseInfo(const std::string& text, std::string* className, std::string* title) {
    const size_t eol = text.find('\n');
    if (eol == std::string::npos || text.compare(0, 5, "VWI1 ") != 0) return false;
    unsigned long long cl = 0, tl = 0;
    char tail = 0;
    if (std::sscanf(text.substr(5, eol - 5).c_str(), "%llu %llu%c", &cl, &tl, &tail) != 2) return false;
    if (cl > kMaxInfoText || tl > kMaxInfoText || text.size() - eol - 1 != cl + tl) return false;
    *className = text.substr(eol + 1, cl);
    *title = text.substr(eol + 1 + cl, tl);
    return true;
}

// Replaces the info file in one step: a reader sees the old text or the new, never a mix.
void WriteInfo(const Endpoint& e, const char* className, const char* title) {
    const std::string path = e.windowsDir + "/" + e.id + ".info";
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string text = InfoText(className, title);
    const bool ok = WriteAll(fd, text.data(), text.size());
    close(fd);
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

bool ReadInfo(const std::string& path, std::string* className, std::string* title) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > 2 * kMaxInfoText + 64) break;
    }
    close(fd);
    return ParseInfo(text, className, title);
}

void RemoveEntry(const std::string& windowsDir, const std::string& id) {
    unlink((windowsDir + "/" + id + ".info").c_str());
    unlink((windowsDir + "/" + id).c_str());
}

void Drop() { g_dropped.fetch_add(1); }

// Reads one datagram from `fd` and hands it on. False when nothing more is waiting.
bool ReceiveOne(int fd, HWND target, std::vector<BYTE>& buffer) {
    iovec iov{buffer.data(), buffer.size() - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return errno == EINTR;
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Descriptors passed along are never wanted: close them.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                close(passed);
            }
        }
    }
    WireMessage message;
    if (cred == nullptr || cred->uid != geteuid() || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        DecodeDatagram(buffer.data(), static_cast<size_t>(n), &message) != WireVerdict::Accepted) {
        Drop();
        return true;
    }
    const DeliverFn deliver = TheState().deliver.load();
    if (deliver == nullptr) {
        Drop();
        return true;
    }
    {
        // A window withdrawn since the poll began gets nothing more.
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.endpoints.find(target);
        if (it == s.endpoints.end() || it->second.fd != fd) {
            Drop();
            return true;
        }
    }
    if (message.msg == kCopyDataMessage) {
        buffer[static_cast<size_t>(n)] = 0;  // the terminator kept behind the data
        deliver(target, message.msg, message.wParam, static_cast<LPARAM>(static_cast<LONG>(message.lParam)),
                message.dwData, message.data, message.size);
    } else {
        // The sender's own pid from the kernel, whatever it wrote.
        deliver(target, message.msg, static_cast<WPARAM>(static_cast<DWORD>(cred->pid)),
                static_cast<LPARAM>(static_cast<LONG>(message.lParam)), message.dwData, nullptr, 0);
    }
    return true;
}

void ReceiverLoop() {
    State& s = TheState();
    std::vector<BYTE> buffer(kHeaderSize + kMaxData + 2);
    std::vector<pollfd> fds;
    std::vector<HWND> owners;
    for (;;) {
        fds.clear();
        owners.clear();
        {
            std::lock_guard<std::mutex> guard(s.lock);
            for (int fd : s.closing) close(fd);
            s.closing.clear();
            fds.push_back({s.wakeFd, POLLIN, 0});
            owners.push_back(nullptr);
            for (const auto& [hwnd, e] : s.endpoints) {
                fds.push_back({e.fd, POLLIN, 0});
                owners.push_back(hwnd);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) {
            uint64_t count;
            [[maybe_unused]] ssize_t r = read(s.wakeFd, &count, sizeof count);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            // A bounded batch per socket, so one busy sender cannot starve the others.
            for (int k = 0; k < 64 && ReceiveOne(fds[i].fd, owners[i], buffer); ++k) {
            }
        }
    }
}

void Wake(State& s) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(s.wakeFd, &one, sizeof one);
}

// Starts the receiving thread once. Called with s.lock held.
bool EnsureReceiver(State& s) {
    if (s.receiverRunning) return true;
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) return false;
    try {
        std::thread(ReceiverLoop).detach();
    } catch (...) {
        close(s.wakeFd);
        s.wakeFd = -1;
        return false;
    }
    s.receiverRunning = true;
    return true;
}

int Connect(const std::string& path, int* error) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) {
        *error = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = errno;
        close(fd);
        return -1;
    }
    return fd;
}

bool Matches(const char* wanted, const std::string& have) {
    if (wanted == nullptr) return true;
    const size_t n = std::strlen(wanted);
    if (n != have.size()) return false;
    for (size_t i = 0; i < n; ++i) {
        auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (fold(static_cast<unsigned char>(wanted[i])) != fold(static_cast<unsigned char>(have[i]))) return false;
    }
    return true;
}

}  // namespace

bool Publish(HWND hwnd, const char* className, const char* title) {
    const std::string windowsDir = WindowsDir();
    if (windowsDir.empty()) return false;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    if (auto it = s.endpoints.find(hwnd); it != s.endpoints.end()) {
        WriteInfo(it->second, className, title);
        return true;
    }
    if (mkdir(windowsDir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (!EnsureReceiver(s)) return false;
    Endpoint e;
    e.id = std::to_string(getpid()) + "-" + std::to_string(++s.serial);
    e.windowsDir = windowsDir;
    const std::string path = windowsDir + "/" + e.id;
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return false;
    e.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (e.fd < 0) return false;
    const int on = 1;
    const int size = kSocketBuffer;
    setsockopt(e.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    setsockopt(e.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A name left by an ended process whose pid we now have is ours to replace.
    unlink(path.c_str());
    if (bind(e.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(e.fd);
        return false;
    }
    WriteInfo(e, className, title);
    s.endpoints.emplace(hwnd, e);
    Wake(s);
    return true;
}

void UpdateTitle(HWND hwnd, const char* className, const char* title) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.endpoints.find(hwnd);
    if (it != s.endpoints.end()) WriteInfo(it->second, className, title);
}

void Withdraw(HWND hwnd) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.endpoints.find(hwnd);
    if (it == s.endpoints.end()) return;
    RemoveEntry(it->second.windowsDir, it->second.id);
    // The receiver may be polling the socket: it closes it before its next poll.
    s.closing.push_back(it->second.fd);
    s.endpoints.erase(it);
    Wake(s);
}

namespace {

DirVersion VersionOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_mtim}; }

bool SettledBefore(const timespec& t, const timespec& start) {
    const long long ns = 1'000'000'000;
    return static_cast<long long>(t.tv_sec) * ns + t.tv_nsec <
           static_cast<long long>(start.tv_sec) * ns + start.tv_nsec - kSettledForNs;
}

// Lists the directory into s.known (entries of this process left out; newly met ones probed,
// and cleared away when their process has ended). Called with s.findLock held.
void ListDirectory(State& s, const std::string& windowsDir) {
    s.listed = false;
    // The coarse wall clock is the one the kernel stamps files with.
    timespec start{};
    clock_gettime(CLOCK_REALTIME_COARSE, &start);
    const auto listedAt = std::chrono::steady_clock::now();
    DIR* dir = opendir(windowsDir.c_str());
    if (dir == nullptr) {
        s.known.clear();
        return;
    }
    struct stat dirStat {};
    const bool versioned = fstat(dirfd(dir), &dirStat) == 0;
    // An entry left out for a reason that may pass without the directory changing (an info
    // file not readable yet, a probe that neither answered nor refused) makes the listing one
    // not to reuse.
    bool complete = versioned;
    const std::string ownPrefix = std::to_string(getpid()) + "-";
    std::map<std::string, KnownEntry> seen;
    while (dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".info") != 0) continue;
        const std::string id = name.substr(0, name.size() - 5);
        if (!ValidId(id) || id.compare(0, ownPrefix.size(), ownPrefix) == 0) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            complete = false;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        const InfoVersion version{st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        auto known = s.known.find(id);
        if (known != s.known.end() && known->second.version == version) {
            seen.emplace(id, std::move(known->second));
            continue;
        }
        KnownEntry entry;
        entry.version = version;
        if (!ReadInfo(windowsDir + "/" + name, &entry.className, &entry.title)) {
            complete = false;
            continue;
        }
        // A newly met entry is probed once: a socket that refuses belongs to a process that has
        // ended (the only sure sign; pids say nothing across pid namespaces), and is cleared away.
        int error = 0;
        const int probe = Connect(windowsDir + "/" + id, &error);
        if (probe < 0) {
            if (error == ECONNREFUSED) {
                RemoveEntry(windowsDir, id);  // changes the directory: the next search lists it
            } else {
                complete = false;
            }
            continue;
        }
        close(probe);
        seen.emplace(id, std::move(entry));
    }
    closedir(dir);
    s.known = std::move(seen);
    const DirVersion version = VersionOf(dirStat);
    if (complete && SettledBefore(version.modified, start)) {
        s.listed = true;
        s.listedVersion = version;
        s.listedAt = listedAt;
    }
}

}  // namespace

std::vector<Remote> FindOthers(const char* className, const char* title) {
    std::vector<Remote> found;
    const std::string windowsDir = WindowsDir();
    if (windowsDir.empty()) return found;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.findLock);
    if (s.knownDir != windowsDir) {
        s.known.clear();
        s.knownDir = windowsDir;
        s.listed = false;
    }
    // A directory unchanged since a trusted listing holds the entries listed then: one stat
    // instead of a listing (a search that finds nobody is the common case, once per trace line).
    struct stat dirStat {};
    if (stat(windowsDir.c_str(), &dirStat) != 0) {
        s.known.clear();
        s.listed = false;
        return found;
    }
    if (!s.listed || !(VersionOf(dirStat) == s.listedVersion) ||
        std::chrono::steady_clock::now() - s.listedAt >= kRelistAfter) {
        ListDirectory(s, windowsDir);
    }
    for (const auto& [id, entry] : s.known) {
        if (!Matches(className, entry.className) || !Matches(title, entry.title)) continue;
        found.push_back({id, entry.className, entry.title});
    }
    // Only matches are probed: an entry whose socket refuses is gone.
    std::vector<Remote> live;
    for (Remote& r : found) {
        if (IsAlive(r.id)) {
            live.push_back(std::move(r));
        } else {
            // Not necessarily cleared away: the next search lists the directory again.
            s.known.erase(r.id);
            s.listed = false;
        }
    }
    return live;
}

bool IsAlive(const std::string& id) {
    if (!ValidId(id)) return false;
    const std::string windowsDir = WindowsDir();
    if (windowsDir.empty()) return false;
    int error = 0;
    const int fd = Connect(windowsDir + "/" + id, &error);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (error == ECONNREFUSED) RemoveEntry(windowsDir, id);
    return false;
}

DWORD Send(const std::string& id, UINT msg, WPARAM wParam, LPARAM lParam, ULONG_PTR dwData, const void* data,
           DWORD size) {
    if (msg != kCopyDataMessage && msg != kCloseMessage) return ERROR_NOT_SUPPORTED;
    if (msg == kCloseMessage) size = 0;
    if (size > kMaxData || (size > 0 && data == nullptr)) return ERROR_INVALID_PARAMETER;
    if (!ValidId(id)) return ERROR_INVALID_WINDOW_HANDLE;
    const std::string windowsDir = WindowsDir();
    if (windowsDir.empty()) return ERROR_INVALID_WINDOW_HANDLE;
    const std::string path = windowsDir + "/" + id;

    BYTE header[kHeaderSize];
    EncodeHeader(msg, static_cast<DWORD>(wParam), static_cast<DWORD>(lParam), static_cast<DWORD>(dwData), size,
                 header);
    iovec iov[2] = {{header, kHeaderSize}, {const_cast<void*>(data), size}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = size > 0 ? 2 : 1;

    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.sendLock);
    // A kept socket whose receiver has gone is replaced by a fresh one once: only a fresh
    // connection tells that the endpoint itself is gone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto it = std::find_if(s.senders.begin(), s.senders.end(), [&](const Sender& x) { return x.path == path; });
        const bool fresh = it == s.senders.end();
        if (fresh) {
            int error = 0;
            const int fd = Connect(path, &error);
            if (fd < 0) {
                if (error == ECONNREFUSED) RemoveEntry(windowsDir, id);
                return ERROR_INVALID_WINDOW_HANDLE;
            }
            const int buf = kSocketBuffer;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
            s.senders.push_front({path, fd});
            if (s.senders.size() > kMaxSenders) {
                close(s.senders.back().fd);
                s.senders.pop_back();
            }
        } else if (it != s.senders.begin()) {
            s.senders.splice(s.senders.begin(), s.senders, it);
        }
        Sender& sender = s.senders.front();
        ssize_t sent;
        do {
            sent = sendmsg(sender.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) return 0;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM) return ERROR_TIMEOUT;
        close(sender.fd);
        s.senders.pop_front();
        if (fresh) {
            if (error == ECONNREFUSED || error == ECONNRESET || error == ENOTCONN) RemoveEntry(windowsDir, id);
            return ERROR_INVALID_WINDOW_HANDLE;
        }
    }
    return ERROR_INVALID_WINDOW_HANDLE;
}

void SetDelivery(DeliverFn fn) { TheState().deliver.store(fn); }

DeliverFn CurrentDelivery() { return TheState().deliver.load(); }

}  // namespace plat::endpoint
