/*
 * Wraps brushes and device contexts to fill rectangles. A brush object holds at most one handle
 * and must be emptied with DeleteObject before it takes another, while a CDC only borrows its
 * handle. FromHandle keeps one CDC per handle and thread until AfxDeleteTempDCs, so its pointers
 * must not be kept past that call.
 */
#include "platform/mfc/gdi_objects.h"

#include <memory>
#include <unordered_map>

BOOL CBrush::CreateSolidBrush(COLORREF color) {
    if (m_hBrush) return FALSE;
    m_hBrush = ::CreateSolidBrush(color);
    m_bStock = false;
    return m_hBrush != nullptr;
}

BOOL CBrush::CreateStockObject(int object) {
    if (m_hBrush) return FALSE;
    m_hBrush = static_cast<HBRUSH>(::GetStockObject(object));
    m_bStock = true;
    return m_hBrush != nullptr;
}

BOOL CBrush::DeleteObject() {
    if (!m_hBrush) return FALSE;
    BOOL ok = m_bStock ? TRUE : ::DeleteObject(m_hBrush);
    m_hBrush = nullptr;
    m_bStock = false;
    return ok;
}

namespace {
thread_local std::unordered_map<HDC, std::unique_ptr<CDC>> t_tempDCs;
}

CDC* CDC::FromHandle(HDC dc) {
    if (!dc) return nullptr;
    // The map holds pointers, so a CDC keeps its address when the table grows.
    std::unique_ptr<CDC>& slot = t_tempDCs[dc];
    if (!slot) slot = std::make_unique<CDC>(dc);
    return slot.get();
}

void AfxDeleteTempDCs() {
    t_tempDCs.clear();
}

void CDC::FillRect(LPCRECT rect, CBrush* brush) {
    if (!brush) return;
    ::FillRect(m_hDC, rect, brush->m_hBrush);
}

void CDC::FillSolidRect(LPCRECT rect, COLORREF color) {
    CBrush brush(color);
    FillRect(rect, &brush);
}
