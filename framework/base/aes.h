// AES-256 (FIPS-197) in CBC mode, the cipher of encrypted archive chunks. Two implementations give
// identical output: portable lookup tables, and the processor's AES instructions (AES-NI) picked at
// run time when the processor has them. A key object is plain data once keyed: any number of
// threads may encrypt and decrypt with it at once; SetKey, Clear and ForcePath need exclusive use.
// Key material never outlives the object: the schedules are wiped on Clear and on destruction.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

namespace velmora {

// AES-256 key schedule for CBC encryption and decryption. Wipes its schedule on destruction and on
// Clear().
class Aes256 {
public:
    // Which implementation runs the rounds.
    enum class Path { kAuto, kPortable, kHardware };

    // No key: IsSet() is false and every encryption is refused.
    Aes256();
    // Wipes the schedules.
    ~Aes256();
    Aes256(const Aes256&) = delete;
    Aes256& operator=(const Aes256&) = delete;

    // Builds both schedules (encryption and decryption, 14 rounds) from the 32 key bytes; an old
    // key is replaced. The caller's key bytes are only read.
    void SetKey(const BYTE key[32]);

    // The archive's key form: `length` key bytes as given (1 to 32), copied into a zeroed 32-byte
    // buffer, so a shorter key is padded with zero bytes. The padded copy is wiped before return.
    // False (and the object keeps its previous state) for a null key, a length of 0 or above 32.
    bool SetKeyBytes(const BYTE* key, size_t length);

    // Wipes both schedules; IsSet() is false afterwards.
    void Clear();

    // True once a key was set and not cleared.
    bool IsSet() const { return set_; }

    // CBC over `length` bytes, starting from `iv` (which is not changed): `length` must be a
    // multiple of 16 (0 is accepted and does nothing). False, with nothing written, when the
    // length is not a multiple of 16, when no key is set, or for null pointers with a length other
    // than 0. `out` may equal `in` (in place); other overlaps are not supported.
    bool EncryptCbc(const BYTE iv[16], const BYTE* in, BYTE* out, size_t length) const;
    bool DecryptCbc(const BYTE iv[16], const BYTE* in, BYTE* out, size_t length) const;

    // True when the processor has the AES instructions (identification leaf 1, ECX bit 25). Asked
    // once, then remembered.
    static bool HardwareAvailable();

    // Tests and benchmarks force one path; kAuto (the default) takes the hardware path when it is
    // available. Forcing kHardware on a processor without it falls back to the portable path, so
    // the output is the same either way; ActivePath tells which one runs. The key stays set.
    void ForcePath(Path p);
    Path ActivePath() const { return hardware_ ? Path::kHardware : Path::kPortable; }

private:
    static constexpr int kRounds = 14;
    static constexpr int kScheduleBytes = 16 * (kRounds + 1);

    // Both paths share one schedule format: the 15 round keys as bytes, in FIPS-197 order for
    // encryption, and for decryption reversed with InvMixColumns applied to the inner 13 (the
    // equivalent inverse cipher, which the table path and the AESDEC instruction both run).
    alignas(16) BYTE enc_[kScheduleBytes];
    alignas(16) BYTE dec_[kScheduleBytes];
    bool set_ = false;
    bool hardware_ = false;  // the hardware path runs (chosen at construction or by ForcePath)
};

// The archive's initialisation vector: the MD5 of the key bytes as given (`keyLength` of them, not
// padded). `key` may be null only for a length of 0.
void ArchiveIv(const BYTE* key, size_t keyLength, BYTE iv[16]);

}  // namespace velmora
