// cabsim, the cabinet simulator: plays a scenario of input state frames to the player over a
// serial line (a pseudo-terminal it makes, or a real port) and logs and checks every command the
// player sends. Exit status: 0 when no rule broke, 1 when a rule broke or the line failed, 2 on
// bad usage or a bad scenario.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/cabsim/scenario.h"
#include "tools/cabsim/wire.h"

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;

const char kHelp[] =
    "usage: cabsim [options]\n"
    "Simulates the cabinet's controller board on a serial line: sends input state frames from a\n"
    "scenario and logs and checks the commands the player sends.\n"
    "\n"
    "  --scenario FILE        what to send (default: idle frames until the run ends)\n"
    "  --device PATH          use a real serial port at 19200 8N1 (default: make a pseudo-terminal\n"
    "                         and print its path as the first line of output)\n"
    "  --link PATH            with a pseudo-terminal: also make a symbolic link to it at PATH\n"
    "  --interval MS          frame spacing, overriding the scenario's (1 to 1000)\n"
    "  --start-now            stream at once instead of after the player's first enable\n"
    "  --duration MS          end the run after MS milliseconds\n"
    "  --exit-on-disable      end the run once the player has sent the disable command\n"
    "  --keepalive-tolerance MS  allowed deviation of keep-alive intervals from 15000 (default 1000)\n"
    "  --log FILE             write the log there instead of standard output\n"
    "  --help                 this text\n"
    "\n"
    "Exit status: 0 no rule broken, 1 a rule broken or the line failed, 2 bad usage or scenario.\n";

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. The main loop tests it on each pass, so SIGINT and SIGTERM still lead to the summary
// and the removal of the link.
volatile sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

// Uses the monotonic clock, so setting the wall clock during a run cannot distort frame times or
// keep-alive gaps. The result is whole milliseconds, rounded down: 12 s and 345678901 ns give
// 12345. Only differences between two results mean anything.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Accepts a decimal number only when the whole text is used up, so "250ms" fails at the 'm' and an
// empty text fails because strtoll does not move. On failure *out keeps its old value.
bool ParseMs(const char* text, int64_t lo, int64_t hi, int64_t* out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// An empty string means the option was not given. An interval of 0 also means not given, and a
// duration of 0 sets no time limit.
struct Options {
    std::string scenario, device, link, log;
    int64_t interval = 0, duration = 0, tolerance = 1000;
    bool startNow = false, exitOnDisable = false;
};

int Usage(const std::string& message) {
    std::fprintf(stderr, "cabsim: %s\n(cabsim --help lists the options)\n", message.c_str());
    return kUsage;
}

// The line to the player: the master of a pseudo-terminal with one slave descriptor kept open
// (so the master never reads a hang-up while the player has the port closed), or a real port.
struct Line {
    int fd = -1;
    int slave = -1;
    std::string path;
    // Can be called twice: after a scripted hang-up main calls it again at the end, and the -1
    // values make that second call do nothing. The main loop also reads fd == -1 as "hung up".
    void Close() {
        if (slave >= 0) close(slave);
        if (fd >= 0) close(fd);
        fd = slave = -1;
    }
};

void MakeRaw(int fd, bool setSpeed) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    // Raw mode turns off echo, line editing and the translation of carriage returns, newlines and
    // control characters. Without it binary frames would be altered, and a pseudo-terminal would
    // echo our own frames back as if the player had sent them.
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works; CREAD
    // enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    // With both values at 0 a read returns at once with whatever has arrived, even nothing.
    // Waiting is left to poll in the main loop.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (setSpeed) {
        cfsetispeed(&t, B19200);
        cfsetospeed(&t, B19200);
    }
    tcsetattr(fd, TCSANOW, &t);
}

