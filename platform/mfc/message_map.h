// Message maps of the MFC subset: a static table per window class, searched from the most
// derived class to its bases. Each entry names a message (or, for WM_COMMAND, a notification
// code and a control id) and a thunk that unpacks WPARAM and LPARAM and calls the class's
// handler. Handlers are found by name as in MFC (ON_WM_CREATE calls the class's OnCreate), so
// a class that hides a base handler is called instead of it.
//
//   class CMyWnd : public CFrameWnd {
//       ...
//       int OnCreate(LPCREATESTRUCT cs);
//       DECLARE_MESSAGE_MAP()
//   };
//   BEGIN_MESSAGE_MAP(CMyWnd, CFrameWnd)
//       ON_WM_CREATE()
//       ON_MESSAGE(WM_CLOSE, OnCloseRequest)
//   END_MESSAGE_MAP()
#pragma once

#include "platform/win32/types.h"

class CCmdTarget;

// Calls one handler on `target` (an object of the class that made the entry).
using AfxMsgThunk = LRESULT (*)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
    UINT message;  // 0 ends the table
    UINT code;     // WM_COMMAND only: the notification code (HIWORD of wParam)
    UINT id;       // WM_COMMAND only: the control id (LOWORD of wParam)
    AfxMsgThunk thunk;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();  // null for the root class
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// The entry of `map` or of one of its bases that handles the message, or null.
const AFX_MSGMAP_ENTRY* AfxFindMessageEntry(const AFX_MSGMAP* map, UINT message, UINT code, UINT id);

#define DECLARE_MESSAGE_MAP()                      \
protected:                                         \
    static const AFX_MSGMAP* GetThisMessageMap();  \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
        using ThisClass [[maybe_unused]] = theClass;                                  \
        using TheBaseClass [[maybe_unused]] = baseClass;                              \
        static const AFX_MSGMAP_ENTRY messageEntries[] = {

#define END_MESSAGE_MAP()                                                                  \
            {0, 0, 0, nullptr}};                                                           \
        static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &messageEntries[0]}; \
        return &messageMap;                                                                \
    }

// The thunk of one entry: `call` is an expression over `self` (the window as ThisClass*),
// `wParam` and `lParam`.
#define AFX_MSG_THUNK(call) \
    [](CCmdTarget* target, [[maybe_unused]] WPARAM wParam, [[maybe_unused]] LPARAM lParam) -> LRESULT { \
        [[maybe_unused]] ThisClass* self = static_cast<ThisClass*>(target);                              \
        return call;                                                                             \
    }
#define AFX_MSG_THUNK_VOID(call) AFX_MSG_THUNK(((call), LRESULT{0}))

// Signed coordinates packed in an LPARAM.
#define AFX_LPARAM_X(l) (static_cast<int>(static_cast<SHORT>(LOWORD(l))))
#define AFX_LPARAM_Y(l) (static_cast<int>(static_cast<SHORT>(HIWORD(l))))

// Typed entries. Handler signatures:
//   int OnCreate(LPCREATESTRUCT)              void OnSize(UINT type, int cx, int cy)
//   void OnKeyDown(UINT key, UINT repeat, UINT flags)     (OnSysKeyDown alike)
//   void OnActivateApp(BOOL active, DWORD threadId)
//   void OnLButtonDown(UINT flags, CPoint point)          (OnLButtonDblClk alike)
//   void OnSetFocus(CWnd* old)   void OnKillFocus(CWnd* next)   void OnDestroy()   void OnClose()
//   BOOL OnSetCursor(CWnd* wnd, UINT hitTest, UINT message)   BOOL OnEraseBkgnd(CDC* dc)
//   void OnHScroll(UINT code, UINT pos, CWnd* sender)   (sender: the control that scrolled)
//   void OnPaint()   void OnNcDestroy()
#define ON_WM_CREATE() \
    {WM_CREATE, 0, 0, AFX_MSG_THUNK(self->OnCreate(reinterpret_cast<LPCREATESTRUCT>(lParam)))},
#define ON_WM_SIZE() \
    {WM_SIZE, 0, 0, AFX_MSG_THUNK_VOID(self->OnSize(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam)))},
#define ON_WM_KEYDOWN() \
    {WM_KEYDOWN, 0, 0, AFX_MSG_THUNK_VOID(self->OnKeyDown(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam)))},
#define ON_WM_SYSKEYDOWN() \
    {WM_SYSKEYDOWN, 0, 0, AFX_MSG_THUNK_VOID(self->OnSysKeyDown(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam)))},
#define ON_WM_ACTIVATEAPP() \
    {WM_ACTIVATEAPP, 0, 0, AFX_MSG_THUNK_VOID(self->OnActivateApp(static_cast<BOOL>(wParam), static_cast<DWORD>(lParam)))},
#define ON_WM_LBUTTONDOWN() \
    {WM_LBUTTONDOWN, 0, 0, AFX_MSG_THUNK_VOID(self->OnLButtonDown(static_cast<UINT>(wParam), CPoint(AFX_LPARAM_X(lParam), AFX_LPARAM_Y(lParam))))},
#define ON_WM_LBUTTONDBLCLK() \
    {WM_LBUTTONDBLCLK, 0, 0, AFX_MSG_THUNK_VOID(self->OnLButtonDblClk(static_cast<UINT>(wParam), CPoint(AFX_LPARAM_X(lParam), AFX_LPARAM_Y(lParam))))},
#define ON_WM_SETFOCUS() \
    {WM_SETFOCUS, 0, 0, AFX_MSG_THUNK_VOID(self->OnSetFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))))},
#define ON_WM_KILLFOCUS() \
    {WM_KILLFOCUS, 0, 0, AFX_MSG_THUNK_VOID(self->OnKillFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))))},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, AFX_MSG_THUNK_VOID(self->OnDestroy())},
#define ON_WM_NCDESTROY() {WM_NCDESTROY, 0, 0, AFX_MSG_THUNK_VOID(self->OnNcDestroy())},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, AFX_MSG_THUNK_VOID(self->OnClose())},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, AFX_MSG_THUNK_VOID(self->OnPaint())},
#define ON_WM_SETCURSOR() \
    {WM_SETCURSOR, 0, 0, AFX_MSG_THUNK(static_cast<LRESULT>(self->OnSetCursor(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)), LOWORD(lParam), HIWORD(lParam))))},
#define ON_WM_ERASEBKGND() \
    {WM_ERASEBKGND, 0, 0, AFX_MSG_THUNK(static_cast<LRESULT>(self->OnEraseBkgnd(CDC::FromHandle(reinterpret_cast<HDC>(wParam)))))},
#define ON_WM_HSCROLL() \
    {WM_HSCROLL, 0, 0, AFX_MSG_THUNK_VOID(self->OnHScroll(LOWORD(wParam), HIWORD(wParam), CWnd::FromHandle(reinterpret_cast<HWND>(lParam))))},

// A command (menu item, button) by control id: void handler().
#define ON_COMMAND(id, memberFxn) \
    {WM_COMMAND, 0, static_cast<UINT>(id), AFX_MSG_THUNK_VOID(self->memberFxn())},
// A button's BN_CLICKED by control id: void handler().
#define ON_BN_CLICKED(id, memberFxn) \
    {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), AFX_MSG_THUNK_VOID(self->memberFxn())},
// Any message, raw: LRESULT handler(WPARAM, LPARAM).
#define ON_MESSAGE(message, memberFxn) \
    {static_cast<UINT>(message), 0, 0, AFX_MSG_THUNK(self->memberFxn(wParam, lParam))},
