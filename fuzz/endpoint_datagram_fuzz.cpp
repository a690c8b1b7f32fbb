// Feeds arbitrary datagrams to the endpoint decoder. Checks: an accepted datagram is a
// WM_COPYDATA or a data-less WM_CLOSE whose cbData is exactly the bytes that follow, within the
// bound, and its header re-encodes to the same bytes; nothing else is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/win32/endpoint_wire.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace plat::endpoint;
    WireMessage m;
    const WireVerdict verdict = DecodeDatagram(data, size, &m);
    if (verdict != WireVerdict::Accepted) return 0;
    Check(size >= kHeaderSize && m.size == size - kHeaderSize && m.size <= kMaxData);
    Check(m.data == data + kHeaderSize);
    Check(m.msg == kCopyDataMessage || (m.msg == kCloseMessage && m.size == 0));
    BYTE header[kHeaderSize];
    EncodeHeader(m.msg, m.wParam, m.lParam, m.dwData, static_cast<DWORD>(m.size), header);
    Check(std::memcmp(header, data, kHeaderSize) == 0);
    return 0;
}
