// Shows the platform layer at work: a worker thread started suspended and resumed, events and a
// wait for several objects, the process clock in manual mode waking a timed wait, and UTF-16
// text converted to and from code page 936 and formatted with the wide formatter.
#include <cstdio>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"
#include "platform/win32/handle.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable.h"
#include "platform/win32/wformat.h"
#include "platform/win32/wstr.h"

namespace {

struct Job {
    HANDLE go;
    HANDLE done;
    LONG result;
};

DWORD WINAPI Worker(LPVOID param) {
    auto* job = static_cast<Job*>(param);
    WaitForSingleObject(job->go, INFINITE);
    job->result = 6 * 7;
    SetEvent(job->done);
    return 0;
}

void Print(const std::u16string& line) { std::printf("%s\n", plat::ToUtf8(line).c_str()); }

}  // namespace

int main() {
    Print(plat::Format(u"platform demo: ANSI code page %u, performance frequency %lld", GetACP(),
                       [] {
                           LARGE_INTEGER f;
                           QueryPerformanceFrequency(&f);
                           return static_cast<long long>(f.QuadPart);
                       }()));

    // A thread created suspended runs only after ResumeThread.
    Job job{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr), 0};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Worker, &job, CREATE_SUSPENDED, &id);
    Print(plat::Format(u"worker %u created suspended; resume count was %u", id, ResumeThread(thread)));
    SetEvent(job.go);
    HANDLE both[] = {job.done, thread};
    DWORD r = WaitForMultipleObjects(2, both, TRUE, 5000);
    Print(plat::Format(u"wait for result and thread: %s, result %ld",
                       r == WAIT_OBJECT_0 ? u"both signalled" : u"failed", job.result));
    CloseHandle(thread);

    // In manual mode time stands still until the program advances it.
    plat::ClockSetManual(true);
    DWORD before = GetTickCount();
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Timed {
        HANDLE ev;
        DWORD result;
    } timed{never, 0};
    HANDLE waiter = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* t = static_cast<Timed*>(p);
            t->result = WaitForSingleObject(t->ev, 60000);
            return 0;
        },
        &timed, 0, nullptr);
    while (plat::PendingTimedWaits() == 0) SwitchToThread();
    plat::ClockAdvance(60000LL * 10000);  // one minute of 100-ns ticks
    WaitForSingleObject(waiter, INFINITE);
    Print(plat::Format(u"manual clock: a 60 s wait ended with %s after %u ms of clock time",
                       timed.result == WAIT_TIMEOUT ? u"WAIT_TIMEOUT" : u"something else",
                       GetTickCount() - before));
    plat::ClockSetManual(false);
    CloseHandle(waiter);
    CloseHandle(never);

    // Chinese text through code page 936 and back.
    const std::u16string text = u"\u4E2D\u6587\u6D4B\u8BD5";  // "Chinese test"
    std::string cp936;
    std::u16string back;
    bool ok = plat::Utf16ToCp936(text, cp936) && plat::Cp936ToUtf16(cp936, back) && back == text;
    std::string hex;
    for (unsigned char c : cp936) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X ", c);
        hex += b;
    }
    std::printf("code page 936: %s-> %s (%s)\n", hex.c_str(), plat::ToUtf8(back).c_str(),
                ok ? "round trip exact" : "round trip FAILED");

    CloseHandle(job.go);
    CloseHandle(job.done);
    return ok && r == WAIT_OBJECT_0 && timed.result == WAIT_TIMEOUT ? 0 : 1;
}
