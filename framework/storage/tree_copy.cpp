// The tree copy and the tree save.
#include "framework/storage/tree_copy.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/storage/cfs.h"
#include "framework/storage/host_walk.h"
#include "framework/storage/std_fs.h"
#include "framework/storage/std_fs_file.h"
#include "framework/storage/vr_fs.h"
#include "framework/storage/vr_fs_find.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/file.h"

namespace velmora {
namespace {

using plat::com::ComPtr;

// File data moves in pieces of one archive chunk.
constexpr DWORD kPiece = 65520;
// The largest file a compact destination takes in its one write.
constexpr ULONGLONG kMaxCompactFile = 0x7FFFFFFF;
constexpr BYTE kFindDirectory = 4;
constexpr BYTE kFindEncrypted = 2;

// The entry's name when it is one plain component the copy may put behind a path.
bool CopyableName(const CoFindData& record, std::u16string* name) {
    const WCHAR* text = record.name;
    size_t n = 0;
    while (n < sizeof(record.name) / sizeof(WCHAR) && text[n] != 0) ++n;
    name->assign(text, n);
    if (n == sizeof(record.name) / sizeof(WCHAR) || n == 0) return false;
    if (*name == u"." || *name == u"..") return false;
    // Besides the separators and ':', the characters no archive or Windows name holds: a '*' or
    // '?' would also turn the name into a pattern when the walk looks the directory up.
    for (WCHAR c : *name) {
        if (c < 0x20 || std::u16string_view(u"/\\:*?\"<>|").find(c) != std::u16string_view::npos) return false;
    }
    return true;
}

bool HasWildcard(std::u16string_view text) { return text.find_first_of(u"*?") != std::u16string_view::npos; }

ULONGLONG EntrySize(const CoFindData& record) {
    return (static_cast<ULONGLONG>(record.sizeHigh) << 32) | record.size;
}

// The storage under any number of views of `storage` and, when `path` is given, in *path the
// directory path `path` of `storage` as that storage names it. Null when a view is unbound or
// cannot map the path.
ICoStorage* UnderViews(ICoStorage* storage, std::u16string* path = nullptr) {
    while (auto* view = dynamic_cast<CCoVrFS*>(storage)) {
        if (path != nullptr) {
            std::u16string target;
            if (FAILED(view->TargetDirectory(path->c_str(), &target))) return nullptr;
            *path = std::move(target);
        }
        storage = view->Target();
    }
    return storage;
}

// A key that names the host directory the directory path `path` of `storage` (possibly a view of
// a host storage) stands for, so a walk can tell when a link leads it to a directory it has
// entered already. False when the storage is no host storage.
bool HostDirectoryKey(ICoStorage* storage, std::u16string path, std::string* key) {
    auto* host = dynamic_cast<CCoStdFS*>(UnderViews(storage, &path));
    return host != nullptr && SUCCEEDED(host->CanonicalDirectory(path.empty() ? u"/" : path.c_str(), key));
}

// The position of the entry of the archive directory the directory path `path` of `storage`
// (possibly a view of an archive storage) stands for, as one number. A damaged archive can list
// one directory in several places, or an ancestor below itself; a walk that enters each entry
// once cannot be led round. False when the storage is no archive or the path is its root.
bool ArchiveDirectoryKey(ICoStorage* storage, std::u16string path, ULONGLONG* key) {
    auto* archive = dynamic_cast<CCoCFS*>(UnderViews(storage, &path));
    if (archive == nullptr || path.empty() || path == u"/" || path == u"\\") return false;
    return SUCCEEDED(archive->Engine().DirectoryEntryKey(path.c_str(), key));
}

// One copy: the walks over the source view into the destination view.
class TreeCopy {
public:
    TreeCopy(CoCopyState& state, ICoStorage* destination, bool archiveDestination)
        : state_(state), destination_(destination), archiveDestination_(archiveDestination) {}

    // Starts a walk over the whole tree: only the directory the copy starts from has been entered
    // (so a link back to it is a repeat).
    void BeginPass() {
        visited_.clear();
        hostVisited_.clear();
        std::string top;
        if (HostDirectoryKey(Source(), u"", &top)) hostVisited_.insert(std::move(top));
    }

