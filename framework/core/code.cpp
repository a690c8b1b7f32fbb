// ICoCode over the shared checksum routines and the identifier generator.
#include "framework/core/code.h"

#include "framework/base/checksum.h"

namespace velmora {

DWORD CCoCode::CRC32(const void* data, UINT length) { return Crc32(data, length); }

GUID* CCoCode::CreateGUID(GUID* out) {
    if (out != nullptr) *out = uuids_.Next();
    return out;
}

HRESULT CCoCode::MD5(BYTE* digest, const void* data, INT length) {
    // A context per call: concurrent digests do not share a buffer, and the one used is wiped.
    Md5Context context;
    return ComputeMD5(length, &context, digest, data);
}

ULONGLONG CCoCode::NextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed); }

}  // namespace velmora
