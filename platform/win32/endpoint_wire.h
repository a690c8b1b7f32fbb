// The datagram that carries one message to a window of another process: a 24-byte header of
// six little-endian 32-bit words {magic "VWM1", message, wParam, lParam, dwData, cbData} and then
// exactly cbData bytes (at most 128 KiB). Only WM_COPYDATA and WM_CLOSE travel; a WM_CLOSE
// carries no data. Encoding and decoding are pure functions, so tests and the fuzz target drive
// them without sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/types.h"

namespace plat::endpoint {

constexpr size_t kHeaderSize = 24;
constexpr size_t kMaxData = 128 * 1024;
constexpr UINT kCopyDataMessage = 0x004A;  // WM_COPYDATA
constexpr UINT kCloseMessage = 0x0010;     // WM_CLOSE

// A message as it arrived. `data` points into the datagram decoded.
struct WireMessage {
    UINT msg = 0;
    DWORD wParam = 0;
    DWORD lParam = 0;
    DWORD dwData = 0;
    const BYTE* data = nullptr;
    size_t size = 0;
};

// Why a datagram was refused, or Accepted.
enum class WireVerdict {
    Accepted,
    Short,        // fewer bytes than a header
    BadMagic,     // not "VWM1"
    BadLength,    // cbData differs from the bytes that follow, is above the bound, or a close has data
    NotAllowed,   // a message other than WM_COPYDATA and WM_CLOSE
};

// Writes the header of a message with `size` data bytes into `header`.
PLAT_API void EncodeHeader(UINT msg, DWORD wParam, DWORD lParam, DWORD dwData, DWORD size,
                           BYTE header[kHeaderSize]);

// Decodes the `length` bytes at `bytes`. On Accepted fills *out (its data points into `bytes`);
// otherwise leaves *out as it was.
PLAT_API WireVerdict DecodeDatagram(const void* bytes, size_t length, WireMessage* out);

// How many datagrams this process's endpoints have dropped (foreign user, no credentials,
// refused by DecodeDatagram, too long, or nobody to deliver to). For tests.
PLAT_API uint64_t DroppedDatagrams();

}  // namespace plat::endpoint

#include "platform/win32/endpoint.h"

namespace plat::endpoint {

// The delivery function set last (null when none), so a test that takes deliveries over can
// hand them back.
PLAT_API DeliverFn CurrentDelivery();

}  // namespace plat::endpoint
