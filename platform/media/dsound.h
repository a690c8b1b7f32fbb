// The DirectSound stand-in "dsound.dll": a sound device object and its buffers, for the framework
// clock that counts with a looping buffer's play position. These machines have no sound device,
// so it is a null output device: buffers keep their bytes in memory and play nothing, and a
// playing buffer's play cursor moves with the process clock, at the buffer format's bytes per
// second from where Play found it, modulo the buffer size, rounded down to the block alignment.
// The write cursor runs a fixed 10 ms of bytes ahead. In manual clock mode the positions are
// exact, so tests choose them by advancing the clock.
//
// Offered: DirectSoundCreate8 for the default playback device, cooperative levels, a primary
// buffer (format only) and secondary buffers with Lock / Unlock (one lock at a time), looping
// Play and GetCurrentPosition. Nothing else of DirectSound exists. The module is off by default
// (builtin_modules.cpp). Objects are thread-safe; test switches are process-wide.
#pragma once

#include <cstddef>

#include "platform/com/unknown.h"
#include "platform/win32/types.h"

#define WAVE_FORMAT_PCM 1

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
typedef WAVEFORMATEX* LPWAVEFORMATEX;
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;

// A buffer's description. dwSize must be sizeof(DSBUFFERDESC) of this (64-bit) layout.
struct DSBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    LPWAVEFORMATEX lpwfxFormat;
    GUID guid3DAlgorithm;
};
static_assert(sizeof(DSBUFFERDESC) == 40);
typedef const DSBUFFERDESC* LPCDSBUFFERDESC;

// Cooperative levels.
#define DSSCL_NORMAL 0x1u
#define DSSCL_PRIORITY 0x2u
#define DSSCL_EXCLUSIVE 0x3u
#define DSSCL_WRITEPRIMARY 0x4u

// Buffer capabilities. Only DSBCAPS_PRIMARYBUFFER changes what a buffer is; the others are
// accepted and kept.
#define DSBCAPS_PRIMARYBUFFER 0x00000001u
#define DSBCAPS_STATIC 0x00000002u
#define DSBCAPS_LOCHARDWARE 0x00000004u
#define DSBCAPS_LOCSOFTWARE 0x00000008u
#define DSBCAPS_CTRLFREQUENCY 0x00000020u
#define DSBCAPS_CTRLPAN 0x00000040u
#define DSBCAPS_CTRLVOLUME 0x00000080u
#define DSBCAPS_CTRLPOSITIONNOTIFY 0x00000100u
#define DSBCAPS_STICKYFOCUS 0x00004000u
#define DSBCAPS_GLOBALFOCUS 0x00008000u
#define DSBCAPS_GETCURRENTPOSITION2 0x00010000u

#define DSBLOCK_FROMWRITECURSOR 0x1u
#define DSBLOCK_ENTIREBUFFER 0x2u

#define DSBPLAY_LOOPING 0x1u

// Secondary buffer sizes.
#define DSBSIZE_MIN 4u
#define DSBSIZE_MAX 0x0FFFFFFFu

#define DSERR_INVALIDPARAM E_INVALIDARG
#define DSERR_NOAGGREGATION CLASS_E_NOAGGREGATION
#define DSERR_OUTOFMEMORY E_OUTOFMEMORY
#define DSERR_INVALIDCALL HR_(0x88780032)
#define DSERR_PRIOLEVELNEEDED HR_(0x88780046)
#define DSERR_BADFORMAT HR_(0x88780064)
#define DSERR_NODRIVER HR_(0x88780078)

