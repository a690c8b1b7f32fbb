// The GDI records of the platform: the header of a device-independent bitmap, its colour-table
// entry and the rectangle record, with the exact 32-bit Windows layout. Plain data, shared by
// images, windows and the renderer.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

// Pixels stored uncompressed, rows padded to 4 bytes.
#define BI_RGB 0

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;
static_assert(sizeof(RECT) == 16);

// One colour-table entry, blue first.
struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

// The 40-byte header of a device-independent bitmap; its colour table (biClrUsed RGBQUADs)
// follows it in memory.
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biPlanes) == 12 && offsetof(BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biXPelsPerMeter) == 24 && offsetof(BITMAPINFOHEADER, biClrImportant) == 36);
