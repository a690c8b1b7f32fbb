// Version-1 identifiers from second-resolution wall time. The bytes are laid out by hand, so the
// result is the same on any host: timestamp low word, middle and high words with the version,
// the clock sequence with the RFC 4122 variant, and six node bytes drawn anew each time.
#include "framework/core/uuid.h"

#include <cstring>

#include "platform/win32/clock.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

namespace velmora {

ULONGLONG UuidGenerator::ReadTimestamp() {
    return static_cast<ULONGLONG>(_time64(nullptr)) * 10'000'000ull + kGregorianToUnix;
}

void UuidGenerator::Seed(ULONGLONG t) {
    m_ = 971;
    ia_ = 11113;
    ib_ = 104322;
    const DWORD fold = static_cast<DWORD>(((t >> 48) ^ (t >> 16) ^ (t >> 32) ^ t) & 0xFFFF);
    r_ = 4181u + (processId_ ? *processId_ : GetCurrentProcessId()) + fold;
}

DWORD UuidGenerator::Draw() {
    m_ += 7;
    if (m_ >= 9973) m_ -= 9871;
    ia_ += 1907;
    if (ia_ >= 99991) ia_ -= 89989;
    ib_ += 73939;
    if (ib_ >= 224729) ib_ -= 96233;
    r_ = r_ * m_ + ia_ + ib_;
    return (r_ & 0x3FFF) ^ (r_ >> 16);
}

GUID UuidGenerator::Next() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!initialised_) {
        const ULONGLONG t = ReadTimestamp();
        Seed(t);
        last_ = t;
        clockSequence_ = static_cast<WORD>(Draw());
        initialised_ = true;
    }
    const DWORD r1 = Draw();
    const DWORD r2 = Draw();
    const DWORD r3 = Draw();

    ULONGLONG now = ReadTimestamp();
    if (now == last_) {
        if (perTick_ < kPerSecond) {
            ++perTick_;
        } else {
            // This second is used up: wait for the clock to show another one. Other callers wait
            // on the lock meanwhile, as they would need the next second too.
            while (now == last_) {
                Sleep(1);
                now = ReadTimestamp();
            }
        }
    }
    if (now < last_) {
        clockSequence_ = static_cast<WORD>((clockSequence_ + 1) & 0x3FFF);
        if (clockSequence_ == 0) clockSequence_ = 1;
        perTick_ = 0;
    } else if (now > last_) {
        perTick_ = 0;
    }
    last_ = now;
    const ULONGLONG timestamp = now + perTick_;

    BYTE bytes[16];
    const DWORD low = static_cast<DWORD>(timestamp);
    const WORD middle = static_cast<WORD>(timestamp >> 32);
    const WORD high = static_cast<WORD>(((timestamp >> 48) & 0x0FFF) | 0x1000);
    const DWORD node = (r1 << 16) | (r2 & 0xFFFF);
    const WORD nodeTail = static_cast<WORD>(r3);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(low >> (8 * i));
    bytes[4] = static_cast<BYTE>(middle);
    bytes[5] = static_cast<BYTE>(middle >> 8);
    bytes[6] = static_cast<BYTE>(high);
    bytes[7] = static_cast<BYTE>(high >> 8);
    bytes[8] = static_cast<BYTE>(((clockSequence_ >> 8) & 0x3F) | 0x80);
    bytes[9] = static_cast<BYTE>(clockSequence_);
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<BYTE>(node >> (8 * i));
    bytes[14] = static_cast<BYTE>(nodeTail);
    bytes[15] = static_cast<BYTE>(nodeTail >> 8);

    GUID id;
    static_assert(sizeof id == sizeof bytes);
    std::memcpy(&id, bytes, sizeof bytes);
    return id;
}

ULONGLONG UuidGenerator::TimestampOf(const GUID& id) {
    BYTE b[16];
    std::memcpy(b, &id, sizeof b);
    ULONGLONG t = 0;
    for (int i = 0; i < 6; ++i) t |= static_cast<ULONGLONG>(b[i]) << (8 * i);
    t |= static_cast<ULONGLONG>(b[6]) << 48;
    t |= static_cast<ULONGLONG>(b[7] & 0x0F) << 56;
    return t;
}

WORD UuidGenerator::ClockSequenceOf(const GUID& id) {
    BYTE b[16];
    std::memcpy(b, &id, sizeof b);
    return static_cast<WORD>(((b[8] & 0x3F) << 8) | b[9]);
}

}  // namespace velmora
