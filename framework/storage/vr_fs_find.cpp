// The view's enumerator: the target's enumerator with the entries a view may not show left out.
#include "framework/storage/vr_fs_find.h"

#include <utility>

#include "platform/com/factory.h"

namespace velmora {

// Enumerates the target's matches and passes on only entries whose name is a single plain path
// component. Reset opens the target's enumerator and reads ahead to the first acceptable entry,
// and pending_ makes the following Next hand out that entry instead of advancing past it. Advance
// does the filtering for Reset, Next and Skip and keeps the accepted entry in current_, which
// GetCurrent repeats without moving.
bool IsViewEntryName(const CoFindData& record) {
    constexpr size_t kCapacity = sizeof record.name / sizeof record.name[0];
    size_t length = 0;
    while (length < kCapacity && record.name[length] != 0) {
        const WCHAR c = record.name[length];
        // Joined to a directory path, such a name would point somewhere other than an entry of
        // that directory.
        if (c == u'/' || c == u'\\' || c == u':') return false;
        ++length;
    }
    if (length == 0 || length == kCapacity) return false;  // empty, or not terminated
    // Only the exact names "." and ".." are dropped; ".x" and "..a" pass.
    if (record.name[0] == u'.' && (length == 1 || (length == 2 && record.name[1] == u'.'))) return false;
    return true;
}

void CCoVrFSFind::Bind(ICoStorage* target, std::u16string pattern) {
    target_ = plat::com::ComPtr<ICoStorage>(target);
    pattern_ = std::move(pattern);
}

HRESULT CCoVrFSFind::Advance() {
    if (!inner_) return E_FAIL;
    CoFindData next{};
    do {
        // Every failure of the inner enumerator, not just its end, becomes E_FAIL. Since `next` is
        // a local, current_ still holds the last accepted entry, and GetCurrent can go on
        // returning it.
        if (FAILED(inner_->Next(&next))) return E_FAIL;
    } while (!IsViewEntryName(next));
    current_ = next;
    found_ = true;
    return S_OK;
}

HRESULT CCoVrFSFind::Next(CoFindData* record) {
    if (record == nullptr) return E_POINTER;
    if (pending_) {
        pending_ = false;
    } else if (FAILED(Advance())) {
        return E_FAIL;
    }
    *record = current_;
    return S_OK;
}

HRESULT CCoVrFSFind::GetCurrent(CoFindData* record) {
    if (record == nullptr) return E_POINTER;
    if (!found_) return E_FAIL;
    *record = current_;
    return S_OK;
}

HRESULT CCoVrFSFind::Reset() {
    inner_.Reset();
    found_ = false;
    pending_ = false;
    if (!target_) return E_FAIL;
    const HRESULT hr = target_->FindFiles(inner_.ReleaseAndGetAddressOf(), pattern_.c_str());
    if (FAILED(hr)) {
        inner_.Reset();
        return hr;
    }
    // The target's enumerator stands before its first entry; take the first one a view may show.
    if (FAILED(Advance())) {
        inner_.Reset();
        return E_FAIL;
    }
    pending_ = true;
    return hr;
}

HRESULT CCoVrFSFind::Skip(DWORD count) {
    pending_ = false;
    for (DWORD i = 0; i < count; ++i)
        if (FAILED(Advance())) return E_FAIL;
    return S_OK;
}

HRESULT CreateViewFind(ICoStorage* target, std::u16string pattern, ICoFileFind** find) {
    if (find == nullptr) return E_POINTER;
    *find = nullptr;
    CCoVrFSFind* made = nullptr;
    HRESULT hr = plat::com::CreateObject(&made);
    if (FAILED(hr)) return hr;
    made->Bind(target, std::move(pattern));
    // Has to follow Bind, since Reset needs target_ and pattern_. A pattern with no entry to show
    // therefore yields no enumerator at all.
    hr = made->Reset();
    if (FAILED(hr)) {
        made->Release();
        return hr;
    }
    *find = made;
    return hr;
}

HRESULT CoVrFSFindClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoVrFSFind, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                            out);
}

}  // namespace velmora
