// CCoStdFSFind: the enumerator of a host-directory storage, over a Win32 search (FindFirstFileW /
// FindNextFileW) on a full host pattern. It never delivers "." or "..", and for a rooted storage
// it leaves out the links that lead out of the root. It works on the platform's snapshot of the
// directory and does not depend on the storage that made it. One thread at a time.
#pragma once

#include <string>

#include "framework/include/velmora/find.h"
#include "framework/storage/std_fs.h"
#include "platform/com/object.h"
#include "platform/win32/find.h"

namespace velmora {

class CCoStdFSFind final : public plat::com::Object<CCoStdFSFind, plat::com::Entry<ICoFileFind, IID_ICoFileFind>> {
public:
    // The class map makes it only inside an outer object; the host storage makes it alone.
    static constexpr bool kAggregatable = true;

    // Sets the full host pattern (root + mapped pattern) and the fence of the storage's root
    // (empty for a storage without root). Call Reset next.
    void Init(std::u16string pattern, RootFence fence);

    // Closes the search.
    void FinalRelease();

    // ICoFileFind (see framework/include/velmora/find.h). Records carry the last-write FILETIME,
    // the size in two halves (a directory's is 0) and the directory flag 4. E_POINTER for a null
    // record. Next and Skip before a successful Reset give E_FAIL.
    HRESULT STDMETHODCALLTYPE Next(CoFindData* record) override;
    HRESULT STDMETHODCALLTYPE GetCurrent(CoFindData* record) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Skip(DWORD count) override;

private:
    // Moves to the next entry that is delivered; false when none is left.
    bool Advance();
    // Whether the current Win32 entry is one that is delivered.
    bool Delivered() const;
    void Close();

    std::u16string pattern_;
    std::string directory_;  // the host directory the pattern lists, for the fence
    RootFence fence_;
    WIN32_FIND_DATAW data_{};
    HANDLE search_ = nullptr;
    bool pending_ = false;
    bool found_ = false;  // data_ holds an entry that was delivered or reached
};

// Fills `record` from the Win32 entry `data`: cleared first, then time, size, directory flag,
// name length (low 8 bits), extension index and name.
void FillFindRecord(const WIN32_FIND_DATAW& data, CoFindData* record);

// The class map's entry of CLSID_CoStdFSFind: its factory, which makes enumerators without
// pattern only as a part of an outer object (without one: E_FAIL, out null).
HRESULT CoStdFSFindClassObject(REFIID iid, void** out);

}  // namespace velmora
