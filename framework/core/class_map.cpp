// The class map's 32 entries, every one with its factory. An entry with a null factory would
// answer CLASS_E_CLASSNOTAVAILABLE from DllGetClassObject.
#include "framework/core/class_map.h"

#include "framework/core/co_list.h"
#include "framework/core/co_register.h"
#include "framework/core/co_stack.h"
#include "framework/core/co_thread.h"
#include "framework/core/mem_file.h"
#include "framework/core/memory_service.h"
#include "framework/core/options.h"
#include "framework/core/report.h"
#include "framework/core/timers.h"
#include "framework/core/utility.h"
#include "framework/core/velmora_manager.h"
#include "framework/script/mem_image.h"
#include "framework/script/codec_host.h"
#include "framework/script/script_class_objects.h"
#include "framework/script/xml_doc.h"
#include "framework/storage/cfs.h"
#include "framework/storage/file_system.h"
#include "framework/storage/std_file.h"
#include "framework/storage/std_fs.h"
#include "framework/storage/std_fs_file.h"
#include "framework/storage/std_fs_find.h"
#include "framework/storage/sync_file.h"
#include "framework/storage/vr_fs.h"
#include "framework/storage/vr_fs_find.h"
#include "framework/include/velmora/clsid.h"
#include "platform/com/factory.h"

namespace velmora {
namespace {

using plat::com::ClassFactory;
using plat::com::FactoryCreation;

// Binds each class id to a name, a registry script id, a creation mode and the function that hands
// out its factory, all in one constant table fixed at compile time. FindClass looks a class up by
// comparing ids from the top of the table, while ClassMap exposes the same array for walking in
// order. Both give out views into that array and copy nothing, so callers hold pointers to static
// data that they must not free. Nothing here creates a factory; that happens when a caller invokes
// an entry's getClassObject.
constexpr ClassCreation kAlone = ClassCreation::kAlone;
constexpr ClassCreation kAggregated = ClassCreation::kAggregated;

// Each entry keeps the address of its class id, not the value, so the ids must be objects with
// static storage for the table to stay a constant. The script id is no key: 116 stands in both the
// CCoScriptSystem and CCoScriptSystemOperator entries. The creation mode is plain data beside the
// factory function, and nothing in this table ties the two together. When a class changes between
// kAlone and kAggregated, change its factory as well, for example the FactoryCreation argument
// where ClassFactory is named directly.
constexpr ClassMapEntry kClassMap[] = {
    {&CLSID_CoRegister, "CCoRegister", 8000, kAlone, CoRegisterClassObject},
    {&CLSID_CoStdFSFile, "CCoStdFSFile", 129, kAggregated, CoStdFSFileClassObject},
    {&CLSID_CoStdFSFind, "CCoStdFSFind", 130, kAggregated, CoStdFSFindClassObject},
    {&CLSID_CoCFSFile, "CCoCFSFile", 125, kAggregated, CoCFSFileClassObject},
    {&CLSID_CoCFSFind, "CCoCFSFind", 126, kAggregated, CoCFSFindClassObject},
    {&CLSID_CoVrFSFind, "CCoVrFSFind", 132, kAggregated, CoVrFSFindClassObject},
    {&CLSID_CoVrFS, "CCoVrFS", 131, kAggregated, CoVrFSClassObject},
    {&CLSID_CoCFS, "CCoCFS", 124, kAggregated, CoCFSClassObject},
    {&CLSID_CoStdFS, "CCoStdFS", 128, kAggregated, CoStdFSClassObject},
    {&CLSID_CoFileSystem, "CCoFileSystem", 103, kAggregated, CoFileSystemClassObject},
    {&CLSID_CoScriptObject, "CCoScriptObject", 115, kAggregated, script::CoScriptObjectClassObject},
    {&CLSID_CoScript, "CCoScript", 114, kAggregated, script::CoScriptClassObject},
    {&CLSID_CoXMLDoc, "CCoXMLDoc", 123, kAggregated,
     ClassFactory<script::CCoXMLDoc, FactoryCreation::kAggregatedOnly>::GetClassObject},
    {&CLSID_CoScriptSystem, "CCoScriptSystem", 116, kAggregated, script::CoScriptSystemClassObject},
    {&CLSID_CoScriptSystemOperator, "CCoScriptSystemOperator", 116, kAggregated,
     script::CoScriptSystemOperatorClassObject},
    {&CLSID_CoImageFile, "CCoImageFile", 104, kAggregated, script::CoImageFileClassObject},
    {&CLSID_CoMediaFile, "CCoMediaFile", 106, kAggregated, script::CoMediaFileClassObject},
    {&CLSID_CoMusicFile, "CCoMusicFile", 110, kAggregated, script::CoMusicFileClassObject},
    {&CLSID_CoOptions, "CCoOptions", 111, kAggregated, CoOptionsClassObject},
    {&CLSID_CoStdFile, "CCoStdFile", 118, kAggregated, CoStdFileClassObject},
    {&CLSID_CoMemImage, "CCoMemImage", 108, kAggregated,
     ClassFactory<script::CCoMemImage, FactoryCreation::kAggregatedOnly>::GetClassObject},
    {&CLSID_CoSyncFile, "CCoSyncFile", 119, kAggregated, CoSyncFileClassObject},
    {&CLSID_CoThread, "CCoThread", 120, kAggregated, CoThreadClassObject},
    {&CLSID_CoReport, "CCoReport", 113, kAggregated, CoReportClassObject},
    {&CLSID_CoCrossTimer, "CCoCrossTimer", 133, kAggregated, CoCrossTimerClassObject},
    {&CLSID_CoTimer, "CCoTimer", 121, kAggregated, CoTimerClassObject},
    {&CLSID_CoStack, "CCoStack", 117, kAggregated,
     ClassFactory<CCoStack, FactoryCreation::kAggregatedOnly>::GetClassObject},
    {&CLSID_CoList, "CCoList", 105, kAggregated,
     ClassFactory<CCoList, FactoryCreation::kAggregatedOnly>::GetClassObject},
    {&CLSID_CoUtility, "CCoUtility", 122, kAggregated, CoUtilityClassObject},
    {&CLSID_CoMemFile, "CCoMemFile", 107, kAggregated,
     ClassFactory<CCoMemFile, FactoryCreation::kAggregatedOnly>::GetClassObject},
    {&CLSID_CoMemory, "CCoMemory", 119, kAggregated,
     ClassFactory<CCoMemory, FactoryCreation::kAggregatedOnly>::GetClassObject},
    {&CLSID_VelmoraManager, "CVelmoraManager", 101, kAlone, VelmoraManagerClassObject},
};
// The array takes its length from the initializer, so an entry dropped or added by mistake would
// otherwise compile unnoticed. A deliberate change must update this number and the count stated in
// the header.
static_assert(sizeof kClassMap / sizeof kClassMap[0] == 32);

}  // namespace

// The span carries the array's length with it, so a loop over it follows the table when entries
// are added.
std::span<const ClassMapEntry> ClassMap() { return kClassMap; }

// The result points into kClassMap and stays valid as long as the module is loaded. A null result
// means the id is not in the map, so test it before reading getClassObject.
const ClassMapEntry* FindClass(REFCLSID clsid) {
    // The ids are compared by value, so a caller's own copy of an id matches too. The first match
    // wins: a second entry with the same id would never be reached.
    for (const ClassMapEntry& entry : kClassMap)
        if (IsEqualCLSID(*entry.clsid, clsid)) return &entry;
    return nullptr;
}

}  // namespace velmora
