// CCoMemFile: an ICoFile over one memory buffer, either its own (taken from the memory service and
// grown in steps of 40960 bytes as it is written past its end) or the caller's (fixed in size,
// never grown and never freed). For one thread at a time, like every file; it holds one
// reference on the memory service it copies, allocates and frees through.
#pragma once

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/memory.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

class CCoMemFile final : public plat::com::Object<CCoMemFile, plat::com::Entry<ICoFile, IID_ICoFile>> {
public:
    // The class map makes it only inside an outer object; the memory service makes it alone.
    static constexpr bool kAggregatable = true;

    // Sizes, capacities and positions stay below this (the buffer length is a 32-bit quantity).
    static constexpr ULONGLONG kLimit = 0x100000000ull;
    // The buffer grows in steps of this many bytes.
    static constexpr ULONGLONG kGrowthStep = 40960;

    // Binds the published memory service, when one is published, so that a file made through
    // the class map (no buffer, size 0) can grow on its first write. Never fails.
    HRESULT FinalConstruct();

    // Gives back the file's own buffer (never a caller's) and releases the memory service.
    void FinalRelease();

    // Set-up by the memory service, once, before the file is handed out.

    // Binds `memory` unless a service is bound already (FinalConstruct found one published).
    void BindMemoryIfNone(ICoMemory* memory);

    // Takes a buffer of `size` bytes (contents not cleared) whose data starts on a 16-byte
    // boundary, and stamps the file with the time now (seconds since 1970). Size and capacity
    // become `size`. E_OUTOFMEMORY when no service is bound, the block cannot be had or size + 15
    // does not fit in 32 bits.
    HRESULT AllocateBuffer(UINT size);

    // Uses the caller's `size` bytes at `buffer` as the file's contents and fixed capacity; time 0.
    void UseCallerBuffer(void* buffer, UINT size);

    // ICoFile as it applies to memory (see framework/include/velmora/file.h):
    // - Read of 0 bytes before the end fails with E_FAIL; at or past the end succeeds with 0.
    // - Seek and SetSize refuse targets that are negative or of 4 GB or more with E_FAIL. A Seek
    //   beyond the capacity first makes the file that long (SetSize); within it, only the position
    //   moves. SetSize never moves the position.
    // - Whenever the size grows over bytes never written (SetSize, a Seek past the capacity, a
    //   Write that starts past the end), those bytes read as zeros, as in a host file.
    // - Growth fails with E_FAIL, leaving everything as it was, for a caller's buffer, for 4 GB or
    //   more, when the block cannot be had, and while a LoadData address is out (growth would
    //   move the buffer under it): UnloadData first.
    // - LoadData returns the address inside the buffer, without a copy and without zeros after;
    //   null for a second call before UnloadData, length 0, a file of 2 GB or more, or a range
    //   that does not lie within the file.
    // - GetTime is seconds since 1970 when the buffer was made (0 over a caller's buffer) or what
    //   SetTime stored. Compression and keys: E_FAIL; never encrypted; Flush does nothing.
    // - A null buffer with a non-zero count to copy, and null out-pointers, give E_POINTER.
    BOOL STDMETHODCALLTYPE IsEOF() override;
    HRESULT STDMETHODCALLTYPE Flush() override;
    INT STDMETHODCALLTYPE GetCompression() override;
    HRESULT STDMETHODCALLTYPE GetTime(ULONGLONG* time) override;
    HRESULT STDMETHODCALLTYPE GetSize(ULONGLONG* size) override;
    HRESULT STDMETHODCALLTYPE GetPosition(ULONGLONG* position) override;
    BOOL STDMETHODCALLTYPE IsEncrypted() override;
    const BYTE* STDMETHODCALLTYPE LoadData(ULONGLONG offset, DWORD length) override;
    DWORD STDMETHODCALLTYPE ReadBytes(void* buffer, DWORD length) override;
    HRESULT STDMETHODCALLTYPE Read(void* buffer, DWORD length, DWORD* done) override;
    HRESULT STDMETHODCALLTYPE SetCompression(INT level) override;
    HRESULT STDMETHODCALLTYPE SetReadKey(const BYTE* key, DWORD length) override;
    HRESULT STDMETHODCALLTYPE SetKey(const BYTE* key, DWORD length) override;
    HRESULT STDMETHODCALLTYPE SetEndOfFile() override;
    HRESULT STDMETHODCALLTYPE Seek(LONGLONG distance, DWORD origin) override;
    HRESULT STDMETHODCALLTYPE SetSize(LONGLONG size) override;
    HRESULT STDMETHODCALLTYPE SetTime(ULONGLONG time) override;
    DWORD STDMETHODCALLTYPE GetLength() override;
    DWORD STDMETHODCALLTYPE Tell() override;
    void STDMETHODCALLTYPE UnloadData() override;
    DWORD STDMETHODCALLTYPE WriteBytes(const void* buffer, DWORD length) override;
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, DWORD length, DWORD* done) override;

private:
    // Makes the capacity at least `required` bytes (see Growth above). S_OK or E_FAIL.
    HRESULT Grow(ULONGLONG required);
    // Clears [from, to) of the buffer: bytes the size now covers that were never written.
    void ZeroFill(ULONGLONG from, ULONGLONG to);

    BYTE* block_ = nullptr;  // the file's own block; null over a caller's buffer
    BYTE* data_ = nullptr;   // the first byte of the contents
    bool callerOwned_ = false;
    ULONGLONG capacity_ = 0;
    ULONGLONG position_ = 0;
    ULONGLONG size_ = 0;
    ULONGLONG time_ = 0;
    const BYTE* loaded_ = nullptr;  // the address LoadData handed out, null when none is out
    plat::com::ComPtr<ICoMemory> memory_;
};

// The class map's creator of CCoMemFile: a file with no buffer and the published memory service
// bound (when there is one), asked for `iid`, aggregated when `outer` is given.
HRESULT CreateCoMemFile(IUnknown* outer, REFIID iid, void** out);

}  // namespace velmora
