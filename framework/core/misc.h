// CCoMisc (ICoMisc), the utility's object factory: host files and storages, logs, threads,
// synchronised-file placeholders, XML documents, further script systems, lists, pools, block
// streams, and the text loader.
// It lives as a member of the utility and has no identity of its own. It holds the framework
// file system and memory service, bound once while the utility is set up, before the factory is
// handed out; after that any thread may call it. It takes no lock: the objects it makes are
// independent of it and lock themselves.
//
// In-memory images, lists, pools, stacks and clock timers are asked for through the utility's
// staging section (utility_staging.h) after the factory's own argument checks.
#pragma once

#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

// The media subtype of an in-memory image of `bitsPerPixel` bits: RGB8, RGB565, RGB24 or
// ARGB32 for 8, 16, 24 and 32 bits, GUID_NULL for any other depth.
const GUID& ImageSubtypeForDepth(INT bitsPerPixel);

// The element size of a pool asked for `elementSize` bytes: rounded up to a multiple of 16.
// False when the rounded size is 0 or does not fit in 32 bits.
bool RoundPoolElementSize(DWORD elementSize, DWORD* rounded);

class CCoMisc final : public plat::com::SubObject<ICoMisc> {
public:
    explicit CCoMisc(IUnknown* owner) : SubObject(owner) {}

    // Keeps `fileSystem` and `memory` (a reference each, replacing those held; null: none).
    void Init(ICoFileSystem* fileSystem, ICoMemory* memory);
    // Drops both services.
    void Unbind();

    // ICoMisc (framework/include/velmora/utility.h). Every creating operation answers E_POINTER
    // for a null out and leaves *out null after every failure. Without a bound file system or
    // memory service (a utility not initialised) LoadTextFile and CreateReport answer E_FAIL.
    HRESULT STDMETHODCALLTYPE CreateFile(ICoFile** out, const WCHAR* path, DWORD access, DWORD disposition) override;
    HRESULT STDMETHODCALLTYPE CreateImage(IUnknown* owner, ICoImage** out, INT frames, INT width, INT height,
                                          INT bitsPerPixel) override;
    HRESULT STDMETHODCALLTYPE CreateList(ICoList** out, DWORD chunkSize, DWORD payloadSize) override;
    HRESULT STDMETHODCALLTYPE CreatePool(ICoPool** out, DWORD chunkSize, DWORD elementSize) override;
    HRESULT STDMETHODCALLTYPE CreateReport(ICoReport** out) override;
    HRESULT STDMETHODCALLTYPE CreateScriptSystem(ICoScriptSystem** out) override;
    HRESULT STDMETHODCALLTYPE CreateStack(ICoStack** out, ICoPool* pool, DWORD maxBlocks, DWORD blockSize) override;
    HRESULT STDMETHODCALLTYPE CreateReserved(void** out) override;
    HRESULT STDMETHODCALLTYPE CreateStorage(ICoStorage** out, const WCHAR* root) override;
    HRESULT STDMETHODCALLTYPE CreateSyncFile(ICoSyncFile** out) override;
    HRESULT STDMETHODCALLTYPE CreateThread(ICoThread** out, DWORD stackSize, void* context, CoThreadRoutine routine,
                                           void* parameter, bool suspended) override;
    HRESULT STDMETHODCALLTYPE CreateTimer(ICoTimer** out) override;
    HRESULT STDMETHODCALLTYPE LoadTextFile(ICoFile** out, const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE CreateXMLDoc(ICoXMLDoc** out) override;
    HRESULT STDMETHODCALLTYPE CreateClockTimer(ICoTimer** out) override;

private:
    plat::com::ComPtr<ICoFileSystem> fileSystem_;
    plat::com::ComPtr<ICoMemory> memory_;
};

}  // namespace velmora
