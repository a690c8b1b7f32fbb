/*
 * Turns a mutex name into a file whose byte locks tell other processes that the name is in use.
 * CreateMutexA widens its name and hands over to CreateMutexW, which goes through the in-process
 * name table. The callback it passes runs JoinOthers on a new named object, and a flag captured by
 * reference carries the answer back out. The object's descriptor then keeps the shared lock until
 * the destructor closes it.
 */
#include "platform/win32/mutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/win32/handle.h"
#include "platform/win32/named_object.h"
#include "platform/win32/runtime_dir.h"

namespace plat {
namespace {

// Byte 0 of the mutex file carries the holders' shared locks, byte 1 the creators' guard.
constexpr off_t kHolderByte = 0;
constexpr off_t kGuardByte = 1;

bool Lock(int fd, int command, short type, off_t at) {
    // The braces also zero l_pid, which the open-file-description commands require.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    int rc;
    do {
        rc = fcntl(fd, command, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// True when an open description other than `fd`'s holds a lock on the holder byte.
bool HeldElsewhere(int fd) {
    struct flock fl {};
    // Asks about a write lock because shared locks conflict only with that; a read-lock probe
    // would not notice other holders.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHolderByte;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

std::u16string_view WithoutSessionPrefix(std::u16string_view name) {
    for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")}) {
        // Returns at the first match, so one prefix at most is removed: "Global\Local\x" becomes
        // "Local\x".
        if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
    }
    return name;
}

// Two independent 64-bit FNV-1a digests of the bytes, for names too long for a file name.
std::string Digest(const std::string& bytes) {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (unsigned char c : bytes) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ c ^ 0x5a) * 0x100000001b3ull;
        b ^= b >> 29;
    }
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return out;
}

class MutexObject : public KernelObject {
public:
    static constexpr ObjectType kType = ObjectType::Mutex;
    explicit MutexObject(bool initialOwner) : KernelObject(kType), initialOwner_(initialOwner) {}
    ~MutexObject() override {
        if (fd_ >= 0) close(fd_);  // drops this process's hold
    }

    // Holds the mutex `name` across processes; true when another process held it already.
    bool JoinOthers(std::u16string_view name) {
        const std::optional<std::string> dir = RuntimeDirectory();
        if (!dir) return false;
        const std::string path = *dir + "/" + MutexFileName(name);
        // The lock belongs to the open description, so a descriptor surviving an exec would keep
        // the mutex alive; O_CLOEXEC prevents that.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return false;
        if (!Lock(fd_, F_OFD_SETLKW, F_WRLCK, kGuardByte)) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        // Probe and own lock both happen under the guard. Otherwise two creators could each probe
        // before either had locked, and both would find nobody.
        const bool held = HeldElsewhere(fd_);
        const bool joined = Lock(fd_, F_OFD_SETLK, F_RDLCK, kHolderByte);
        // The descriptor stays open for the object's life, so without this unlock the next creator
        // would wait on the guard until then.
        Lock(fd_, F_OFD_SETLK, F_UNLCK, kGuardByte);
        if (!joined) {
            close(fd_);
            fd_ = -1;
        }
        return held;
    }

private:
    [[maybe_unused]] const bool initialOwner_;
    int fd_ = -1;
};

}  // namespace

std::string MutexFileName(std::u16string_view name) {
    const std::string utf8 = ToUtf8(WithoutSessionPrefix(name));
    std::string out = "mutex-";
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    // The 120 includes "mutex-". A literal '#' is escaped as %23, so a digest name cannot equal an
    // escaped one.
    return out.size() > 120 ? "mutex-#" + Digest(utf8) : out;
}

}  // namespace plat

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    bool heldElsewhere = false;
    HANDLE handle = plat::CreateNamedObject<plat::MutexObject>(name, [&] {
        plat::ObjectRef<plat::MutexObject> mutex = plat::MakeObject<plat::MutexObject>(initialOwner != FALSE);
        if (name != nullptr && *name != 0) heldElsewhere = mutex->JoinOthers(name);
        return mutex;
    });
    // Comes after CreateNamedObject, which sets ERROR_SUCCESS for an object new to this process
    // and would overwrite an earlier value.
    if (handle != nullptr && heldElsewhere) SetLastError(ERROR_ALREADY_EXISTS);
    return handle;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    return plat::WithWideName(name, [&](LPCWSTR wide) { return CreateMutexW(attributes, initialOwner, wide); });
}
