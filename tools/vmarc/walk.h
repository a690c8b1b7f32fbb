// The tool's own walks over a storage: the tree below a directory, gathered with limits on
// depth, path length and entry count so a damaged archive whose directories lead back into
// themselves cannot keep the tool busy forever, and the file-by-file copy between storages.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/find.h"
#include "framework/include/velmora/storage.h"
#include "tools/vmarc/framework.h"
#include "tools/vmarc/progress.h"

namespace vmarc {

// The tool's walks stop at this depth (a directory at this level below the top is not
// entered), path length (UTF-16 units below the top) and number of entries.
constexpr int kMaxDepth = 128;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxEntries = size_t{1} << 24;

// One entry of a tree: its path below the top, components joined with '/', and its record.
struct Entry {
    std::u16string path;
    CoFindData record;
    bool IsDirectory() const { return (record.flags & kFlagDirectory) != 0; }
    bool IsEncrypted() const { return (record.flags & kFlagEncrypted) != 0; }
    ULONGLONG Size() const { return (static_cast<ULONGLONG>(record.sizeHigh) << 32) | record.size; }
};

// Collects the tree below the directory `top` of `storage` (pre-order: a directory before what
// it holds). `top` is a storage path without trailing separator, empty for an archive's root.
// With `host` set, `top` is a host path and a directory that is its own ancestor (through
// links) is not entered again. Entries that cannot be taken are reported to `progress` and
// left out. The storage and the reporter must outlive the walk.
class TreeWalk {
public:
    TreeWalk(ICoStorage* storage, std::u16string top, bool host, Progress* progress)
        : storage_(storage), top_(std::move(top)), host_(host), progress_(progress) {}

    // Walks the tree once and hands over what it found.
    std::vector<Entry> Collect() {
        Walk(u"", 0);
        return std::move(entries_);
    }

private:
    void Walk(const std::u16string& directory, int depth);
    // An entry's path as messages show it: the host path on a host storage.
    std::string Shown(const std::u16string& path) const;

    ICoStorage* storage_;
    std::u16string top_;
    bool host_;
    Progress* progress_;
    std::vector<Entry> entries_;
    std::set<std::pair<dev_t, ino_t>> ancestors_;
};

// The bytes and files of a tree (directories not counted).
struct Totals {
    ULONGLONG bytes = 0;
    DWORD files = 0;
    explicit Totals(const std::vector<Entry>& entries);
};

// What a file-by-file copy does for one entry. makeDirectory makes a directory entry on the
// target and reports its own failures. openFile opens a file entry's source into *from and its
// target into *to, setting *step to the part that fails, and answers the result; nullopt when
// it has reported the entry itself and the copy is to pass over it.
struct FileByFileSides {
    std::function<void(const Entry&)> makeDirectory;
    std::function<std::optional<HRESULT>(const Entry&, ComPtr<ICoFile>* from, ComPtr<ICoFile>* to, const char** step)>
        openFile;
};

// Copies `entries` one by one through `sides`: each file's data in pieces, its time, and a
// flush. Failures go to `progress` under the entry's path, with their cause; the copy goes on
// after them, unless the cause stops the run (a full device).
void CopyFileByFile(const std::vector<Entry>& entries, const FileByFileSides& sides, Progress& progress);

}  // namespace vmarc
