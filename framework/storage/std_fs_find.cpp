// The host enumerator. Entries that are not delivered ("." and "..", fenced links) are passed
// over wherever the search moves: in Reset, Next and Skip alike, so a tree walk can never be
// sent to the parent directory.
#include "framework/storage/std_fs_find.h"

#include <cstring>
#include <utility>

#include "platform/com/factory.h"
#include "platform/win32/path.h"

namespace velmora {

namespace {

bool IsDotEntry(const WCHAR* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

size_t NameLength(const WCHAR* name) {
    size_t length = 0;
    while (length < MAX_PATH - 1 && name[length] != 0) ++length;
    return length;
}

}  // namespace

void FillFindRecord(const WIN32_FIND_DATAW& data, CoFindData* record) {
    std::memset(record, 0, sizeof *record);
    const size_t length = NameLength(data.cFileName);
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Host names are at most 255 bytes, so the length and the index fit in 8 bits.
    record->nameLength = static_cast<BYTE>(length);
    for (size_t i = length; i > 0; --i) {
        if (data.cFileName[i - 1] == u'.') {
            record->extension = static_cast<BYTE>(i);
            break;
        }
    }
    record->flags = directory ? 4 : 0;
    record->time = (ULONGLONG{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
    record->size = directory ? 0 : data.nFileSizeLow;
    record->sizeHigh = directory ? 0 : data.nFileSizeHigh;
    std::memcpy(record->name, data.cFileName, length * sizeof(WCHAR));
}

void CCoStdFSFind::Init(std::u16string pattern, RootFence fence) {
    pattern_ = std::move(pattern);
    fence_ = std::move(fence);
    directory_.clear();
    if (fence_.Active()) {
        // The directory part of the pattern, as the platform finds it on the host.
        const size_t slash = pattern_.find_last_of(u"/\\");
        const std::u16string directory = slash == std::u16string::npos ? u"." : pattern_.substr(0, slash + 1);
        if (plat::HostPathOf(directory.c_str(), &directory_) != ERROR_SUCCESS) directory_.clear();
    }
}

void CCoStdFSFind::FinalRelease() { Close(); }

void CCoStdFSFind::Close() {
    if (search_ != nullptr) FindClose(search_);
    search_ = nullptr;
}

bool CCoStdFSFind::Delivered() const {
    if (IsDotEntry(data_.cFileName)) return false;
    if (fence_.Active() && data_.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
        return !directory_.empty() &&
               fence_.AdmitsEntry(directory_, std::u16string_view(data_.cFileName, NameLength(data_.cFileName)));
    }
    return true;
}

bool CCoStdFSFind::Advance() {
    if (search_ == nullptr) return false;
    // Read into a copy, so an entry passed over never becomes the current one.
    const WIN32_FIND_DATAW current = data_;
    while (FindNextFileW(search_, &data_)) {
        if (Delivered()) return true;
    }
    data_ = current;
    return false;
}

HRESULT CCoStdFSFind::Reset() {
    Close();
    pending_ = false;
    found_ = false;
    HANDLE search = FindFirstFileW(pattern_.c_str(), &data_);
    if (search == INVALID_HANDLE_VALUE) return E_FAIL;
    search_ = search;
    if (!Delivered() && !Advance()) {
        Close();
        return E_FAIL;
    }
    pending_ = true;
    found_ = true;
    return S_OK;
}

HRESULT CCoStdFSFind::Next(CoFindData* record) {
    if (record == nullptr) return E_POINTER;
    if (pending_) {
        pending_ = false;
    } else if (!Advance()) {
        return E_FAIL;
    }
    FillFindRecord(data_, record);
    return S_OK;
}

HRESULT CCoStdFSFind::GetCurrent(CoFindData* record) {
    if (record == nullptr) return E_POINTER;
    if (!found_) return E_FAIL;
    FillFindRecord(data_, record);
    return S_OK;
}

HRESULT CCoStdFSFind::Skip(DWORD count) {
    pending_ = false;
    for (DWORD i = 0; i < count; ++i) {
        if (!Advance()) return E_FAIL;
    }
    return S_OK;
}

HRESULT CoStdFSFindClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoStdFSFind, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                           out);
}

}  // namespace velmora
