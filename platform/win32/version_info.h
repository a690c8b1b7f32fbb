// Version information of files. Linux files carry none, so a file has version information when
// it ends with a version block in the standard layout followed by a 12-byte trailer: the block's
// length (32-bit little-endian) and the tag "VLMVINFO". Every other file has none. A block is
// WORD length, WORD value length, WORD type (0 binary, 1 text), a key text (UTF-16, terminated)
// padded to 4 bytes, the value padded to 4 bytes, then its child blocks; the root's key is
// "VS_VERSION_INFO" and its value the fixed file information (signature 0xFEEF04BD). VerQueryValueW
// walks "\" (the fixed information), "\VarFileInfo\Translation" and
// "\StringFileInfo\<language><code page>\<name>" (keys compared without regard to case).
// Every length is checked against the data, so a malformed block is refused, never read past.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/types.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu

typedef UINT* PUINT;

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

extern "C" {

// The size of the file's version block; 0 with ERROR_RESOURCE_TYPE_NOT_FOUND when it has none, or
// the open error. *handle (when not null) is set to 0.
PLAT_API DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle);

// Copies the version block (at most `length` bytes) into `data`. FALSE with the errors of
// GetFileVersionInfoSizeW, or ERROR_INVALID_PARAMETER for null data.
PLAT_API BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD length, LPVOID data);

// Finds `subBlock` in the version block `block`: *value points into the block, *length is its
// value length (bytes for binary values, characters for texts). FALSE when it is not there or the
// block is malformed.
PLAT_API BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value, PUINT length);

}  // extern "C"

namespace plat {

// The version block of a file whose last `size` bytes are `tail` (the whole file, or at least its
// trailer and block): true with the block's offset within `tail` and its length when the trailer
// is there and the block's own length agrees with it.
PLAT_API bool FindVersionBlock(const std::uint8_t* tail, std::size_t size, std::size_t* offset, std::size_t* length);

// Validates a version block of `size` bytes (the root and every child fit their parents).
PLAT_API bool VersionBlockValid(const void* block, std::size_t size);

}  // namespace plat
