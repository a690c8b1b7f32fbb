// Text files of any of four encodings (UTF-16LE or UTF-16BE with their byte-order marks, UTF-8
// with its mark, or the ANSI code page without one) loaded into memory as UTF-16LE text ending
// in one 0 character. The script loader and the XML documents read their files through it.
// DecodeText is a pure function on bytes; LoadTextFile adds the file and memory services.
// Both are thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/memory.h"
#include "platform/win32/types.h"

namespace velmora {

// How the bytes of a text file are read, chosen from their first bytes.
enum class TextEncoding {
    kUtf16Le,  // begins FF FE: the text after the mark is taken as it is
    kUtf16Be,  // begins FE FF: the text after the mark has its byte pairs swapped
    kUtf8,     // at least 4 bytes beginning EF BB BF: the text after the mark is UTF-8
    kAnsi,     // anything else: the whole file is in the ANSI code page
};

// The encoding of a file holding `bytes` (at least 2 of them for a mark to count).
TextEncoding DetectTextEncoding(std::span<const BYTE> bytes);

// The text of a file and what could not be read in it.
struct DecodedText {
    // S_OK; E_FAIL for fewer than 2 bytes, an 8-bit conversion giving no character or a code
    // page the platform cannot convert; E_OUTOFMEMORY when the text would not fit a memory file
    // (2 bytes a unit plus a 0 character, in 32 bits) or the input is 2 GB or more. The
    // size is checked before the text is allocated.
    HRESULT result = E_FAIL;
    std::u16string text;  // without mark and without the final 0 character
    // Bytes that are no character of the encoding (each became U+FFFD; a character cut at the
    // end counts its bytes), plus the last byte of a UTF-16 file of odd size, which is dropped.
    size_t replacedBytes = 0;
    size_t firstReplaced = 0;  // the file offset of the first such byte (when replacedBytes > 0)
};

// Decodes the whole content of a text file. `ansiCodePage` is the code page of files without a
// mark (CP_ACP is the platform's GetACP()). Invalid bytes become U+FFFD as the platform's
// MultiByteToWideChar makes them without its strict flag.
DecodedText DecodeText(std::span<const BYTE> bytes, UINT ansiCodePage);

// Opens `path` through `fileSystem` (GENERIC_READ, OPEN_EXISTING) and stores in *out (null
// first; the caller owns one reference) a new memory file of `memory` holding the text as
// UTF-16LE followed by one 0 character, its size exactly that. The open's failure is returned
// as it is; E_FAIL when the size cannot be read or is below 2 bytes, and for the failures of
// DecodeText; E_OUTOFMEMORY when the file cannot be loaded (2 GB or more) or the memory file's
// buffer cannot be had; E_POINTER for a null argument. Replaced or dropped bytes are reported
// as one warning line of the published log naming the file; the load still succeeds. The file
// on disk and the data its LoadData hands out are never changed.
HRESULT LoadTextFile(ICoFileSystem* fileSystem, ICoMemory* memory, const WCHAR* path, ICoFile** out);

}  // namespace velmora
