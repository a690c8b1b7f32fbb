/*
 * Keeps two counters and the chosen model per thread, and answers initialisation calls from them
 * without locking. OLE calls go through the COM ones, so each successful OleInitialize raises both
 * counts.
 */
#include "platform/com/init.h"

#include "platform/win32/errors.h"

namespace {

struct ThreadInit {
    ULONG comCount = 0;
    ULONG oleCount = 0;
    bool multithreaded = false;  // the model of the first initialisation, while comCount > 0
};
thread_local ThreadInit t_init;

constexpr DWORD kKnownFlags =
    COINIT_MULTITHREADED | COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

extern "C" {

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
    if (reserved != nullptr || (coInit & ~kKnownFlags) != 0) return E_INVALIDARG;
    // The multithreaded model is the value 0 and cannot be tested as a bit, so a missing apartment
    // bit stands for it.
    const bool multithreaded = (coInit & COINIT_APARTMENTTHREADED) == 0;
    if (t_init.comCount > 0) {
        if (multithreaded != t_init.multithreaded) return RPC_E_CHANGED_MODE;
        ++t_init.comCount;
        return S_FALSE;
    }
    t_init.comCount = 1;
    t_init.multithreaded = multithreaded;
    return S_OK;
}

void CoUninitialize() {
    if (t_init.comCount > 0) --t_init.comCount;
}

HRESULT OleInitialize(LPVOID reserved) {
    HRESULT hr = CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
    // S_FALSE is a success too, so repeated calls are counted and each needs its own
    // OleUninitialize.
    if (SUCCEEDED(hr)) ++t_init.oleCount;
    return hr;
}

void OleUninitialize() {
    if (t_init.oleCount == 0) return;
    --t_init.oleCount;
    CoUninitialize();
}

}
