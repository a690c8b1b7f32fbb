// Thread message queues: posted and input messages, messages sent from other threads, WM_QUIT and
// WM_PAINT, and the waits behind GetMessageA and the cross-thread sends. Each queue has one
// wake-up object in the platform's wait layer, so every wait here is measured on the process
// clock and a manual clock wakes exactly the waits whose time has come.
#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_map>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable.h"
#include "platform/win32/window_state.h"

namespace plat::win {
namespace {

// Signalled when something arrives for the queue; a wait that takes it clears it.
class WakeObject : public Waitable {
public:
    WakeObject() : Waitable(ObjectType::Other) {}
    bool IsSignalled(DWORD) const override { return signalled; }
    bool Acquire(DWORD) override {
        signalled = false;
        return false;
    }
    bool signalled = false;  // guarded by the wait lock
};

struct ThreadQueue;

// A message sent from another thread (or delivered from another process), or a call to run on
// the queue's thread. `sender` is null when nobody waits for the answer.
struct SentItem {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::function<void()> call;
    std::vector<char> data;
    COPYDATASTRUCT copy{};
    std::shared_ptr<ThreadQueue> sender;
    std::atomic<bool> done{false};
    LRESULT result = 0;
};

struct Posted {
    MSG msg;
    bool input;
};

struct ThreadQueue {
    DWORD thread = 0;
    std::mutex mutex;
    std::deque<std::shared_ptr<SentItem>> sent;
    std::deque<Posted> posted;
    bool quit = false;
    int quitCode = 0;
    bool ended = false;
    // Set while the owner may block in Wait; a post skips the wake-up when it is clear.
    std::atomic<bool> waiting{false};
    // Whether `sent` may hold something (read without the lock by the owner's fast path).
    std::atomic<bool> hasSent{false};
    ObjectRef<WakeObject> wake = MakeObject<WakeObject>();
};

struct Queues {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> byThread;
};

Queues& GetQueues() {
    static Queues* queues = new Queues;
    return *queues;
}

void Signal(ThreadQueue& q) {
    auto lock = LockWaits();
    q.wake->signalled = true;
    WakeWaiters();
}

// Blocks until the queue is woken or `ms` pass. Sent messages and answers always wake it; posted
// ones only while `forPosts` (a message loop's wait) is set.
void Wait(ThreadQueue& q, DWORD ms, bool forPosts) {
    if (forPosts) {
        q.waiting.store(true);
        // A post that came after the last look but saw `waiting` still clear sent no wake-up.
        std::lock_guard<std::mutex> lock(q.mutex);
        if (!q.posted.empty()) {
            q.waiting.store(false);
            return;
        }
    }
    Waitable* object = q.wake.get();
    WaitForObjects(&object, 1, false, ms);
    if (forPosts) q.waiting.store(false);
}

// Ends the queue of a thread that is ending: whoever waits on a message it will never handle
// gets 0 at once.
void EndQueue(const std::shared_ptr<ThreadQueue>& q) {
    {
        Queues& all = GetQueues();
        std::lock_guard<std::mutex> lock(all.mutex);
        auto it = all.byThread.find(q->thread);
        if (it != all.byThread.end() && it->second == q) all.byThread.erase(it);
    }
    std::deque<std::shared_ptr<SentItem>> left;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->ended = true;
        left.swap(q->sent);
    }
    for (auto& item : left) {
        item->done = true;
        if (item->sender) Signal(*item->sender);
    }
}

struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue) return;
        EndQueue(queue);
        DropThreadWindows(queue->thread);
    }
};

// Initial-exec: read on every message call; the library is loaded with the program.
thread_local QueueHolder tMyQueue __attribute__((tls_model("initial-exec")));
thread_local int tInSend __attribute__((tls_model("initial-exec"))) = 0;

std::shared_ptr<ThreadQueue> QueueOf(DWORD thread, bool create) {
    Queues& all = GetQueues();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.byThread.find(thread);
    if (it != all.byThread.end()) return it->second;
    if (!create) return nullptr;
    auto q = std::make_shared<ThreadQueue>();
    q->thread = thread;
    all.byThread.emplace(thread, q);
    return q;
}

ThreadQueue& MyQueue() {
    if (!tMyQueue.queue) {
        StartWindowSystem();
        tMyQueue.queue = QueueOf(GetCurrentThreadId(), true);
    }
    return *tMyQueue.queue;
}

std::shared_ptr<ThreadQueue> MyQueuePtr() {
    MyQueue();
    return tMyQueue.queue;
}

void RunItem(SentItem& item) {
    ++tInSend;
    if (item.call) {
        item.call();
    } else {
        item.result = CallProc(item.hwnd, item.message, item.wParam, item.lParam);
    }
    --tInSend;
    item.done = true;
    if (item.sender) Signal(*item.sender);
}

