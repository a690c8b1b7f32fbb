// CCoCode, the helper of the utility object that implements ICoCode: CRC-32, MD5, time-based
// identifiers and the sequence counter. It lives as a member of its owner (the utility) and has
// no identity of its own: AddRef, Release and QueryInterface go to the owner. Every method is
// thread-safe (the identifier state has its own lock, the counter is atomic, each digest uses a
// context of its own call).
#pragma once

#include <atomic>

#include "framework/core/uuid.h"
#include "framework/include/velmora/code.h"
#include "platform/com/object.h"

namespace velmora {

class CCoCode final : public plat::com::SubObject<ICoCode> {
public:
    // `owner` is the IUnknown (or any interface) of the object that embeds this helper; it must
    // outlive the helper's use, as a member does.
    explicit CCoCode(IUnknown* owner) : SubObject(owner) {}
    // The same with the identifier generator seeded with `processId` (tests).
    CCoCode(IUnknown* owner, DWORD processId) : SubObject(owner), uuids_(processId) {}

    // ICoCode (see framework/include/velmora/code.h).
    DWORD STDMETHODCALLTYPE CRC32(const void* data, UINT length) override;
    GUID* STDMETHODCALLTYPE CreateGUID(GUID* out) override;
    HRESULT STDMETHODCALLTYPE MD5(BYTE* digest, const void* data, INT length) override;
    ULONGLONG STDMETHODCALLTYPE NextSequence() override;

private:
    std::atomic<ULONGLONG> sequence_{0};
    UuidGenerator uuids_;
};

}  // namespace velmora
