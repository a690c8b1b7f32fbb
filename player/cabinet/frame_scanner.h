// Cuts fixed-length frames out of a byte stream read in pieces. A frame of length L starts with
// the start byte, has 0x0D at L-2 and at L-1 the XOR of bytes 0 to L-2; nothing else is looked
// at. Reads append behind the kept tail of the previous scan, so a frame split over reads is
// found once it is whole; bytes that start no valid frame are skipped one at a time. The tail is
// always shorter than L, so the 1024-byte buffer never overflows. Not thread-safe: its owner
// serialises reads, scans and rule changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/win32/types.h"

namespace cabinet {

class FrameScanner {
public:
    static constexpr DWORD kBufferSize = 1024;
    static constexpr int kMinLength = 2;
    static constexpr int kMaxLength = 64;

    // True when the `length` bytes at `p` are a frame with start byte `start`.
    static bool IsFrame(const BYTE* p, int length, BYTE start) {
        if (p[0] != start || p[length - 2] != 0x0D) return false;
        // The XOR of bytes 0 to L-2, eight at a time, then folded to one byte.
        uint64_t wide = 0;
        int i = 0;
        for (; i + 8 <= length - 1; i += 8) {
            uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            wide ^= word;
        }
        wide ^= wide >> 32;
        wide ^= wide >> 16;
        wide ^= wide >> 8;
        BYTE check = static_cast<BYTE>(wide);
        for (; i < length - 1; ++i) check ^= p[i];
        return check == p[length - 1];
    }

    // Sets the frame rule; the length must lie in kMinLength .. kMaxLength (the caller checks).
    void SetRule(BYTE start, int length) {
        start_ = start;
        length_ = length;
    }
    BYTE start() const { return start_; }
    int length() const { return length_; }

    // Where the next read goes (right behind the tail) and how many bytes it may bring.
    BYTE* ReadTarget() { return buffer_ + kept_; }
    DWORD ReadRoom() const { return kBufferSize - kept_; }

    // Scans after a read that put `got` bytes at ReadTarget(), calling onFrame(bytes, length) for
    // each valid frame in order; the bytes are valid only during the call. A read of 0 bytes
    // leaves the tail as it is.
    template <class OnFrame>
    void Scan(DWORD got, OnFrame&& onFrame) {
        if (got == 0) return;
        if (got > ReadRoom()) got = ReadRoom();
        const DWORD total = kept_ + got;
        const DWORD length = static_cast<DWORD>(length_);
        DWORD p = 0;
        while (p < total) {
            if (total - p < length) {
                for (DWORD i = 0; i < total - p; ++i) buffer_[i] = buffer_[p + i];
                kept_ = total - p;
                return;
            }
            if (IsFrame(buffer_ + p, length_, start_)) {
                kept_ = 0;
                onFrame(static_cast<const BYTE*>(buffer_ + p), length_);
                p += length;
                continue;
            }
            // One byte at a time, as the rule says; bytes that are not the start byte cannot
            // begin a frame, so the search jumps to the next start byte that leaves room for one.
            const BYTE* next = static_cast<const BYTE*>(std::memchr(buffer_ + p + 1, start_, total - length - p));
            p = next ? static_cast<DWORD>(next - buffer_) : total - length + 1;
        }
        kept_ = 0;  // a frame ended exactly at the end of the data
    }

    // Bytes kept from the last scan, waiting for the rest of a frame.
    DWORD kept() const { return kept_; }

private:
    BYTE buffer_[kBufferSize] = {};
    DWORD kept_ = 0;
    BYTE start_ = 0x40;
    int length_ = 26;
};

}  // namespace cabinet