// Handles every message other threads have sent to this thread so far.
void HandleSent(ThreadQueue& q) {
    while (q.hasSent.load()) {
        std::shared_ptr<SentItem> item;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.sent.empty()) {
                q.hasSent.store(false);
                return;
            }
            item = std::move(q.sent.front());
            q.sent.pop_front();
            q.hasSent.store(!q.sent.empty());
        }
        RunItem(*item);
    }
}

// Queues `item` for the thread `thread` and waits at most `ms` for it (handling what others
// send to this thread meanwhile). False on time-out.
bool SendToThread(DWORD thread, const std::shared_ptr<SentItem>& item, DWORD ms) {
    std::shared_ptr<ThreadQueue> target = QueueOf(thread, true);
    item->sender = MyQueuePtr();
    {
        std::lock_guard<std::mutex> lock(target->mutex);
        if (target->ended) return true;  // answered 0
        target->sent.push_back(item);
        target->hasSent.store(true);
    }
    Signal(*target);
    ThreadQueue& me = *item->sender;
    const LONGLONG start = ClockCounter();
    const LONGLONG limit = static_cast<LONGLONG>(ms) * (kClockTicksPerSecond / 1000);
    for (;;) {
        HandleSent(me);
        if (item->done) return true;
        DWORD wait = INFINITE;
        if (ms != INFINITE) {
            LONGLONG left = limit - (ClockCounter() - start);
            if (left <= 0) {
                // Not taken yet: withdraw it. Once its handling has begun its parameters may
                // point into this caller's memory, so the caller waits for the end.
                std::lock_guard<std::mutex> lock(target->mutex);
                auto it = std::find(target->sent.begin(), target->sent.end(), item);
                if (it != target->sent.end()) {
                    target->sent.erase(it);
                    return false;
                }
                ms = INFINITE;
                continue;
            }
            wait = static_cast<DWORD>((left + 9999) / 10000);
        }
        Wait(me, wait, false);
    }
}

bool Matches(const MSG& m, HWND filter, UINT min, UINT max) {
    if (filter && m.hwnd != filter) {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!IsWithin(s, m.hwnd, filter)) return false;
    }
    if (min == 0 && max == 0) return true;
    return m.message >= min && m.message <= max;
}

// A window of this thread that needs painting (and matches the filter), or null.
HWND WindowToPaint(HWND filter) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    DWORD me = GetCurrentThreadId();
    for (auto& [hwnd, w] : s.windows) {
        if (w->thread == me && w->needPaint && w->life == Life::Alive && (w->style & WS_VISIBLE) &&
            (!filter || IsWithin(s, hwnd, filter))) {
            return hwnd;
        }
    }
    return nullptr;
}

bool Alive(HWND hwnd) {
    return FactsOf(hwnd) != nullptr;
}

POINT CursorNow() { return CursorPosition(); }

// The last queue this thread posted to, so a stream of posts finds it without the queue table.
thread_local std::shared_ptr<ThreadQueue> tLastTarget __attribute__((tls_model("initial-exec")));

bool PostTo(DWORD thread, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool input) {
    std::shared_ptr<ThreadQueue>& q = tLastTarget;
    if (!q || q->thread != thread) q = QueueOf(thread, true);
    MSG m{hwnd, message, wParam, lParam, GetTickCount(), CursorNow()};
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->ended) {
            q.reset();
            return true;  // the thread is gone; so is whatever it would have handled
        }
        q->posted.push_back({m, input});
    }
    if (q->waiting.load()) Signal(*q);
    return true;
}

// One pass of message retrieval: handles sent messages and due script actions, then takes the
// first matching message. Sets *waitMs to how long a waiting caller may sleep.
enum class Found { None, Message, Quit };

Found TakeMessage(ThreadQueue& q, MSG* out, HWND filter, UINT min, UINT max, bool remove, DWORD* waitMs) {
    HandleSent(q);
    *waitMs = RunDueInputActions();
    HandleSent(q);
    for (;;) {
        Posted found{};
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            // The window table's lock may be taken under a queue's lock, never the other way.
            for (auto it = q.posted.begin(); it != q.posted.end();) {
                bool dead = it->msg.hwnd && !Alive(it->msg.hwnd);
                bool match = !dead && Matches(it->msg, filter, min, max);
                if (dead) {
                    it = q.posted.erase(it);
                    continue;
                }
                if (match) {
                    found = *it;
                    have = true;
                    if (remove) {
                        if (it == q.posted.begin()) {
                            q.posted.pop_front();
                        } else {
                            q.posted.erase(it);
                        }
                    }
                    break;
                }
                ++it;
            }
            if (!have && q.quit) {
                *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount(), CursorNow()};
                if (remove) q.quit = false;
                return Found::Quit;
            }
        }
        if (!have) break;
        if (found.input && remove && found.msg.message >= WM_MOUSEFIRST && found.msg.message <= WM_MOUSELAST) {
            CallProc(found.msg.hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(found.msg.hwnd),
                     MAKELPARAM(HTCLIENT, found.msg.message));
        }
        *out = found.msg;
        return Found::Message;
    }
    if (HWND paint = WindowToPaint(filter)) {
        if (min == 0 && max == 0 ? true : (WM_PAINT >= min && WM_PAINT <= max)) {
            *out = MSG{paint, WM_PAINT, 0, 0, GetTickCount(), CursorNow()};
            return Found::Message;
        }
    }
    return Found::None;
}

