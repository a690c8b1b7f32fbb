/*
 * Creates modeless dialogs from registered templates, binds their controls to objects and wraps
 * the trackbar messages. Creation hooks the object to the coming window, so WM_INITDIALOG reaches
 * OnWndMsg while CreateDialogParamA is still running; from there OnInitDialog calls UpdateData,
 * which calls the virtual DoDataExchange, where DDX_Control attaches controls. The slider methods
 * keep no state of their own: they send messages to m_hWnd, so a slider must be bound or created
 * first.
 */
#include "platform/mfc/dialog.h"

#include <cstdio>

#include "platform/mfc/win_app.h"

IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(CSliderCtrl, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // UpdateData may run many times, so a control that already has a window must not be attached
    // again.
    if (control.m_hWnd) return;
    HWND item = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
    if (!item || !control.Attach(item)) {
        std::fprintf(stderr, "mfc: dialog control %d cannot be bound\n", id);
    }
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    m_nIDTemplate = templateId;
    if (!parent) {
        CWinApp* app = AfxGetApp();
        parent = app ? app->m_pMainWnd : nullptr;
    }
    m_pParentWnd = parent;
    // outer must go back to AfxUnhookWindowCreate even when creation fails, so the handle is
    // tested only after that call.
    CWnd* outer = AfxHookWindowCreate(this);
    HWND hwnd = ::CreateDialogParamA(AfxGetResourceHandle(), MAKEINTRESOURCEA(templateId),
                                     parent ? parent->m_hWnd : nullptr, &AfxDlgProc, 0);
    bool hooked = AfxUnhookWindowCreate(this, outer);
    if (!hwnd) return FALSE;
    if (!hooked) AttachPermanent(hwnd);
    m_bCreated = true;
    return TRUE;
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // Handled ahead of the message map, so a map entry for WM_INITDIALOG in a derived class is not
    // reached; override OnInitDialog instead.
    if (message == WM_INITDIALOG) {
        *result = OnInitDialog();
        return TRUE;
    }
    return CWnd::OnWndMsg(message, wParam, lParam, result);
}

// Handlers that give a message its default handling reach the dialog's own default.
LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefDlgProcA(m_hWnd, message, wParam, lParam);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    // dx lives only for this call; DoDataExchange must not keep its address.
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::OnOK() { ::EndDialog(m_hWnd, IDOK); }
void CDialog::OnCancel() { ::EndDialog(m_hWnd, IDCANCEL); }

BOOL CSliderCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(TRACKBAR_CLASSA, nullptr, style, rect, parent, id);
}

void CSliderCtrl::SetRange(int minimum, int maximum, BOOL redraw) {
    // The minimum goes without a redraw, so a requested repaint happens once, with both ends set.
    SetRangeMin(minimum, FALSE);
    SetRangeMax(maximum, redraw);
}
void CSliderCtrl::SetRangeMin(int minimum, BOOL redraw) {
    ::SendMessageA(m_hWnd, TBM_SETRANGEMIN, static_cast<WPARAM>(redraw), static_cast<LPARAM>(minimum));
}
void CSliderCtrl::SetRangeMax(int maximum, BOOL redraw) {
    ::SendMessageA(m_hWnd, TBM_SETRANGEMAX, static_cast<WPARAM>(redraw), static_cast<LPARAM>(maximum));
}
int CSliderCtrl::GetRangeMin() const { return static_cast<int>(::SendMessageA(m_hWnd, TBM_GETRANGEMIN, 0, 0)); }
int CSliderCtrl::GetRangeMax() const { return static_cast<int>(::SendMessageA(m_hWnd, TBM_GETRANGEMAX, 0, 0)); }
void CSliderCtrl::GetRange(int& minimum, int& maximum) const {
    minimum = GetRangeMin();
    maximum = GetRangeMax();
}
void CSliderCtrl::SetPos(int position) {
    ::SendMessageA(m_hWnd, TBM_SETPOS, TRUE, static_cast<LPARAM>(position));
}
int CSliderCtrl::GetPos() const { return static_cast<int>(::SendMessageA(m_hWnd, TBM_GETPOS, 0, 0)); }