// Interface ids of this stand-in; nothing outside the process depends on their values.
// {1A0B5C31-6D4E-4F82-9C3B-7E2D8A61F405}
VELMORA_GUID(IID_IDirectSound8, 0x1A0B5C31, 0x6D4E, 0x4F82, 0x9C, 0x3B, 0x7E, 0x2D, 0x8A, 0x61, 0xF4, 0x05);
// {5E7C2A90-3B14-4D6F-A8E2-91C4D3B6075A}
VELMORA_GUID(IID_IDirectSoundBuffer, 0x5E7C2A90, 0x3B14, 0x4D6F, 0xA8, 0xE2, 0x91, 0xC4, 0xD3, 0xB6, 0x07, 0x5A);
// The default playback device: null or this id.
// {8C3F0E27-51A9-4B6D-B0D4-2F6E93A1C8B3}
VELMORA_GUID(DSDEVID_DefaultPlayback, 0x8C3F0E27, 0x51A9, 0x4B6D, 0xB0, 0xD4, 0x2F, 0x6E, 0x93, 0xA1, 0xC8, 0xB3);

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// A sound buffer: the primary buffer (the device's mix format, no data) or a secondary buffer.
struct IDirectSoundBuffer : IUnknown {
    // The play and write cursors in bytes (either pointer may be null, not both:
    // DSERR_INVALIDPARAM). A stopped buffer answers where it stands, both cursors the same.
    // DSERR_INVALIDCALL on the primary buffer.
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPosition(DWORD* play, DWORD* write) = 0;
    // Locks `bytes` bytes from `offset` (DSBLOCK_FROMWRITECURSOR: from the write cursor;
    // DSBLOCK_ENTIREBUFFER: the whole buffer, `bytes` ignored) for writing: the part up to the
    // buffer's end in *first / *firstBytes, the rest from its start in *second / *secondBytes
    // (null / 0 when nothing wraps; a wrapping lock without those pointers is
    // DSERR_INVALIDPARAM). One lock at a time: DSERR_INVALIDCALL while locked, and on the
    // primary buffer. DSERR_INVALIDPARAM for an offset past the end or 0 or too many bytes.
    virtual HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, void** first, DWORD* firstBytes, void** second,
                                           DWORD* secondBytes, DWORD flags) = 0;
    // Plays the buffer from where it stands; only looping play (DSBPLAY_LOOPING) exists, and
    // `reserved` and `priority` must be 0 (else DSERR_INVALIDPARAM). A playing buffer goes on.
    // DSERR_INVALIDCALL on the primary buffer.
    virtual HRESULT STDMETHODCALLTYPE Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
    // Sets the primary buffer's format: PCM, 1 or 2 channels, 8 or 16 bits, 100 to 200,000
    // samples per second, block alignment and bytes per second matching (else DSERR_BADFORMAT;
    // null DSERR_INVALIDPARAM). Needs the priority level or above (DSERR_PRIOLEVELNEEDED);
    // DSERR_INVALIDCALL on a secondary buffer.
    virtual HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX format) = 0;
    // Ends the lock: the pointers must be the ones Lock gave and the counts at most theirs
    // (DSERR_INVALIDPARAM otherwise; DSERR_INVALIDCALL without a lock).
    virtual HRESULT STDMETHODCALLTYPE Unlock(void* first, DWORD firstBytes, void* second, DWORD secondBytes) = 0;
};
typedef IDirectSoundBuffer* LPDIRECTSOUNDBUFFER;

// The sound device object.
struct IDirectSound8 : IUnknown {
    // Makes a buffer as `desc` describes (dwSize exactly sizeof(DSBUFFERDESC)): with
    // DSBCAPS_PRIMARYBUFFER the primary buffer (no size, no format), else a secondary buffer of
    // DSBSIZE_MIN to DSBSIZE_MAX bytes, filled with zeros, in a format as SetFormat accepts.
    // DSERR_INVALIDPARAM for a bad description or a null out, DSERR_BADFORMAT for a bad format,
    // DSERR_NOAGGREGATION with an outer object, DSERR_PRIOLEVELNEEDED before a cooperative level
    // is set. *out null on failure.
    virtual HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* out,
                                                        IUnknown* outer) = 0;
    // Sets the cooperative level (DSSCL_NORMAL to DSSCL_WRITEPRIMARY) for the window `window`,
    // which must not be null (DSERR_INVALIDPARAM for either).
    virtual HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) = 0;
};
typedef IDirectSound8* LPDIRECTSOUND8;

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

extern "C" {

// Makes the sound device object of `device` (null or DSDEVID_DefaultPlayback; any other id is
// DSERR_NODRIVER). DSERR_INVALIDPARAM for a null out, DSERR_NOAGGREGATION with an outer object;
// *out null on failure.
PLAT_API HRESULT DirectSoundCreate8(const GUID* device, LPDIRECTSOUND8* out, IUnknown* outer);

}

namespace plat {

// Test switches of the stand-in.

// Makes the `nth` next call (1: the very next) of the operation `operation` answer `result`
// without doing anything: "DirectSoundCreate8", "SetCooperativeLevel", "CreateSoundBuffer",
// "SetFormat", "Lock", "Unlock", "Play" or "GetCurrentPosition". False for another name or an
// nth below 1. One pending failure per operation: a new one replaces it.
PLAT_API bool DirectSoundFailCall(const char* operation, int nth, HRESULT result);

// Makes the next `count` GetCurrentPosition calls answer E_FAIL.
PLAT_API void DirectSoundFailPositionReads(int count);

// Takes every pending failure back.
PLAT_API void DirectSoundClearFailures();

// How many device objects and buffers live now.
PLAT_API int DirectSoundLiveObjects();

// How many GetCurrentPosition calls have answered since the process began, failed ones too.
PLAT_API long long DirectSoundPositionReads();

}  // namespace plat
