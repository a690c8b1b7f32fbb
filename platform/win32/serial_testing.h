// Test support for serial ports: a pseudo-terminal made by the test. The test holds the master
// (the far end of the line) and keeps one slave descriptor of its own open, so the master never
// sees a hang-up while the port under test is closed and bytes written just before a close still
// arrive. `path()` is the slave's device, to hand to VELMORA_COMn or to open directly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plat::testing {

class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) return;
        path_ = name;
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        struct termios t;
        if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
        }
    }
    ~Pty() {
        CloseSlave();
        CloseMaster();
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    void CloseSlave() {
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }

    // Writes all of `bytes` to the master.
    bool Send(const void* bytes, size_t size) {
        const char* p = static_cast<const char*>(bytes);
        while (size > 0) {
            const ssize_t n = write(master_, p, size);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool Send(const std::vector<unsigned char>& bytes) { return Send(bytes.data(), bytes.size()); }

    // Reads from the master until `size` bytes are in or nothing arrives for `quietMs`
    // (a bound on a silent line, not a pause: data ends it at once).
    std::vector<unsigned char> Receive(size_t size, int quietMs = 2000) {
        std::vector<unsigned char> out;
        while (out.size() < size) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0 || !(p.revents & POLLIN)) break;
            unsigned char buffer[4096];
            const ssize_t n = read(master_, buffer, std::min(sizeof buffer, size - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    // Whatever the master can read right now or within `quietMs`.
    std::vector<unsigned char> Drain(int quietMs) { return Receive(1 << 20, quietMs); }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace plat::testing
