// Locale identifiers and the thread locale. The system and user default locale is Chinese
// (PRC), 0x0804, matching the ANSI code page 936, unless the setting VELMORA_LCID names another.
// Each thread has its own locale, which starts as the system default. Thread-safe.
#pragma once

#include "platform/win32/types.h"

typedef DWORD LCID;
typedef WORD LANGID;

// A language id is a primary language (low 10 bits) and a sublanguage (high 6 bits); a locale
// id is a language id and a sort id (bits 16-19). Bits 20-31 are reserved and must be 0.
#define MAKELANGID(p, s) (static_cast<WORD>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p)))
#define PRIMARYLANGID(lgid) (static_cast<WORD>(lgid) & 0x3ff)
#define SUBLANGID(lgid) (static_cast<WORD>(lgid) >> 10)
#define MAKELCID(lgid, srtid) \
    (static_cast<DWORD>((static_cast<DWORD>(static_cast<WORD>(srtid)) << 16) | static_cast<DWORD>(static_cast<WORD>(lgid))))
#define LANGIDFROMLCID(lcid) (static_cast<WORD>(lcid))
#define SORTIDFROMLCID(lcid) (static_cast<WORD>((static_cast<DWORD>(lcid) >> 16) & 0xf))

#define LANG_NEUTRAL 0x00
#define LANG_CHINESE 0x04
#define LANG_GERMAN 0x07
#define LANG_ENGLISH 0x09
#define LANG_FRENCH 0x0c
#define LANG_JAPANESE 0x11
#define LANG_KOREAN 0x12

#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_CHINESE_TRADITIONAL 0x01
#define SUBLANG_CHINESE_SIMPLIFIED 0x02
#define SUBLANG_ENGLISH_US 0x01
#define SUBLANG_ENGLISH_UK 0x02

#define SORT_DEFAULT 0x0

// Stand-ins for "whatever the system / user default is"; SetThreadLocale resolves them.
#define LOCALE_SYSTEM_DEFAULT MAKELCID(MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT), SORT_DEFAULT)
#define LOCALE_USER_DEFAULT MAKELCID(MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), SORT_DEFAULT)

extern "C" {

// The system (and user) default locale: the setting VELMORA_LCID, read on every call as a
// decimal or 0x-prefixed hexadecimal number, when it is a valid locale id (a primary language,
// no reserved bits); otherwise 0x0804.
PLAT_API LCID GetSystemDefaultLCID();
PLAT_API LCID GetUserDefaultLCID();
PLAT_API LANGID GetSystemDefaultLangID();
PLAT_API LANGID GetUserDefaultLangID();

// The calling thread's locale: what it last set, or the system default while it set none.
PLAT_API LCID GetThreadLocale();

// Sets the calling thread's locale; other threads are not affected. LOCALE_SYSTEM_DEFAULT and
// LOCALE_USER_DEFAULT set the default locale's id. FALSE with ERROR_INVALID_PARAMETER for an id
// without a primary language or with reserved bits set.
PLAT_API BOOL SetThreadLocale(LCID locale);

}
