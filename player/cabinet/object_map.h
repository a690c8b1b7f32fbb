// The player's own COM classes, made in-process from one table of class ids and their factories,
// without the registry or CoCreateInstance. The only class is the serial-port component.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/unknown.h"

namespace cabinet {

// Makes an object of class `clsid` through its factory and stores its `riid` face in *out (one
// reference). REGDB_E_CLASSNOTREG for a class the table does not hold; otherwise what the
// factory answers. *out is null on every failure.
HRESULT CreatePlayerObject(REFCLSID clsid, IUnknown* outer, REFIID riid, void** out);

}  // namespace cabinet
