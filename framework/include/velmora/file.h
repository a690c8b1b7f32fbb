// One open file of any storage (a host directory, an archive or memory), the framework's only
// file abstraction. A file takes no lock: one thread at a time per file. A file does not keep
// the storage that opened it alive: release every file before its storage.
#pragma once

#include "framework/include/velmora/base.h"

// {FB7F3726-7906-4357-A181-28AFF40F4BF6}
VELMORA_GUID(IID_ICoFile, 0xFB7F3726, 0x7906, 0x4357, 0xA1, 0x81, 0x28, 0xAF, 0xF4, 0x0F, 0x4B, 0xF6);
// {2223BF2D-758D-4E1C-AEBB-7C466F09D924}
VELMORA_GUID(IID_ICoSyncFile, 0x2223BF2D, 0x758D, 0x4E1C, 0xAE, 0xBB, 0x7C, 0x46, 0x6F, 0x09, 0xD9, 0x24);

// File times are opaque 64-bit values whose unit depends on the kind of file: host files use
// FILETIME (100 ns since 1601), archive and memory files seconds since 1970; nothing converts
// between the two.
struct ICoFile : IUnknown {
    // 1 when the position is at or past the end of the file, 0 otherwise and when either cannot
    // be read.
    virtual BOOL STDMETHODCALLTYPE IsEOF() = 0;

    // Writes buffered data through to the storage. A read-only archive gives E_ACCESSDENIED.
    virtual HRESULT STDMETHODCALLTYPE Flush() = 0;

    // The file's compression level: 0 (none), 1, 9 or -1 (zlib's default). Files that cannot
    // be compressed (host and memory files) return the value E_FAIL in place of a level.
    virtual INT STDMETHODCALLTYPE GetCompression() = 0;

    // Stores the file's time (see above) in *time.
    virtual HRESULT STDMETHODCALLTYPE GetTime(ULONGLONG* time) = 0;

    // Stores the length of the file in bytes in *size.
    virtual HRESULT STDMETHODCALLTYPE GetSize(ULONGLONG* size) = 0;

    // Stores the current position in *position.
    virtual HRESULT STDMETHODCALLTYPE GetPosition(ULONGLONG* position) = 0;

    // 1 when the file is stored encrypted (archive files only), else 0.
    virtual BOOL STDMETHODCALLTYPE IsEncrypted() = 0;

    // Makes `length` bytes from `offset` readable in one block and returns its address, or null
    // on failure. A length of 0xFFFFFFFF means up to the end; a length of 0, a range past the
    // end and files of 2 GB or more give null. Host and archive files copy the range into a
    // 16-byte-aligned block followed by four zero bytes and leave the position as it was; a
    // memory file returns the address inside its own buffer (no copy, no zeros), which moves when
    // the file grows. One block at a time: a second call before UnloadData returns null. The
    // block belongs to the file and stays valid until UnloadData or the file's release.
    virtual const BYTE* STDMETHODCALLTYPE LoadData(ULONGLONG offset, DWORD length) = 0;

    // Read without a count pointer: returns the number of bytes read, 0 on failure.
    virtual DWORD STDMETHODCALLTYPE ReadBytes(void* buffer, DWORD length) = 0;

    // Reads up to `length` bytes at the position into `buffer` and advances the position by the
    // count read, which goes to *done (set to 0 first). At or past the end it succeeds with 0
    // bytes. Host and memory files accept a null `done`; pass one for the other kinds.
    virtual HRESULT STDMETHODCALLTYPE Read(void* buffer, DWORD length, DWORD* done) = 0;

    // Chooses the compression level (0, 1, 9 or -1) of an empty archive file; other files, and
    // archive files that already hold data, give E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE SetCompression(INT level) = 0;

    // Sets the key that encrypted data is read with (archive files; others E_FAIL).
    virtual HRESULT STDMETHODCALLTYPE SetReadKey(const BYTE* key, DWORD length) = 0;

    // Sets the key that data is encrypted with when written (archive files; others E_FAIL).
    virtual HRESULT STDMETHODCALLTYPE SetKey(const BYTE* key, DWORD length) = 0;

    // Cuts or extends the file to end at the current position.
    virtual HRESULT STDMETHODCALLTYPE SetEndOfFile() = 0;

    // Moves the position by `distance` from origin 0 (the start), 1 (the current position) or 2
    // (the end). Archive files refuse a distance that is negative or of 4 GB or more with E_FAIL;
    // a memory file grows to a target beyond its capacity.
    virtual HRESULT STDMETHODCALLTYPE Seek(LONGLONG distance, DWORD origin) = 0;

    // Makes the file `size` bytes long. Archive files refuse sizes of 4 GB or more (E_FAIL).
    virtual HRESULT STDMETHODCALLTYPE SetSize(LONGLONG size) = 0;

    // Sets the file's time (see above).
    virtual HRESULT STDMETHODCALLTYPE SetTime(ULONGLONG time) = 0;

    // The low 32 bits of the size; 0 or 0xFFFFFFFF when it cannot be read (by kind of file).
    virtual DWORD STDMETHODCALLTYPE GetLength() = 0;

    // The low 32 bits of the position, 0 when it cannot be read.
    virtual DWORD STDMETHODCALLTYPE Tell() = 0;

    // Gives back the block of LoadData; nothing when none is out.
    virtual void STDMETHODCALLTYPE UnloadData() = 0;

    // Write without a count pointer: returns the number of bytes written, 0 on failure.
    virtual DWORD STDMETHODCALLTYPE WriteBytes(const void* buffer, DWORD length) = 0;

    // Writes `length` bytes at the position, extending the file as needed, and advances the
    // position; the count goes to *done (set to 0 first). Host, archive and memory files accept a
    // null `done`. A read-only archive gives E_ACCESSDENIED.
    virtual HRESULT STDMETHODCALLTYPE Write(const void* buffer, DWORD length, DWORD* done) = 0;
};

// The face of the synchronised-file placeholder object. It has no operations of its own, and
// that object answers only IUnknown and this interface, not ICoFile.
struct ICoSyncFile : IUnknown {};
