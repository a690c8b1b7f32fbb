// A small shared library that the module tests load at run time: an exported function, a
// counter that its constructor sets on every load, and a string table that it hands to the
// platform from its own start-up call, as a plug-in does.
#include "platform/win32/module.h"
#include "platform/win32/resource.h"

#define TESTLIB_API extern "C" __attribute__((visibility("default")))

namespace {

int g_constructed = 0;

__attribute__((constructor)) void OnLoad() { ++g_constructed; }

const plat::StringResource kStrings[] = {
    {1, u"testlib one"},
    {2, u"testlib two"},
};

}  // namespace

TESTLIB_API int TestLibAdd(int a, int b) { return a + b; }

// How many times the constructor ran in this copy of the library: 1 after every fresh load.
TESTLIB_API int TestLibConstructed() { return g_constructed; }

// The library's start-up: finds its own module and hands over its string table. 1 on success.
TESTLIB_API int TestLibStartup() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&kStrings), &self))
        return 0;
    return plat::SetModuleStrings(self, kStrings, sizeof(kStrings) / sizeof(kStrings[0])) ? 1 : 0;
}
