// The winmm sound call and the machine's sound device. These machines have no sound device:
// by default (VELMORA_SOUND_DEVICE "none" or unset) sndPlaySoundA plays nothing. With "record"
// the device is a recording sink that keeps every sound played, and with "record:FILE" it also
// appends one UTF-8 line per event to FILE, for a demo to show. Tests switch the setting in
// process. One looping sound per process. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/wave_file.h"
#include "platform/win32/types.h"

#define SND_SYNC 0x0000u
#define SND_ASYNC 0x0001u
#define SND_NODEFAULT 0x0002u
#define SND_MEMORY 0x0004u
#define SND_LOOP 0x0008u
#define SND_NOSTOP 0x0010u

extern "C" {

// Plays the WAV file `sound` (a path, mapped as file paths are) or, with null, stops the sound
// that plays. The forms offered: (path, SND_ASYNC | SND_LOOP) stops the looping sound, then
// reads the file and loops it on the device; TRUE when it plays. FALSE without a sound device,
// for a file that cannot be read, is larger than 64 MiB or is not a PCM WAV file. (null,
// SND_ASYNC) stops and answers TRUE. Any other form answers FALSE and changes nothing.
PLAT_API BOOL sndPlaySoundA(LPCSTR sound, UINT flags);

}

namespace plat {

// What a sound device event records.
enum class SoundEventKind {
    kLoopStart,    // sndPlaySoundA started a looping file
    kStop,         // the looping file stopped (a stop call, or replaced by the next play)
    kEngineSound,  // the engine played one instance of a wave sound
};

struct SoundEvent {
    SoundEventKind kind = SoundEventKind::kStop;
    std::string name;          // UTF-8: the host path of the file, or the engine sound's name
    WaveFormat format;         // kLoopStart: the file's format
    std::vector<uint8_t> pcm;  // kLoopStart: the bytes of the file's data chunk
    bool looping = false;
    LONGLONG time = 0;  // the process clock's counter (100-ns ticks) at the event
};

// True when the machine has a sound device: VELMORA_SOUND_DEVICE is "record" or "record:FILE".
PLAT_API bool SoundDevicePresent();

// The events the recording device kept since the last clear, oldest first.
PLAT_API std::vector<SoundEvent> SoundSinkEvents();
PLAT_API void SoundSinkClear();

// Plays one engine sound instance on the device: an event when a device is present, nothing
// without one. For the engine stand-in.
PLAT_API void SoundDevicePlayEngineSound(const std::string& name);

// The host path of the file that loops, or "" when none does.
PLAT_API std::string SoundLoopingFile();

// Why the calling thread's last sndPlaySoundA answered FALSE, in words ("" after a success).
PLAT_API std::string SoundLastFailure();

}  // namespace plat
