// The shared steps of the Create... calls of named kernel objects (events, semaphores, mutexes):
// the ANSI name read in the ANSI code page, and the find-or-make in the process's name table with
// the last error Windows gives (ERROR_ALREADY_EXISTS for an open of a live object, ERROR_INVALID_HANDLE
// for a name that another kind of object holds).
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/wstr.h"

namespace plat {

// Calls `call` with the name of an ANSI call in UTF-16 (null stays null); ERROR_INVALID_NAME when
// the bytes are not text of the ANSI code page.
template <class Call>
HANDLE WithWideName(LPCSTR name, Call call) {
    std::u16string wide;
    if (name && !MultiByteToUtf16(GetACP(), name, wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return call(name ? wide.c_str() : nullptr);
}

// Makes a new object with `make` (which returns ObjectRef<T>), or opens the live one of `name`,
// and returns a handle to it.
template <class T, class Make>
HANDLE CreateNamedObject(LPCWSTR name, Make make) {
    if (!name || !*name) {
        ObjectRef<T> object = make();
        SetLastError(ERROR_SUCCESS);
        return NewHandle(object.get());
    }
    std::u16string_view view(name);
    if (view.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    NamedObject named = FindOrCreateNamed(view, [&]() -> KernelObject* { return make().Detach(); });
    if (!named.object) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (named.object->type() != T::kType) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE handle = NewHandle(named.object.get());
    SetLastError(named.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

}  // namespace plat
