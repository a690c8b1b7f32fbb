// The lock count of one loaded module (shared library or program): how many live objects and
// LockServer calls still need its code. A module may be unloaded only while its count is 0, so
// the module's DllCanUnloadNow answers from it. Thread-safe: the count is atomic.
#pragma once

#include <atomic>

#include "platform/win32/errors.h"
#include "platform/win32/types.h"

// Everything here belongs to the module that includes it: hidden, so no module's calls can be
// bound to another module's copy.
#pragma GCC visibility push(hidden)

namespace plat::com {

class ModuleLock {
public:
    ModuleLock() = default;
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

    // Raises the count and returns the new value.
    LONG Lock() { return count_.fetch_add(1, std::memory_order_acq_rel) + 1; }

    // Lowers the count and returns the new value. The count never goes below 0: an Unlock
    // without a matching Lock changes nothing and returns -1, so it cannot make the module
    // look busy (or idle) when it is not.
    LONG Unlock() {
        LONG current = count_.load(std::memory_order_acquire);
        while (current > 0) {
            if (count_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
                return current - 1;
            }
        }
        return -1;
    }

    // The current count; only a snapshot while other threads lock and unlock.
    LONG Count() const { return count_.load(std::memory_order_acquire); }

    // What DllCanUnloadNow answers: S_OK when nothing holds the module, S_FALSE otherwise.
    HRESULT CanUnloadNow() const { return Count() == 0 ? S_OK : S_FALSE; }

private:
    std::atomic<LONG> count_{0};
};

namespace detail {
// Every shared library and program that includes this header gets its own instance (the linker
// keeps one copy per module and exports none), so each module counts only its own objects
// without having to define anything.
inline ModuleLock g_thisModuleLock;
}  // namespace detail

// The lock of the module this code is linked into. Objects made with the templates of
// object.h hold it while they live; class factories count LockServer on it.
inline ModuleLock& ThisModuleLock() { return detail::g_thisModuleLock; }

// Holds one lock on the calling module from construction to destruction. As the first member
// (or base) of an object it is taken before anything else is built and given back after
// everything else is gone, also when a constructor throws half way.
class ModuleLockHold {
public:
    ModuleLockHold() { ThisModuleLock().Lock(); }
    ~ModuleLockHold() { ThisModuleLock().Unlock(); }
    ModuleLockHold(const ModuleLockHold&) = delete;
    ModuleLockHold& operator=(const ModuleLockHold&) = delete;
};

}  // namespace plat::com

#pragma GCC visibility pop