bool BadFilter(HWND filter) {
    if (!filter || Alive(filter)) return false;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return true;
}

// ---- The per-thread cache of window facts ----

std::atomic<uint64_t> gFactsGeneration{1};

struct FactsCache {
    uint64_t generation = 0;
    WindowFacts facts;
};
// Initial-exec: the library is loaded with the program, and the message paths read this cache
// on every call.
thread_local FactsCache tFacts __attribute__((tls_model("initial-exec")));

const WindowFacts* FactsOfSlow(HWND hwnd, uint64_t generation) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (!w) return nullptr;
    // Read under the lock, so a change made after it bumps the generation past this value.
    tFacts = FactsCache{generation, WindowFacts{hwnd, w->proc, w->thread, w->thread == GetCurrentThreadId()}};
    return &tFacts.facts;
}

inline const WindowFacts* FastFacts(HWND hwnd) {
    if (!hwnd) return nullptr;
    const uint64_t generation = gFactsGeneration.load(std::memory_order_acquire);
    FactsCache& cache = tFacts;
    if (cache.generation == generation && cache.facts.hwnd == hwnd) return &cache.facts;
    return FactsOfSlow(hwnd, generation);
}

}  // namespace

void InvalidateFacts() { gFactsGeneration.fetch_add(1, std::memory_order_acq_rel); }

const WindowFacts* FactsOf(HWND hwnd) { return FastFacts(hwnd); }

bool GetFacts(HWND hwnd, WindowFacts* out) {
    const WindowFacts* facts = FastFacts(hwnd);
    if (!facts) return false;
    *out = *facts;
    return true;
}

LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const WindowFacts* facts = FactsOf(hwnd);
    WNDPROC proc = facts ? facts->proc : nullptr;
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

LRESULT SendLocal(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowFacts facts;
    if (!GetFacts(hwnd, &facts)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (facts.mine) return facts.proc ? facts.proc(hwnd, message, wParam, lParam) : 0;
    auto item = std::make_shared<SentItem>();
    item->hwnd = hwnd;
    item->message = message;
    item->wParam = wParam;
    item->lParam = lParam;
    SendToThread(facts.thread, item, INFINITE);
    return item->result;
}

bool RunOnWindowThread(HWND hwnd, const std::function<void()>& fn) {
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!w) return false;
    if (w->thread == GetCurrentThreadId()) {
        fn();
        return true;
    }
    auto item = std::make_shared<SentItem>();
    item->call = fn;
    SendToThread(w->thread, item, INFINITE);
    return true;
}

bool PostInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!w) return false;
    return PostTo(w->thread, hwnd, message, wParam, lParam, true);
}

void QueueCopyData(HWND hwnd, ULONG_PTR dwData, std::vector<char> data) {
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!w) return;
    auto item = std::make_shared<SentItem>();
    item->hwnd = hwnd;
    item->message = WM_COPYDATA;
    item->data = std::move(data);
    // The received bytes, with the 0 that the sender of a text may have left out kept behind them.
    size_t size = item->data.size();
    item->data.push_back(0);
    item->copy = COPYDATASTRUCT{dwData, static_cast<DWORD>(size), item->data.data()};
    item->lParam = reinterpret_cast<LPARAM>(&item->copy);
    std::shared_ptr<ThreadQueue> q = QueueOf(w->thread, true);
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->ended) return;
        q->sent.push_back(item);
        q->hasSent.store(true);
    }
    Signal(*q);
}

void WakeAllQueues() {
    std::vector<std::shared_ptr<ThreadQueue>> all;
    {
        Queues& qs = GetQueues();
        std::lock_guard<std::mutex> lock(qs.mutex);
        for (auto& [thread, q] : qs.byThread) all.push_back(q);
    }
    for (auto& q : all) Signal(*q);
}

void EnsureQueue(DWORD thread) {
    // The calling thread's own queue is tied to the thread, so its end releases those who wait on it.
    if (thread == GetCurrentThreadId()) {
        MyQueue();
    } else {
        QueueOf(thread, true);
    }
}

