// The class map of the framework library: every class DllGetClassObject serves, in the map's
// fixed order, with its registry script id, how its factory creates it and where its factory
// is. A class that a later part of the library builds has no factory yet and is listed here as
// such (the one place that says which classes exist). Constant data; thread-safe.
#pragma once

#include <cstddef>
#include <span>

#include "platform/com/guid.h"
#include "platform/win32/types.h"

namespace velmora {

// How a class's factory treats the outer object of IClassFactory::CreateInstance.
enum class ClassCreation {
    kAlone,       // made on its own (an outer object is refused)
    kAggregated,  // made only inside an outer object; without one: E_FAIL and a null out
};

// Hands out the class's one factory (made on first use and kept for the life of the module),
// asked for `iid`, as DllGetClassObject answers it.
typedef HRESULT (*GetClassObjectFn)(REFIID iid, void** out);

struct ClassMapEntry {
    const CLSID* clsid;
    const char* name;  // the class's name, for messages and tests
    UINT scriptId;     // the registry script the class declares
    ClassCreation creation;
    GetClassObjectFn getClassObject;  // null: the class is not built yet
};

// The 32 entries, in the class map's order.
std::span<const ClassMapEntry> ClassMap();

// The entry of `clsid`, or null when the class map has none.
const ClassMapEntry* FindClass(REFCLSID clsid);

}  // namespace velmora