    // Walks the directory `directory` (a view path, empty at the top) with `pattern` (a
    // separator and one component). S_OK when the walk completed, E_FAIL when OnError ended it.
    HRESULT Walk(const std::u16string& directory, const std::u16string& pattern, bool creating, bool copying,
                 int depth) {
        const std::u16string listed = directory + pattern;
        // A host directory is opened once for its walk: listed through the open directory, and
        // the files it holds opened relative to it (any other source goes by paths).
        HostWalkDirectory host;
        HostWalkDirectory* const onHost = OpenHostDirectory(directory, &host) ? &host : nullptr;
        // The copying pass of a two-pass copy walks what the counting pass listed.
        if (copying && !creating) {
            auto kept = kept_.find(listed);
            if (kept != kept_.end()) {
                const std::vector<KeptEntry> entries = std::move(kept->second);
                kept_.erase(kept);
                keptCount_ -= entries.size();
                CoFindData record;
                for (const KeptEntry& entry : entries) {
                    entry.Restore(&record);
                    const HRESULT hr = VisitEntry(directory, record, entry.Complete(), onHost, creating, copying, depth);
                    if (FAILED(hr)) return hr;
                }
                return S_OK;
            }
        }
        Listing listing(keeping_ && creating && !copying);
        if (onHost != nullptr && HasWildcard(pattern)) {
            // Names and kinds are all a walk reads of an entry, but for the sizes it reports to a
            // progress: without one, plain files and directories are not looked at one by one.
            std::vector<plat::ListedEntry> entries;
            if (SUCCEEDED(onHost->List(std::u16string_view(pattern).substr(1), state_.progress == nullptr, &entries))) {
                CoFindData record;
                for (const plat::ListedEntry& entry : entries) {
                    FindRecordOf(entry, &record);
                    // What the view's own enumerator would pass over.
                    if (!IsViewEntryName(record)) continue;
                    listing.Add(record, entry.complete, keptCount_);
                    const HRESULT hr = VisitEntry(directory, record, entry.complete, onHost, creating, copying, depth);
                    if (FAILED(hr)) return hr;
                }
                Keep(listed, listing);
                return S_OK;
            }
        }
        ComPtr<ICoFileFind> find;
        if (FAILED(Source()->FindFiles(find.ReleaseAndGetAddressOf(), listed.c_str()))) return S_OK;
        CoFindData record;
        while (SUCCEEDED(find->Next(&record))) {
            listing.Add(record, true, keptCount_);
            const HRESULT hr = VisitEntry(directory, record, true, onHost, creating, copying, depth);
            if (FAILED(hr)) return hr;
        }
        Keep(listed, listing);
        return S_OK;
    }

    // Whether the counting pass keeps its listings for the copying pass.
    void KeepListings(bool keep) { keeping_ = keep; }

private:
    // One entry of a listing, without the unused rest of its name field.
    class KeptEntry {
    public:
        KeptEntry(const CoFindData& record, bool complete) : complete_(complete) {
            std::memcpy(head_, &record, sizeof head_);
            size_t n = 0;
            while (n < kNameChars && record.name[n] != 0) ++n;
            name_.assign(record.name, n);
        }
        // The record as the enumerator gave it (a name that fills the field stays unterminated).
        void Restore(CoFindData* record) const {
            std::memset(record, 0, sizeof *record);
            std::memcpy(record, head_, sizeof head_);
            std::memcpy(record->name, name_.data(), name_.size() * sizeof(WCHAR));
        }
        // Whether the record holds the entry's size and time.
        bool Complete() const { return complete_; }

    private:
        static constexpr size_t kNameChars = sizeof(CoFindData::name) / sizeof(WCHAR);
        BYTE head_[offsetof(CoFindData, name)];
        bool complete_;
        std::u16string name_;
    };

    // Entries of listings kept at once (about 64 bytes each for short names).
    static constexpr size_t kMaxKeptEntries = size_t{1} << 18;

