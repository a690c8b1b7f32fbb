// Directory enumeration: CoFindData, the record that describes one entry of a storage (a host
// directory or an archive), and ICoFileFind, the enumerator a storage's FindFiles hands out.
// Every producer clears the whole record before it fills it, so a record is always copied whole
// and its name is always terminated. An enumerator is used by one thread at a time.
#pragma once

#include <cstddef>

#include "framework/include/velmora/base.h"

// 544 bytes, packed to 4 so that the 64-bit time sits at offset 4 as the record is laid out.
#pragma pack(push, 4)
struct CoFindData {
    BYTE nameLength;      // characters of the name (its low 8 bits)
    BYTE extension;       // index just after the last '.' of the name, 0 when it has none
    BYTE flags;           // 4 directory; archive entries also 1 compressed, 2 encrypted
    BYTE reserved0;       // 0
    ULONGLONG time;       // host entries: last-write FILETIME; archive entries: seconds since 1970
    DWORD reserved1;      // 0
    DWORD size;           // files: size in bytes (its low 32 bits); directories 0
    DWORD sizeHigh;       // high 32 bits of the size of a host file of 4 GiB or more, else 0
    WCHAR name[260];      // the name without any path, zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(CoFindData) == 544, "CoFindData is 544 bytes");
static_assert(offsetof(CoFindData, time) == 4 && offsetof(CoFindData, reserved1) == 12 &&
                  offsetof(CoFindData, size) == 16 && offsetof(CoFindData, sizeHigh) == 20 &&
                  offsetof(CoFindData, name) == 24,
              "CoFindData field offsets");

// {4D0A2120-4E12-4032-9476-322D13A8C0D5}
VELMORA_GUID(IID_ICoFileFind, 0x4D0A2120, 0x4E12, 0x4032, 0x94, 0x76, 0x32, 0x2D, 0x13, 0xA8, 0xC0, 0xD5);

// The entries of one directory of a storage that match a pattern, in the storage's order. A new
// enumerator stands before its first entry ("pending"): the first Next delivers it. The entries
// "." and ".." are never delivered. An enumerator of an archive keeps its archive alive; one of
// a host directory works on its own snapshot of the directory.
struct ICoFileFind : IUnknown {
    // Delivers the pending entry, or advances to the next one, and copies it into *record.
    // E_FAIL when no entry is left (the record is then untouched).
    virtual HRESULT STDMETHODCALLTYPE Next(CoFindData* record) = 0;

    // Copies the current entry (the one Next or Skip reached last) into *record. E_FAIL when the
    // enumerator has found no entry.
    virtual HRESULT STDMETHODCALLTYPE GetCurrent(CoFindData* record) = 0;

    // Starts over: searches the pattern again and makes its first entry current and pending.
    // E_FAIL when nothing matches (callers treat that as an empty directory).
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;

    // Clears the pending state and advances `count` entries; the entry reached becomes current
    // and the next Next advances from it. E_FAIL as soon as no entry is left.
    virtual HRESULT STDMETHODCALLTYPE Skip(DWORD count) = 0;
};
