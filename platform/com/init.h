// COM and OLE initialisation. Nothing here needs setting up, so these calls only record, per
// thread, how often COM was initialised and in which concurrency model, and answer as Windows
// does: S_OK for the first initialisation of a thread, S_FALSE for each further one, and
// RPC_E_CHANGED_MODE for one that asks for the other model. Each successful initialisation is
// matched by one uninitialisation.
#pragma once

#include "platform/win32/types.h"

// Concurrency models and options of CoInitializeEx.
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

extern "C" {

// Initialises COM on the calling thread in the single-threaded apartment model.
PLAT_API HRESULT CoInitialize(LPVOID reserved);

// Initialises COM on the calling thread in the model `coInit` names. S_OK, S_FALSE or
// RPC_E_CHANGED_MODE as above (the last counts nothing); E_INVALIDARG for a non-null
// `reserved` or unknown flags.
PLAT_API HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);

// Takes back one initialisation of the calling thread; nothing when there is none.
PLAT_API void CoUninitialize();

// Initialises COM (single-threaded apartment) and OLE on the calling thread; the answers of
// CoInitializeEx.
PLAT_API HRESULT OleInitialize(LPVOID reserved);

// Takes back one OleInitialize of the calling thread (and its COM initialisation); nothing when
// there is none.
PLAT_API void OleUninitialize();

}
