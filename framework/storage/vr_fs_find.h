// CCoVrFSFind, the enumerator of a rooted view (vr_fs.h): it wraps the enumerator of the view's
// target for a pattern inside the viewed directory and passes on only entries whose names a view
// can show as they are, so no name that the tree copy puts behind a path can lead out of the
// view. It keeps the target alive. One thread at a time.
#pragma once

#include <string>

#include "framework/include/velmora/find.h"
#include "framework/include/velmora/storage.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

// True when the record's name is one component a view may hand on: terminated within the record,
// not empty, not "." or "..", and without '/', '\' or ':'.
bool IsViewEntryName(const CoFindData& record);

class CCoVrFSFind final : public plat::com::Object<CCoVrFSFind, plat::com::Entry<ICoFileFind, IID_ICoFileFind>> {
public:
    // The class map makes it only inside an outer object; views make theirs with CreateViewFind.
    static constexpr bool kAggregatable = true;

    // Sets the storage searched (a reference is kept) and the target-side pattern; Reset starts
    // the search.
    void Bind(ICoStorage* target, std::u16string pattern);

    // ICoFileFind (framework/include/velmora/find.h) over the target's enumerator. Reset asks the
    // target's FindFiles for the pattern again and makes the first entry a view may show current
    // and pending; E_FAIL when there is none (or no target). Entries the view may not show are
    // passed over by every step and not counted by Skip. Null records give E_POINTER.
    HRESULT STDMETHODCALLTYPE Next(CoFindData* record) override;
    HRESULT STDMETHODCALLTYPE GetCurrent(CoFindData* record) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Skip(DWORD count) override;

private:
    // Advances the target's enumerator to the next entry a view may show and makes it current;
    // E_FAIL (the current entry unchanged) when none is left.
    HRESULT Advance();

    plat::com::ComPtr<ICoStorage> target_;
    plat::com::ComPtr<ICoFileFind> inner_;
    std::u16string pattern_;
    CoFindData current_{};
    bool found_ = false;    // current_ holds an entry
    bool pending_ = false;  // the next Next delivers current_ without advancing
};

// Stores in *find (null first) a new enumerator of `pattern` (a target-side path) on `target`,
// already Reset; one reference for the caller. Reset's failure, with no enumerator.
HRESULT CreateViewFind(ICoStorage* target, std::u16string pattern, ICoFileFind** find);

// The class map's entry of CLSID_CoVrFSFind: its factory, which makes unbound enumerators only
// as a part of an outer object (without one: E_FAIL, out null).
HRESULT CoVrFSFindClassObject(REFIID iid, void** out);

}  // namespace velmora