// On failure this can return with descriptors already open and stored in *line, so the caller must
// call Close whatever the result.
bool OpenLine(const Options& o, Line* line, std::string* error) {
    if (!o.device.empty()) {
        // O_NOCTTY keeps the port from becoming this process's controlling terminal. O_NONBLOCK
        // means neither a read nor a write can stall the loop; WriteAll waits for room with poll
        // instead.
        line->fd = open(o.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line->fd < 0) {
            *error = o.device + ": " + std::strerror(errno);
            return false;
        }
        if (!isatty(line->fd)) {
            *error = o.device + ": not a serial device";
            return false;
        }
        MakeRaw(line->fd, true);
        line->path = o.device;
        return true;
    }
    line->fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (line->fd < 0 || grantpt(line->fd) != 0 || unlockpt(line->fd) != 0 || ptsname_r(line->fd, name, sizeof name) != 0) {
        *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    line->path = name;
    line->slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line->slave < 0) {
        *error = line->path + ": " + std::strerror(errno);
        return false;
    }
    MakeRaw(line->slave, false);
    MakeRaw(line->fd, false);
    if (!o.link.empty()) {
        // symlink fails when the name already exists, so a link left by an earlier run has to go
        // first.
        unlink(o.link.c_str());
        if (symlink(name, o.link.c_str()) != 0) {
            *error = o.link + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Logs and checks what the player sends.
class Monitor {
public:
    Monitor(FILE* log, int64_t start, int64_t tolerance) : log_(log), start_(start), tolerance_(tolerance) {}

    // Handles one parsed command: logs it, tests it against the commands before it, then updates
    // the fields that the next call compares with. The rule checks must therefore come before the
    // update at the end.
    void Take(const cabsim::ParsedCommand& c, int64_t now) {
        using cabsim::CommandKind;
        const double t = (now - start_) / 1000.0;
        switch (c.kind) {
            case CommandKind::kEnable: {
                ++enables_;
                std::fprintf(log_, "[%10.3f] enable\n", t);
                // The first enable of a link has no predecessor to measure from, which the -1 in
                // lastEnable_ stands for. From the second on, the gap is checked with both limits
                // allowed: at the default tolerance 14000 and 16000 ms pass, 13999 and 16001 do
                // not.
                if (lastEnable_ >= 0) {
                    const int64_t gap = now - lastEnable_;
                    intervals_.push_back(gap);
                    if (gap < 15000 - tolerance_ || gap > 15000 + tolerance_) {
                        Rule(t, "keep-alive after " + std::to_string(gap) + " ms, not 15000");
                    }
                }
                lastEnable_ = now;
                break;
            }
            case CommandKind::kDisable:
                ++disables_;
                std::fprintf(log_, "[%10.3f] disable\n", t);
                // Only the latest command counts: an output command followed by an enable and then
                // a disable breaks this rule. A disable as the very first command breaks it too,
                // because lastWasOutput_ starts false.
                if (!lastWasOutput_) {
                    Rule(t, "disable without an output command just before it");
                } else if (lastBits_ & cabsim::kBit3D) {
                    Rule(t, "the output command before disable leaves 3D mode on");
                }
                lastEnable_ = -1;  // a later enable starts a new link
                sawDisable_ = true;
                break;
            case CommandKind::kAxis:
            case CommandKind::kOutputOrAxis: {
                const bool output = c.kind == CommandKind::kOutputOrAxis;
                ++(output ? outputs_ : axes_);
                // The axes are logged in both readings, so a byte of 0xFF appears as 255 and as
                // -1.
                std::fprintf(log_, "[%10.3f] %s bits=0x%02X (%s) axes=%u,%u,%u,%u (signed %d,%d,%d,%d)\n", t,
                             output ? "output-or-axis" : "axis", c.bits, cabsim::DescribeBits(c.bits).c_str(),
                             c.axes[0], c.axes[1], c.axes[2], c.axes[3], static_cast<int8_t>(c.axes[0]),
                             static_cast<int8_t>(c.axes[1]), static_cast<int8_t>(c.axes[2]),
                             static_cast<int8_t>(c.axes[3]));
                if (c.padNonZero) Rule(t, "the byte after the check is not 00");
                break;
            }
            case CommandKind::kSkipped:
                ++skipped_;
                std::fprintf(log_, "[%10.3f] skip 0x%02X (%s)\n", t, c.skippedByte, c.reason.c_str());
                // Reported once for a run of skipped bytes: five in a row give five skip lines and
                // raise skipped_ by five, but count as one broken rule. Any other command ends the
                // run.
                if (!inSkip_) Rule(t, "resynchronised: a broken or interleaved command");
                break;
        }
        inSkip_ = c.kind == CommandKind::kSkipped;
        // Skipped bytes leave the memory of the last real command alone, so noise between an
        // output command and a disable costs the one resynchronise rule and not the disable rule
        // as well.
        if (c.kind != CommandKind::kSkipped) {
            lastWasOutput_ = c.kind == CommandKind::kOutputOrAxis;
            lastBits_ = c.bits;
        }
        // Flushed after each command, so the log can be followed live and keeps its lines if the
        // process is killed. This also covers lines written by Rule, which does not flush.
        std::fflush(log_);
    }

    void Note(int64_t now, const std::string& text) {
        std::fprintf(log_, "[%10.3f] %s\n", (now - start_) / 1000.0, text.c_str());
        std::fflush(log_);
    }
    // Takes seconds since the start, as computed in Take, while Note takes a raw NowMs value and
    // converts it. The count kept here decides the exit status.
    void Rule(double t, const std::string& text) {
        ++rules_;
        std::fprintf(log_, "[%10.3f] RULE BROKEN: %s\n", t, text.c_str());
    }

    void Summary(const cabsim::Scenario& s, int64_t frames, bool lineFailed) {
        std::fprintf(log_, "summary: enable %d, disable %d, axis %d, output-or-axis %d, skipped bytes %d\n", enables_,
                     disables_, axes_, outputs_, skipped_);
        std::fprintf(log_, "summary: keep-alive intervals (ms):");
        for (int64_t gap : intervals_) std::fprintf(log_, " %" PRId64, gap);
        std::fprintf(log_, "%s\n", intervals_.empty() ? " none" : "");
        std::fprintf(log_, "summary: frames sent %" PRId64 ", coin pulses A %d, B %d\n", frames, s.coinsA, s.coinsB);
        std::fprintf(log_, "summary: rules broken %d%s\n", rules_, lineFailed ? ", the line failed" : "");
        std::fflush(log_);
    }

    bool sawEnable() const { return enables_ > 0; }
    bool sawDisable() const { return sawDisable_; }
    int rules() const { return rules_; }

private:
    FILE* log_;
    int64_t start_;
    int64_t tolerance_;
    int64_t lastEnable_ = -1;
    std::vector<int64_t> intervals_;
    int enables_ = 0, disables_ = 0, axes_ = 0, outputs_ = 0, skipped_ = 0, rules_ = 0;
    bool lastWasOutput_ = false, inSkip_ = false, sawDisable_ = false;
    uint8_t lastBits_ = 0;
};

// Loops because a write may take only part of the data. When the line has no room it waits up to
// 100 ms for some and tries again; the result of poll is not needed, since the next write reports
// a real error.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            struct pollfd pf = {fd, POLLOUT, 0};
            poll(&pf, 1, 100);
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Fetches the argument after the current option and moves i onto it, so the for loop does
        // not go on to read the value as an option.
        auto value = [&](const char** out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--start-now") {
            o.startNow = true;
        } else if (a == "--exit-on-disable") {
            o.exitOnDisable = true;
        } else if (a == "--scenario" || a == "--device" || a == "--link" || a == "--log") {
            if (!value(&v)) return Usage(a + " needs a value");
            (a == "--scenario" ? o.scenario : a == "--device" ? o.device : a == "--link" ? o.link : o.log) = v;
        } else if (a == "--interval" || a == "--duration" || a == "--keepalive-tolerance") {
            if (!value(&v)) return Usage(a + " needs a value");
            int64_t* target = a == "--interval" ? &o.interval : a == "--duration" ? &o.duration : &o.tolerance;
            // --interval must lie between 1 and 1000; the other two may be 0 and go up to
            // kMaxDurationMs.
            if (!ParseMs(v, a == "--interval" ? 1 : 0, a == "--interval" ? 1000 : cabsim::kMaxDurationMs, target)) {
                return Usage(a + " takes milliseconds" + (a == "--interval" ? " from 1 to 1000" : "") + ", not '" + v + "'");
            }
        } else {
            return Usage("unknown argument '" + a + "'");
        }
    }
    if (!o.device.empty() && !o.link.empty()) return Usage("--link goes with a pseudo-terminal, not with --device");

    // Stays in force when no --scenario is given; otherwise ParseScenario replaces the whole of
    // it.
    cabsim::Scenario scenario = cabsim::IdleScenario();
    if (!o.scenario.empty()) {
        std::ifstream in(o.scenario);
        if (!in) {
            std::fprintf(stderr, "cabsim: %s: %s\n", o.scenario.c_str(), std::strerror(errno));
            return kUsage;
        }
        std::string error;
        if (!cabsim::ParseScenario(in, &scenario, &error)) {
            std::fprintf(stderr, "cabsim: %s: %s\n", o.scenario.c_str(), error.c_str());
            return kUsage;
        }
    }
    if (o.interval > 0) scenario.intervalMs = static_cast<int>(o.interval);
    if (o.startNow) scenario.startNow = true;

    FILE* log = stdout;
    if (!o.log.empty()) {
        log = std::fopen(o.log.c_str(), "w");
        if (!log) {
            std::fprintf(stderr, "cabsim: %s: %s\n", o.log.c_str(), std::strerror(errno));
            return kUsage;
        }
    }

    Line line;
    std::string error;
    if (!OpenLine(o, &line, &error)) {
        std::fprintf(stderr, "cabsim: %s\n", error.c_str());
        line.Close();
        return kFailed;
    }
    // The path first, alone on its line, so a script can read it before anything else.
    std::printf("%s\n", line.path.c_str());
    std::fflush(stdout);

    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    // With SIGPIPE ignored, a write to a broken line returns an error that WriteAll can report,
    // instead of ending the process without a summary.
    signal(SIGPIPE, SIG_IGN);

    const int64_t begin = NowMs();
    Monitor monitor(log, begin, o.tolerance);
    cabsim::CommandParser parser;
    // The moment that counts as time 0 of the scenario, or -1 while the player's first enable is
    // still awaited. Nothing is sent before it is set.
    int64_t streamStart = scenario.startNow ? begin : -1;
    size_t next = 0;
    int64_t idleNext = -1;  // the next idle frame, while idling
    cabsim::InputFrame idleFrame{};
    int64_t framesSent = 0;
    bool lineFailed = false;
    bool ended = false;  // nothing more to send
    monitor.Note(begin, "line " + line.path + (scenario.startNow ? ", streaming now" : ", streaming after the first enable"));

    while (!g_signalled) {
        const int64_t now = NowMs();
        // Measured from the start of the run and not of the stream, so the time spent waiting for
        // the first enable counts too.
        if (o.duration > 0 && now - begin >= o.duration) break;
        if (o.exitOnDisable && monitor.sawDisable()) break;
        // Due sends.
        if (streamStart >= 0 && !ended) {
            // Sends everything that is due, not just one action. Times are absolute: with the
            // stream started at 5000, an action at 40 is due at 5040. A late pass therefore
            // catches up and the rest of the schedule does not shift.
            while (next < scenario.actions.size() && streamStart + scenario.actions[next].atMs <= now) {
                const cabsim::Action& a = scenario.actions[next];
                if (a.type == cabsim::Action::kSend) {
                    if (!WriteAll(line.fd, a.bytes.data(), a.bytes.size())) lineFailed = true;
                    if (a.bytes.size() == cabsim::kInputFrameSize) ++framesSent;
                    ++next;
                    continue;
                }
                if (a.type == cabsim::Action::kIdle) {
                    idleFrame = cabsim::EncodeInput(a.state);
                    // The first idle frame is due at the time of the idle action itself, which has
                    // been reached, so the block below sends it in this same pass.
                    idleNext = streamStart + a.atMs;
                } else if (a.type == cabsim::Action::kHangup) {
                    monitor.Note(now, "hang-up: the line is closed");
                    line.Close();
                } else {
                    monitor.Note(now, "end of the scenario");
                }
                // Only the sending of actions is over. After an end the loop goes on listening
                // until the duration, a disable with --exit-on-disable, a signal or a line failure
                // stops it; after an idle action it also keeps sending idle frames.
                ended = true;
                ++next;
                break;
            }
        }
        if (idleNext >= 0 && idleNext <= now && line.fd >= 0) {
            if (!WriteAll(line.fd, idleFrame.data(), idleFrame.size())) lineFailed = true;
            ++framesSent;
            // Adds to the planned time and not to the present one, so small delays do not add up.
            // With 20 ms spacing, a frame due at 1000 but sent at 1045 is followed at once by
            // those due at 1020 and 1040, and the next waits for 1060.
            idleNext += scenario.intervalMs;
        }
        // Tested before lineFailed and before poll: a hang-up asked for by the scenario is a
        // normal end, and there is no descriptor left to wait on.
        if (line.fd < 0) break;  // hung up: nothing more to hear
        if (lineFailed) {
            monitor.Note(now, "the line failed");
            break;
        }
        // Wait for the player's bytes until the next send is due.
        int64_t due = -1;
        // Collects the earliest of the next action, the next idle frame and the end of the run; -1
        // means that none of them is set.
        if (streamStart >= 0 && !ended && next < scenario.actions.size()) due = streamStart + scenario.actions[next].atMs;
        if (idleNext >= 0) due = due < 0 ? idleNext : std::min(due, idleNext);
        if (o.duration > 0) due = due < 0 ? begin + o.duration : std::min(due, begin + o.duration);
        // The clock is read again because the writes above took time. Something due in 35 ms gives
        // 35, something overdue gives 0, and 5 s away gives 200. The limit of 200 ms also bounds
        // the delay when a signal lands between the loop's test and poll.
        const int timeout = due < 0 ? 200 : static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(due - NowMs(), 200)));
        struct pollfd pf = {line.fd, POLLIN, 0};
        const int r = poll(&pf, 1, timeout);
        // EINTR is no failure: it falls through both tests below, and the loop condition then
        // looks at the signal flag.
        if (r < 0 && errno != EINTR) {
            lineFailed = true;
            continue;
        }
        // Input is tested before hang-up, so bytes that arrived just before the line dropped are
        // still read and checked.
        if (r > 0 && (pf.revents & POLLIN)) {
            uint8_t buffer[4096];
            const ssize_t n = read(line.fd, buffer, sizeof buffer);
            if (n > 0) {
                // All commands completed by one read share this time, so the logged gaps are
                // between reads, not between the bytes on the wire.
                const int64_t at = NowMs();
                parser.Feed(buffer, static_cast<size_t>(n), [&](const cabsim::ParsedCommand& c) {
                    monitor.Take(c, at);
                    // Only the first enable starts the stream. Later ones are keep-alives and must
                    // not move time 0, or the actions still to come would be put off.
                    if (c.kind == cabsim::CommandKind::kEnable && streamStart < 0) streamStart = at;
                });
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // EAGAIN and EINTR only mean that there is nothing to read at the moment.
                lineFailed = true;
            }
        } else if (r > 0 && (pf.revents & (POLLHUP | POLLERR))) {
            lineFailed = true;
        }
    }
    if (lineFailed) monitor.Note(NowMs(), "the line failed");
    monitor.Summary(scenario, framesSent, lineFailed);
    line.Close();
    if (!o.link.empty()) unlink(o.link.c_str());
    if (log != stdout) std::fclose(log);
    // A broken rule and a failed line share one status; the summary's last line tells them apart.
    return (monitor.rules() > 0 || lineFailed) ? kFailed : 0;
}