    // What the counting pass of a two-pass copy keeps of one listing for the copying pass, up
    // to the bound on the entries kept at once (past it the copying pass lists again).
    struct Listing {
        explicit Listing(bool keep) : keep(keep) {}
        void Add(const CoFindData& record, bool complete, size_t keptBefore) {
            if (keep && keptBefore + entries.size() >= kMaxKeptEntries) {
                keep = false;
                std::vector<KeptEntry>().swap(entries);
            }
            if (keep) entries.emplace_back(record, complete);
        }
        bool keep;
        std::vector<KeptEntry> entries;
    };

    void Keep(const std::u16string& listed, Listing& listing) {
        if (!listing.keep) return;
        keptCount_ += listing.entries.size();
        kept_.emplace(listed, std::move(listing.entries));
    }

    ICoStorage* Source() const { return state_.source; }

    // Opens in *host the host directory behind the view directory `directory` of the source;
    // false when the source is no host storage or the directory does not open.
    bool OpenHostDirectory(const std::u16string& directory, HostWalkDirectory* host) {
        std::u16string path = directory;
        const auto* storage = dynamic_cast<const CCoStdFS*>(UnderViews(Source(), &path));
        return storage != nullptr && SUCCEEDED(host->Open(*storage, path.empty() ? u"/" : path.c_str()));
    }

    // `complete`: the record holds the entry's size and time. `host`: the open host directory
    // the entry was listed in, or null.
    HRESULT VisitEntry(const std::u16string& directory, const CoFindData& record, bool complete,
                       const HostWalkDirectory* host, bool creating, bool copying, int depth) {
        std::u16string name;
        const bool plain = CopyableName(record, &name);
        const std::u16string path = directory + u"\\" + name;
        if (Filtered(path)) return S_OK;
        if (!plain || path.size() > kMaxCopyPath) return Refused(path, creating) ? E_FAIL : S_OK;
        if ((record.flags & kFindDirectory) != 0) return Directory(path, creating, copying, depth);
        return File(path, name, record, complete, host, creating, copying);
    }

    bool Filtered(const std::u16string& path) { return state_.progress != nullptr && state_.progress->OnFilter(path.c_str()); }
    // OnError's verdict: true ends the copy. Without a callback the failure is passed over.
    bool Error(const std::u16string& path) { return state_.progress != nullptr && state_.progress->OnError(path.c_str()); }
    // An entry the guards refuse: reported by the walk that creates, so a copying pass that meets
    // it again (as it will) passes over it without a second report.
    bool Refused(const std::u16string& path, bool creating) { return creating && Error(path); }

    HRESULT Directory(const std::u16string& path, bool creating, bool copying, int depth) {
        if (creating && destination_->CreateDirectory(path.c_str()) != S_OK) return Error(path) ? E_FAIL : S_OK;
        if (depth + 1 > kMaxCopyDepth) return Refused(path, creating) ? E_FAIL : S_OK;
        ULONGLONG entry = 0;
        if (ArchiveDirectoryKey(Source(), path, &entry) && !visited_.insert(entry).second) {
            return Refused(path, creating) ? E_FAIL : S_OK;
        }
        // Links can lead a host walk back to a directory it is in (round for ever) or to one
        // directory from many places (without bound in a tree of such links): each host
        // directory is entered once per pass too.
        std::string key;
        if (HostDirectoryKey(Source(), path, &key) && !hostVisited_.insert(key).second) {
            return Refused(path, creating) ? E_FAIL : S_OK;
        }
        return Walk(path, u"\\*.*", creating, copying, depth + 1);
    }