void WakeThread(DWORD thread) {
    if (std::shared_ptr<ThreadQueue> q = QueueOf(thread, false)) Signal(*q);
}

namespace {

// Everything but a send to a window of this thread whose facts are cached.
__attribute__((noinline)) LRESULT SendMessageSlow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (const WindowFacts* facts = FastFacts(hwnd); facts && facts->mine) {
        WNDPROC proc = facts->proc;
        return proc ? proc(hwnd, message, wParam, lParam) : 0;
    }
    if (IsRemote(hwnd)) {
        bool ok = false;
        return RemoteMessage(hwnd, message, wParam, lParam, &ok);
    }
    return SendLocal(hwnd, message, wParam, lParam);
}

}  // namespace

}  // namespace plat::win

using namespace plat::win;

extern "C" {

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!hwnd) return PostThreadMessageA(GetCurrentThreadId(), message, wParam, lParam);
    if (const WindowFacts* facts = FastFacts(hwnd)) return PostTo(facts->thread, hwnd, message, wParam, lParam, false);
    if (IsRemote(hwnd)) {
        bool ok = false;
        RemoteMessage(hwnd, message, wParam, lParam, &ok);
        return ok ? TRUE : FALSE;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    if (threadId == GetCurrentThreadId()) MyQueue();
    if (!QueueOf(threadId, false)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return PostTo(threadId, nullptr, message, wParam, lParam, false) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
    ThreadQueue& q = MyQueue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.quit = true;
        q.quitCode = exitCode;
    }
    Signal(q);
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (BadFilter(hwnd)) return -1;
    ThreadQueue& q = MyQueue();
    for (;;) {
        DWORD waitMs = INFINITE;
        Found found = TakeMessage(q, msg, hwnd, filterMin, filterMax, true, &waitMs);
        if (found == Found::Quit) return FALSE;
        // A WM_QUIT posted like any other message ends the loop too.
        if (found == Found::Message) return msg->message == WM_QUIT ? FALSE : TRUE;
        Wait(q, waitMs, true);
    }
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (BadFilter(hwnd)) return FALSE;
    DWORD waitMs = INFINITE;
    Found found = TakeMessage(MyQueue(), msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, &waitMs);
    return found == Found::None ? FALSE : TRUE;
}

BOOL WaitMessage() {
    ThreadQueue& q = MyQueue();
    for (;;) {
        MSG m;
        DWORD waitMs = INFINITE;
        if (TakeMessage(q, &m, nullptr, 0, 0, false, &waitMs) != Found::None) return TRUE;
        Wait(q, waitMs, true);
        // Something arrived (or a script action fell due): look once more, then return.
        if (TakeMessage(q, &m, nullptr, 0, 0, false, &waitMs) != Found::None) return TRUE;
    }
}

BOOL TranslateMessage(const MSG* msg) {
    if (!msg) return FALSE;
    UINT m = msg->message;
    return m == WM_KEYDOWN || m == WM_KEYUP || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP;
}

LRESULT DispatchMessageA(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    const WindowFacts* facts = FastFacts(msg->hwnd);
    if (!facts) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!facts->mine) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    WNDPROC proc = facts->proc;
    LRESULT result = proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
    if (msg->message == WM_PAINT) ValidateRect(msg->hwnd, nullptr);
    return result;
}

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The common case, a window of this thread met before, touches no lock and spills nothing.
    const FactsCache& cache = tFacts;
    if (hwnd && cache.facts.hwnd == hwnd && cache.generation == gFactsGeneration.load(std::memory_order_acquire) &&
        cache.facts.mine && cache.facts.proc) {
        return cache.facts.proc(hwnd, message, wParam, lParam);
    }
    return SendMessageSlow(hwnd, message, wParam, lParam);
}

LRESULT SendMessageTimeoutA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT, UINT timeout,
                            PDWORD_PTR result) {
    if (result) *result = 0;
    if (IsRemote(hwnd)) {
        bool ok = false;
        LRESULT answer = RemoteMessage(hwnd, message, wParam, lParam, &ok);
        if (ok && result) *result = static_cast<DWORD_PTR>(answer);
        return ok ? TRUE : FALSE;
    }
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LRESULT answer = 0;
    if (w->thread == GetCurrentThreadId()) {
        answer = CallProc(hwnd, message, wParam, lParam);
    } else {
        auto item = std::make_shared<SentItem>();
        item->hwnd = hwnd;
        item->message = message;
        item->wParam = wParam;
        item->lParam = lParam;
        if (!SendToThread(w->thread, item, timeout)) {
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
        answer = item->result;
    }
    if (result) *result = static_cast<DWORD_PTR>(answer);
    SetLastError(0);
    return TRUE;
}

BOOL InSendMessage() { return tInSend > 0 ? TRUE : FALSE; }

}
