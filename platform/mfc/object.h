// The roots of the MFC subset's class tree: CObject with run-time class information (the name
// and base of each class, for GetRuntimeClass and IsKindOf) and CCmdTarget, the owner of a
// message map. Classes add their information with DECLARE_DYNAMIC / IMPLEMENT_DYNAMIC.
#pragma once

#include "platform/mfc/message_map.h"
#include "platform/win32/types.h"

struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;  // null for CObject
    // Whether this class is `base` or derives from it.
    BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define DECLARE_DYNAMIC(class_name)                  \
public:                                              \
    static const CRuntimeClass class##class_name;    \
    CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_DYNAMIC(class_name, base_class_name)                                      \
    const CRuntimeClass class_name::class##class_name = {#class_name, RUNTIME_CLASS(base_class_name)}; \
    CRuntimeClass* class_name::GetRuntimeClass() const {                                    \
        return const_cast<CRuntimeClass*>(RUNTIME_CLASS(class_name));                       \
    }

class CObject {
public:
    static const CRuntimeClass classCObject;
    virtual ~CObject() = default;
    virtual CRuntimeClass* GetRuntimeClass() const;
    BOOL IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }

protected:
    CObject() = default;
};

struct AFX_CMDHANDLERINFO;

// An object with a message map. WM_COMMAND notifications are routed through OnCmdMsg, which
// finds the entry for the control id and notification code and calls it.
class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)

public:
    // Calls the map entry for command `id` with notification `code`: TRUE when one handled it.
    // `extra` and `handlerInfo` are unused here (no command-update routing).
    virtual BOOL OnCmdMsg(UINT id, int code, void* extra, AFX_CMDHANDLERINFO* handlerInfo);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};