    HRESULT File(const std::u16string& path, const std::u16string& name, const CoFindData& record, bool complete,
                 const HostWalkDirectory* host, bool creating, bool copying) {
        // In one pass the file made empty here is the one the copy fills: it stays open for the
        // copy instead of being opened (and emptied) a second time.
        ComPtr<ICoFile> made;
        if (creating) {
            if (FAILED(destination_->OpenFile(made.ReleaseAndGetAddressOf(), path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                              CREATE_ALWAYS)) &&
                Error(path)) {
                return E_FAIL;
            }
            state_.totalBytes += EntrySize(record);
            ++state_.filesCounted;
        }
        if (!copying) return S_OK;
        if ((record.flags & kFindEncrypted) != 0) {
            // Its data cannot be read without its key: the copy holds it empty, and says so.
            return Error(path) ? E_FAIL : S_OK;
        }
        if (state_.progress != nullptr) state_.progress->OnFileBegin(path.c_str(), path.c_str());
        const ListedFile listed{path, name, host, complete, record.time};
        if (FAILED(CopyOneFile(listed, std::move(made))) && Error(path)) return E_FAIL;
        if (state_.progress != nullptr) state_.progress->OnFileCount(state_.filesCounted, state_.filesCopied);
        return S_OK;
    }

    void Progress(ULONGLONG fileSize, ULONGLONG fileDone) {
        if (state_.progress == nullptr) return;
        state_.progress->OnTotalProgress(state_.totalBytes, state_.bytesCopied);
        state_.progress->OnFileProgress(fileSize, fileDone);
    }

    // A source file as its walk found it.
    struct ListedFile {
        const std::u16string& path;      // its view path
        const std::u16string& name;      // its name in its directory
        const HostWalkDirectory* host;   // the open host directory it was listed in, or null
        bool timeKnown;                  // whether `time` is the listing's time of it
        ULONGLONG time;
    };

    // The source file `file`, opened for reading: relative to the host directory it was listed
    // in when it opens there, else by its path (which handles links, devices and a name that
    // another case of it replaced since the listing, and says why a file does not open).
    HRESULT OpenSource(const ListedFile& file, ComPtr<ICoFile>* from) {
        if (file.host != nullptr && SUCCEEDED(file.host->OpenFile(file.name, from->ReleaseAndGetAddressOf()))) {
            return S_OK;
        }
        return Source()->OpenFile(from->ReleaseAndGetAddressOf(), file.path.c_str(), GENERIC_READ, OPEN_EXISTING);
    }

    // The time the destination of `file` takes: the listing's, else the host open's look at the
    // file (a listing of names and kinds has none), else what a find of the file says now.
    ULONGLONG SourceTime(const ListedFile& file, const CCoStdFSFile* hostFile) {
        ULONGLONG time = 0;
        if (file.timeKnown) return file.time;
        if (hostFile != nullptr && hostFile->LastWriteAtOpen(&time)) return time;
        ComPtr<ICoFileFind> find;
        CoFindData record{};
        if (SUCCEEDED(Source()->FindFiles(find.ReleaseAndGetAddressOf(), file.path.c_str())) &&
            SUCCEEDED(find->Next(&record))) {
            time = record.time;
        }
        return time;
    }

