// CDC and CBrush of the MFC subset: a device context and a solid brush, enough to fill a
// rectangle of a window. A CDC from FromHandle is a temporary of the calling thread, dropped at
// the next idle time.
#pragma once

#include "platform/win32/window.h"

class CBrush {
public:
    CBrush() = default;
    explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
    ~CBrush() { DeleteObject(); }
    CBrush(const CBrush&) = delete;
    CBrush& operator=(const CBrush&) = delete;

    // Makes a solid brush of `color`; FALSE when the object already holds a brush or the
    // platform refuses.
    BOOL CreateSolidBrush(COLORREF color);
    // Deletes the brush the object holds (stock brushes are only forgotten).
    BOOL DeleteObject();
    // Holds the stock brush `object` (WHITE_BRUSH ...).
    BOOL CreateStockObject(int object);

    operator HBRUSH() const { return m_hBrush; }  // NOLINT: as in MFC
    HBRUSH m_hBrush = nullptr;

private:
    bool m_bStock = false;
};

class CDC {
public:
    CDC() = default;
    explicit CDC(HDC dc) : m_hDC(dc) {}
    HDC m_hDC = nullptr;

    // A temporary object for `dc` (null for null).
    static CDC* FromHandle(HDC dc);
    HDC GetSafeHdc() const { return m_hDC; }

    // Fills `rect` with `brush` (null: nothing).
    void FillRect(LPCRECT rect, CBrush* brush);
    void FillSolidRect(LPCRECT rect, COLORREF color);
};

// Drops the calling thread's temporary CDC objects.
void AfxDeleteTempDCs();
