// CDialog (modeless) and CSliderCtrl of the MFC subset. A dialog is made from the template
// registered under its resource id (plat::RegisterDialogTemplate); its controls exist before
// OnInitDialog runs, which binds them (DoDataExchange with DDX_Control). OK and Cancel hide a
// modeless dialog; it is destroyed with its owner. Main thread only.
#pragma once

#include "platform/mfc/wnd.h"

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Binds `control` to the dialog's control `id` (once; later calls leave it as it is). The control
// keeps its own procedure: the object sends it messages, its notifications go to the dialog.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)

public:
    CDialog() = default;
    explicit CDialog(UINT templateId, CWnd* parent = nullptr) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

    // Creates the modeless dialog from template `templateId`, owned by `parent` (null: the main
    // window). FALSE when there is no such template or its creation failed.
    virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
    // Runs DoDataExchange to bind the controls; answers TRUE (the platform sets the focus).
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* dx);
    // Runs DoDataExchange in the given direction.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    // OK and Cancel of a modeless dialog: hide it.
    virtual void OnOK();
    virtual void OnCancel();

    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    DECLARE_MESSAGE_MAP()

protected:
    UINT m_nIDTemplate = 0;
    CWnd* m_pParentWnd = nullptr;
};

// A trackbar control. Ranges are set with TBM_SETRANGEMIN / TBM_SETRANGEMAX, so they may pass
// the 16-bit halves of TBM_SETRANGE.
class CSliderCtrl : public CWnd {
    DECLARE_DYNAMIC(CSliderCtrl)

public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE);
    void SetRangeMin(int minimum, BOOL redraw = FALSE);
    void SetRangeMax(int maximum, BOOL redraw = FALSE);
    int GetRangeMin() const;
    int GetRangeMax() const;
    void GetRange(int& minimum, int& maximum) const;
    // Moves the thumb (clamped to the range by the control) and redraws it.
    void SetPos(int position);
    int GetPos() const;
};