    // Copies the source file `file` into `target`, the destination file made empty by this walk,
    // or (when null) into the destination file opened now with CREATE_ALWAYS.
    HRESULT CopyOneFile(const ListedFile& file, ComPtr<ICoFile> target) {
        HRESULT hr = S_OK;
        if (!target) {
            hr = destination_->OpenFile(target.ReleaseAndGetAddressOf(), file.path.c_str(),
                                        GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
            if (FAILED(hr)) return hr;
        }
        ComPtr<ICoFile> from;
        hr = OpenSource(file, &from);
        if (FAILED(hr)) return hr;
        target->SetCompression(from->GetCompression());
        // A host file's size comes from its open a moment ago instead of a second look at the
        // file; the copy then reads exactly that many bytes, as it would after a GetSize now.
        ULONGLONG size = 0;
        const auto* hostFile = dynamic_cast<const CCoStdFSFile*>(from.Get());
        const ULONGLONG time = SourceTime(file, hostFile);
        hr = hostFile != nullptr && hostFile->SizeAtOpen(&size) ? S_OK : from->GetSize(&size);
        if (SUCCEEDED(hr)) {
            if ((size >> 32) != 0) {
                hr = E_FAIL;  // past what an archive file holds: not copied
            } else {
                hr = destination_->IsCompact() ? CopyWhole(from.Get(), target.Get(), size) : CopyPieces(from.Get(), target.Get(), size);
                ++state_.filesCopied;
            }
        }
        target->SetTime(time);
        // Data an archive file still holds in memory is written now, so its failure is seen.
        if (archiveDestination_ && !destination_->IsCompact()) {
            const HRESULT flushed = target->Flush();
            if (SUCCEEDED(hr) && FAILED(flushed)) hr = flushed;
        }
        return hr;
    }

    // Regular destinations: the file in pieces of one chunk.
    HRESULT CopyPieces(ICoFile* from, ICoFile* target, ULONGLONG size) {
        if (size == 0) return S_OK;
        if (!buffer_) {
            buffer_.reset(new (std::nothrow) BYTE[kPiece]);
            if (!buffer_) return E_OUTOFMEMORY;
        }
        ULONGLONG done = 0;
        while (done < size) {
            const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(kPiece, size - done));
            DWORD read = 0;
            HRESULT hr = from->Read(buffer_.get(), want, &read);
            if (FAILED(hr)) return hr;
            if (read == 0) return E_FAIL;  // the source ended before its size
            DWORD written = 0;
            hr = target->Write(buffer_.get(), read, &written);
            if (FAILED(hr)) return hr;
            done += written;
            state_.bytesCopied += written;
            Progress(size, done);
            if (written < read) return E_FAIL;  // a short write is an incomplete copy
        }
        return S_OK;
    }

    // Compact destinations replace a file's content with each write: the whole file in one.
    HRESULT CopyWhole(ICoFile* from, ICoFile* target, ULONGLONG size) {
        if (size == 0) return S_OK;
        if (size > kMaxCompactFile) return E_FAIL;
        std::unique_ptr<BYTE[]> whole(new (std::nothrow) BYTE[size]);
        if (!whole) return E_OUTOFMEMORY;
        ULONGLONG done = 0;
        while (done < size) {
            DWORD read = 0;
            const HRESULT hr = from->Read(whole.get() + done, static_cast<DWORD>(size - done), &read);
            if (FAILED(hr)) return hr;
            if (read == 0) return E_FAIL;
            done += read;
        }
        DWORD written = 0;
        const HRESULT hr = target->Write(whole.get(), static_cast<DWORD>(size), &written);
        state_.bytesCopied += written;
        Progress(size, written);
        if (FAILED(hr)) return hr;
        return written == size ? S_OK : E_FAIL;
    }

    CoCopyState& state_;
    ICoStorage* destination_;
    bool archiveDestination_;
    std::unique_ptr<BYTE[]> buffer_;
    std::unordered_set<ULONGLONG> visited_;       // archive directory entries entered in this pass
    std::unordered_set<std::string> hostVisited_;  // canonical host directories entered in this pass
    // Listings of the counting pass by directory path and pattern, for the copying pass.
    std::unordered_map<std::u16string, std::vector<KeptEntry>> kept_;
    size_t keptCount_ = 0;
    bool keeping_ = false;
};

bool IsSeparatorChar(WCHAR c) { return c == u'/' || c == u'\\'; }

// The source directory of `pattern` on `source`, and the pattern's last component.
HRESULT SplitPattern(ICoStorage* source, const std::u16string& pattern, std::u16string* directory,
                     std::u16string* last) {
    // The last component starts after the last separator that more text follows.
    size_t start = 0;
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (IsSeparatorChar(pattern[i])) start = i + 1;
    }
    *last = pattern.substr(start);
    std::u16string part = pattern.substr(0, start);
    if (!part.empty()) part.pop_back();  // the separator that ends it
    if (!pattern.empty() && IsSeparatorChar(pattern[0])) {
        *directory = part;
    } else {
        WCHAR current[MAX_PATH] = {};
        source->GetCurrentDirectory(MAX_PATH, current);
        current[MAX_PATH - 1] = 0;
        std::u16string dir(current);
        if (!dir.empty() && !IsSeparatorChar(dir.back()) && !part.empty()) dir += u'/';
        *directory = dir + part;
    }
    // A lone separator is taken as empty: the view then shows the source's current directory.
    if (directory->size() == 1 && IsSeparatorChar((*directory)[0])) directory->clear();
    return S_OK;
}

}  // namespace

