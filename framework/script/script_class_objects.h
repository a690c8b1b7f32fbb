// The class objects of the class map for the script classes (CCoScriptObject, CCoScript,
// CCoScriptSystem, CCoScriptSystemOperator). Each makes its object only inside an outer object (without one:
// E_FAIL and a null out). An object made this way is never started: the class map runs no
// start-up, and there is no engine behind it, so every operation answers E_FAIL, null, 0 or -1
// (FindObject E_NOINTERFACE). Working script systems are made by the framework object and by
// CreateScriptSystemService.
#pragma once

#include "framework/include/velmora/base.h"

namespace velmora::script {

HRESULT CoScriptObjectClassObject(REFIID iid, void** out);
HRESULT CoScriptClassObject(REFIID iid, void** out);
HRESULT CoScriptSystemClassObject(REFIID iid, void** out);
HRESULT CoScriptSystemOperatorClassObject(REFIID iid, void** out);

}  // namespace velmora::script
