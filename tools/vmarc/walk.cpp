// The guarded tree walk of vmarc and its file-by-file copy between two storages, used where
// a copy needs what the framework's own tree copies do not give: a level or key per file.
#include "tools/vmarc/walk.h"

#include <algorithm>

#include "platform/win32/errors.h"
#include "platform/win32/wstr.h"

namespace vmarc {

namespace {

// The entry's name when it is one plain component that may be put behind a path: not empty,
// "." or "..", no separator, ':' or control character.
bool PlainName(const CoFindData& record, std::u16string* name) {
    const size_t capacity = sizeof(record.name) / sizeof(WCHAR);
    const size_t n = plat::StrLenN(record.name, capacity);
    name->assign(record.name, n);
    if (n == 0 || n == capacity || *name == u"." || *name == u"..") return false;
    for (WCHAR c : *name) {
        if (c < 0x20 || c == u'/' || c == u'\\' || c == u':') return false;
    }
    return true;
}

// Copies the open file `from` into `to` in pieces, reporting to `progress`. S_OK, the first
// failure of a read or write, or E_FAIL when the source ends before `size` or a write is short.
HRESULT CopyData(ICoFile* from, ICoFile* to, ULONGLONG size, Progress* progress, ULONGLONG* bytesDone,
                 std::vector<BYTE>* buffer) {
    buffer->resize(kPiece);
    ULONGLONG done = 0;
    while (done < size) {
        const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(kPiece, size - done));
        DWORD read = 0;
        HRESULT hr = from->Read(buffer->data(), want, &read);
        if (FAILED(hr)) return hr;
        if (read == 0) return E_FAIL;
        DWORD written = 0;
        hr = to->Write(buffer->data(), read, &written);
        if (FAILED(hr)) return hr;
        if (written != read) return E_FAIL;
        done += written;
        *bytesDone += written;
        progress->OnTotalProgress(0, *bytesDone);
    }
    return S_OK;
}

}  // namespace

void TreeWalk::Walk(const std::u16string& directory, int depth) {
    const std::u16string storagePath = top_ + (directory.empty() ? u"" : u"/" + directory);
    std::pair<dev_t, ino_t> id{};
    if (host_) {
        struct stat info;
        const std::string hostPath = Utf8(storagePath.empty() ? u"/" : storagePath);
        if (stat(hostPath.c_str(), &info) != 0) return;
        id = {info.st_dev, info.st_ino};
        if (!ancestors_.insert(id).second) {
            progress_->Fail(Utf8(storagePath), "a link leads back into a directory above it; not entered");
            return;
        }
    }
    ComPtr<ICoFileFind> find;
    if (SUCCEEDED(storage_->FindFiles(find.ReleaseAndGetAddressOf(), (storagePath + u"/*.*").c_str()))) {
        Entry entry;
        while (SUCCEEDED(find->Next(&entry.record))) {
            std::u16string name;
            const bool plain = PlainName(entry.record, &name);
            entry.path = directory.empty() ? name : directory + u"/" + name;
            if (!plain) {
                progress_->Fail(Shown(entry.path), "the name cannot be used; left out");
                continue;
            }
            if (entry.path.size() > kMaxPath || entries_.size() >= kMaxEntries) {
                progress_->Fail(Shown(entry.path), "the tree is too long or too deep; left out");
                continue;
            }
            entries_.push_back(entry);
            if (entry.IsDirectory()) {
                if (depth + 1 >= kMaxDepth) {
                    progress_->Fail(Shown(entry.path), "directories nest too deep; not entered");
                } else {
                    Walk(entry.path, depth + 1);
                }
            }
        }
    }
    if (host_) ancestors_.erase(id);
}

std::string TreeWalk::Shown(const std::u16string& path) const {
    return host_ ? Utf8(top_ + u"/" + path) : Utf8(path);
}

Totals::Totals(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        if (entry.IsDirectory()) continue;
        bytes += entry.Size();
        ++files;
    }
}

void CopyFileByFile(const std::vector<Entry>& entries, const FileByFileSides& sides, Progress& progress) {
    const Totals totals(entries);
    std::vector<BYTE> buffer;
    ULONGLONG bytesDone = 0;
    DWORD filesDone = 0;
    for (const Entry& entry : entries) {
        // A full device ends the copy: every later file would fail the same way.
        if (progress.Stopped()) return;
        // The cause of a failure below is the last error its own call left, not an older one.
        ClearCause();
        if (entry.IsDirectory()) {
            sides.makeDirectory(entry);
            continue;
        }
        ++filesDone;
        ComPtr<ICoFile> from, to;
        const char* step = "cannot open";
        const std::optional<HRESULT> opened = sides.openFile(entry, &from, &to, &step);
        if (!opened) continue;
        HRESULT hr = *opened;
        if (SUCCEEDED(hr)) {
            step = "cannot copy the data";
            hr = CopyData(from.Get(), to.Get(), entry.Size(), &progress, &bytesDone, &buffer);
        }
        if (SUCCEEDED(hr)) {
            // Times cross storage kinds unchanged, as the framework's own copies pass them.
            to->SetTime(entry.record.time);
            step = "cannot write the data";
            hr = to->Flush();
        }
        if (FAILED(hr)) progress.Fail(Utf8(entry.path), step, hr, TakeLastError());
        progress.OnFileCount(totals.files, filesDone);
    }
}

}  // namespace vmarc