HRESULT CopyFiles(ICoStorage* source, ICoStorage* destination, const WCHAR* pattern, CCoCFS* holder,
                  ICoCopyProgress* progress, bool twoPasses) {
    if (destination == nullptr || holder == nullptr) return E_INVALIDARG;
    if (source == nullptr || pattern == nullptr) return E_POINTER;
    return GuardedStorageCall([&]() -> HRESULT {
        {
            ComPtr<ICoFileFind> check;
            const HRESULT hr = source->FindFiles(check.ReleaseAndGetAddressOf(), pattern);
            if (FAILED(hr)) return hr;
        }
        std::u16string directory, last;
        HRESULT hr = SplitPattern(source, pattern, &directory, &last);
        if (FAILED(hr)) return hr;
        WCHAR destinationDirectory[MAX_PATH] = {};
        destination->GetCurrentDirectory(MAX_PATH, destinationDirectory);
        destinationDirectory[MAX_PATH - 1] = 0;

        ComPtr<ICoStorage> sourceView, destinationView;
        hr = CreateView(source, directory.c_str(), sourceView.ReleaseAndGetAddressOf());
        if (FAILED(hr)) return hr;
        hr = CreateView(destination, destinationDirectory, destinationView.ReleaseAndGetAddressOf());
        if (FAILED(hr)) return hr;

        CoCopyState& state = holder->CopyState();
        state = CoCopyState{};
        state.progress = progress;
        state.source = sourceView.Get();
        const bool archiveDestination = dynamic_cast<CCoCFS*>(UnderViews(destination)) != nullptr;
        TreeCopy copy(state, destinationView.Get(), archiveDestination);
        const std::u16string perDirectory = u"\\" + last;
        copy.BeginPass();
        if (twoPasses) {
            copy.KeepListings(true);
            hr = copy.Walk(u"", perDirectory, true, false, 0);
            copy.BeginPass();
            if (SUCCEEDED(hr)) hr = copy.Walk(u"", perDirectory, false, true, 0);
        } else {
            hr = copy.Walk(u"", perDirectory, true, true, 0);
        }
        state.source = nullptr;
        state.progress = nullptr;
        return hr;
    });
}

HRESULT SaveTreeAsArchive(ICoStorage* source, ICoFile* hostFile, ICoCopyProgress* progress, CCoCFS* holder,
                          bool compact) {
    if (source == nullptr || hostFile == nullptr) return E_POINTER;
    ComPtr<CCoCFS> fresh;
    if (holder == nullptr) {
        const HRESULT hr = CreateCFS(fresh.ReleaseAndGetAddressOf());
        if (FAILED(hr)) return hr;
        holder = fresh.Get();
    }
    ComPtr<CCoCFS> archive;
    HRESULT hr = CreateCFS(archive.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    hr = CCoCFS::CreateOn(archive.Get(), hostFile, 0, compact ? 16 : 512, compact ? TRUE : FALSE);
    if (FAILED(hr)) return hr;
    hr = CopyFiles(source, archive.Get(), u"\\*.*", holder, progress, true);
    // The index is written whatever the copy gave; an index that cannot be written is a failure
    // of the save even when every file was copied.
    const HRESULT committed = archive->Commit();
    return FAILED(hr) ? hr : committed;
}

HRESULT CopyStorageTree(ICoStorage* source, const WCHAR* pattern, ICoStorage* destination,
                        ICoCopyProgress* progress) {
    ComPtr<CCoCFS> holder;
    const HRESULT hr = CreateCFS(holder.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    return CopyFiles(source, destination, pattern, holder.Get(), progress, false);
}

HRESULT SaveStorageTree(ICoStorage* source, ICoFile* hostFile, ICoCopyProgress* progress) {
    return SaveTreeAsArchive(source, hostFile, progress, nullptr, false);
}

}  // namespace velmora
