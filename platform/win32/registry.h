// The registry: one in-memory tree of keys and values per process, under the Windows calls. It
// lives as long as the process and is not saved anywhere. Thread-safe: every call is atomic.
// Return values are Win32 error codes (ERROR_SUCCESS, ...), not HRESULTs.
//
// - Key and value names compare without regard to case, folding only A-Z; a key keeps the case
//   it was created with. Paths separate keys with '\' only ('/' is an ordinary character); a
//   leading '\' or an empty component is ERROR_BAD_PATHNAME, one trailing '\' is ignored. A key
//   name has at most 255 units, a value name at most 16383 (else ERROR_INVALID_PARAMETER).
// - Subkeys enumerate in the order of their names (compared as upper case, as Windows does),
//   values in the order they were first set. An index stays valid while the key is not changed.
// - HKEY_CLASSES_ROOT is a merged view of HKEY_CURRENT_USER\Software\Classes over
//   HKEY_LOCAL_MACHINE\Software\Classes: reads find the user's key or value first, enumerations
//   list both (the user's entry wins a name they share). A value is written to the user's copy
//   of the key when the user has one, else to the machine's, and a new key is made beside its
//   parent's user copy when there is one, else in the machine's tree; at the root of the view
//   both always go to HKEY_LOCAL_MACHINE\Software\Classes. Deleting through the view deletes the user's copy
//   when there is one, else the machine's.
// - Access masks, options and security attributes are accepted and not enforced: any handle
//   may read and write. A handle to a key that was deleted answers ERROR_KEY_DELETED.
// - The tree starts with HKEY_LOCAL_MACHINE\SOFTWARE\Classes, HKEY_CURRENT_USER\Software\Classes
//   and one key HKEY_LOCAL_MACHINE\HARDWARE\DESCRIPTION\System\CentralProcessor\<n> per processor
//   (at most 64) listed in /proc/cpuinfo (the setting VELMORA_CPUINFO names another file), with
//   "ProcessorNameString" (REG_SZ, its "model name", trimmed; "Unknown processor" when absent)
//   and "~MHz" (REG_DWORD, its "cpu MHz" rounded; left out when absent).
#pragma once

#include "platform/win32/types.h"

typedef DWORD REGSAM;
typedef HKEY* PHKEY;
typedef LONG* PLONG;
typedef FILETIME* PFILETIME;

// The predefined keys, always open. Closing one does nothing.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000000u))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000001u))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000002u))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000003u))))

// Value types. Data is kept as the bytes given, except that string types always end in a 0
// unit (REG_MULTI_SZ in two), added when the data does not.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// Access rights (recorded nowhere, checked never).
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE 0x20019
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x0
#define REG_OPTION_VOLATILE 0x1

// Dispositions of RegCreateKeyExW.
#define REG_CREATED_NEW_KEY 0x1
#define REG_OPENED_EXISTING_KEY 0x2

extern "C" {

// Opens `subKey` of `key` (null or "": `key` itself), creating it and any missing keys on the way,
// and stores a new handle in *result (null on failure). `cls` is the class text of a new key.
// *disposition (when not null) tells whether the key was created. ERROR_INVALID_PARAMETER for a
// null `result` or a non-zero `reserved`; ERROR_INVALID_HANDLE for an unknown `key`.
PLAT_API LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options,
                              REGSAM sam, LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
PLAT_API LONG RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);

// Opens the existing `subKey` of `key` (null or "": a new handle to `key`) into *result (null on
// failure). ERROR_FILE_NOT_FOUND when it does not exist. RegOpenKeyW with no subkey hands back
// `key` itself, as Windows does.
PLAT_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
PLAT_API LONG RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);

// Closes a handle. ERROR_INVALID_HANDLE for one that is not open.
PLAT_API LONG RegCloseKey(HKEY key);

// Sets value `name` (null or "": the key's default value) to `size` bytes of `data` of `type`.
// A REG_SZ size counts bytes including the terminator. ERROR_INVALID_PARAMETER for null data
// with a non-zero size, a REG_DWORD not of 4 bytes or a REG_QWORD not of 8.
PLAT_API LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

// Reads value `name` (null or "": the default value). *type (when not null) gets its type. With
// null `data` and a non-null `size`, *size gets the bytes needed. When *size is too small:
// ERROR_MORE_DATA, *size = bytes needed, `data` untouched. ERROR_FILE_NOT_FOUND for a missing
// value (a default value never set is missing); ERROR_INVALID_PARAMETER for data without a
// size or a non-null `reserved`.
PLAT_API LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);

// Sets the default value of `subKey` (created when missing; null or "": `key` itself) to the
// string `data`; `type` must be REG_SZ and `size` is ignored.
PLAT_API LONG RegSetValueW(HKEY key, LPCWSTR subKey, DWORD type, LPCWSTR data, DWORD size);
// Reads the default value of the existing `subKey` as a string into `data` of *size bytes (a key
// without a default value reads as ""). Size query and ERROR_MORE_DATA as RegQueryValueExW.
PLAT_API LONG RegQueryValueW(HKEY key, LPCWSTR subKey, LPWSTR data, PLONG size);

// Deletes `subKey` of `key` ("": `key` itself) with its values. ERROR_ACCESS_DENIED when it has
// subkeys or is a predefined key; ERROR_FILE_NOT_FOUND when it does not exist.
PLAT_API LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes `subKey` with everything under it; with a null `subKey`, deletes every subkey and
// value of `key`, which itself stays.
PLAT_API LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// Deletes value `name` (null or "": the default value). ERROR_FILE_NOT_FOUND when missing.
PLAT_API LONG RegDeleteValueW(HKEY key, LPCWSTR name);

// The name of subkey `index` into `name` of *nameSize units; on success *nameSize gets its
// length without the terminator. ERROR_MORE_DATA when it does not fit (nothing is written),
// ERROR_NO_MORE_ITEMS for an index past the end. The class text goes to `cls` likewise (when not
// null), the last write time to *lastWrite (when not null).
PLAT_API LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved,
                            LPWSTR cls, LPDWORD clsSize, PFILETIME lastWrite);
PLAT_API LONG RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameSize);

// Value `index`: its name as RegEnumKeyExW gives a key's, its type and its data as
// RegQueryValueExW gives them (data and size may be null). ERROR_MORE_DATA when the name or the
// data does not fit; ERROR_NO_MORE_ITEMS past the end.
PLAT_API LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved,
                            LPDWORD type, LPBYTE data, LPDWORD dataSize);

// Facts about a key, each out-pointer optional: class text, number of subkeys, longest subkey
// name and class (units, without terminator), number of values, longest value name (units) and
// longest value data (bytes), security descriptor size (0: there is none), last write time.
PLAT_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD clsSize, LPDWORD reserved, LPDWORD subKeys,
                               LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                               LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                               LPDWORD securityDescriptorSize, PFILETIME lastWrite);

}

namespace plat {

// Puts the registry back to its starting state (above), rereading the processor facts. Handles
// open on the old tree answer ERROR_KEY_DELETED until closed. For tests.
PLAT_API void ResetRegistry();

}  // namespace plat
