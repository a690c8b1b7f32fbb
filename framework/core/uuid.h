// The generator of time-based (version 1) identifiers behind ICoCode::CreateGUID. The timestamp
// is the wall time of the process clock in whole seconds, in 100-ns units since 1582-10-15, plus
// a count of the identifiers made within that second (at most 32767; the next one waits for the
// following second, sleeping on the process clock rather than spinning). The clock sequence
// counts clock steps back; the node field comes from a small generator seeded with the time and
// the process id, so identifiers are unique but predictable: never use them as secrets.
// Thread-safe: one lock guards the state, so threads sharing a generator get distinct values.
#pragma once

#include <mutex>
#include <optional>

#include "platform/com/guid.h"
#include "platform/win32/types.h"

namespace velmora {

class UuidGenerator {
public:
    // 100-ns intervals from 1582-10-15 00:00 (the start of the Gregorian calendar) to 1970-01-01.
    static constexpr ULONGLONG kGregorianToUnix = 0x01B21DD213814000ull;
    // Identifiers per second before creation waits for the next second.
    static constexpr WORD kPerSecond = 0x7FFF;

    // A generator that reads the process id when it first makes an identifier.
    UuidGenerator() = default;
    // A generator seeded with `processId` instead of the real one (tests).
    explicit UuidGenerator(DWORD processId) : processId_(processId) {}

    UuidGenerator(const UuidGenerator&) = delete;
    UuidGenerator& operator=(const UuidGenerator&) = delete;

    // A new identifier. May wait for the next second of the process clock (see above).
    GUID Next();

    // The identifier's timestamp (60 bits, 100-ns units since 1582-10-15) and clock sequence
    // (14 bits), read back from its bytes.
    static ULONGLONG TimestampOf(const GUID& id);
    static WORD ClockSequenceOf(const GUID& id);

private:
    // The wall time now in whole seconds, as a timestamp.
    static ULONGLONG ReadTimestamp();
    // Seeds the small generator from the process id and the timestamp `t`.
    void Seed(ULONGLONG t);
    // The next value of the small generator (up to 16 bits).
    DWORD Draw();

    std::mutex lock_;
    std::optional<DWORD> processId_;
    bool initialised_ = false;
    ULONGLONG last_ = 0;      // the timestamp of the last reading
    WORD clockSequence_ = 0;
    WORD perTick_ = 0;        // identifiers made so far with timestamp last_
    DWORD m_ = 0, ia_ = 0, ib_ = 0, r_ = 0;
};

}  // namespace velmora
