// The vmarc commands that read an archive: list its entries, check every file, extract the
// tree into a host folder (only after the whole archive has read through), and cat one file
// the way the player reads it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/wstr.h"
#include "tools/vmarc/commands.h"
#include "tools/vmarc/walk.h"

namespace vmarc {

namespace {

// Files of this size or more cannot be handed out in one LoadData block.
constexpr ULONGLONG kLoadDataLimit = 0x80000000ull;

// What the reading commands share: the archive named by an argument, opened read-only, and the
// key of --key-file when one is given.
struct OpenedArchive {
    std::string path;
    std::u16string widePath;
    Key key;
    bool keyed = false;
    Session session;
    ComPtr<ICoStorage> archive;  // released before the session

    const Key* KeyOrNull() const { return keyed ? &key : nullptr; }

    // Reads the key file (when given), starts the framework and opens the archive `arg`.
    // kExitOk, or the exit status of the failure, which has been reported.
    int Open(const Options& options, const std::string& arg) {
        if (!HostPathArgument(arg, &path, &widePath)) return kExitFailed;
        if (options.keyFile) {
            if (const int rc = ReadKeyFile(*options.keyFile, &key); rc != kExitOk) return rc;
            keyed = true;
        }
        if (!session.Start() || !session.OpenArchive(path, widePath, &archive)) return kExitFailed;
        return kExitOk;
    }
};

// Reads `file` from where it stands in pieces of kPiece bytes into `buffer`, handing each
// piece's length to `take` until the file ends, a read fails or `take` answers false. The
// result of the last read.
HRESULT ReadPieces(ICoFile* file, std::vector<BYTE>* buffer, const std::function<bool(DWORD)>& take) {
    buffer->resize(kPiece);
    for (;;) {
        DWORD n = 0;
        const HRESULT hr = file->Read(buffer->data(), kPiece, &n);
        if (FAILED(hr) || n == 0 || !take(n)) return hr;
    }
}

// Opens every file of `entries` in `archive` and reads it through, encrypted ones with `key`
// (null: an encrypted file is a failure when `encryptedNeedsKey`, else it is passed over).
// Failures go to `progress`, whose display ends; true when there was none, before or now.
bool ReadEverything(ICoStorage* archive, const std::vector<Entry>& entries, const Key* key, bool encryptedNeedsKey,
                    Progress& progress) {
    const bool failedBefore = progress.Failed();
    const Totals totals(entries);
    progress.SetTotals(totals.bytes, totals.files);
    bool ok = true;
    std::vector<BYTE> buffer;
    ULONGLONG bytesDone = 0;
    DWORD filesDone = 0;
    for (const Entry& entry : entries) {
        if (entry.IsDirectory()) continue;
        ++filesDone;
        const std::string shown = Utf8(entry.path);
        ComPtr<ICoFile> file;
        ClearCause();
        HRESULT hr = archive->OpenFile(file.ReleaseAndGetAddressOf(), (u"/" + entry.path).c_str(), GENERIC_READ,
                                       OPEN_EXISTING);
        if (FAILED(hr)) {
            const DWORD cause = TakeLastError();
            // A listed entry the engine cannot open, for no cause of the host, is a damaged archive.
            const bool damaged = hr == E_FAIL && ErrorText(cause) == nullptr;
            progress.Fail(shown, damaged ? "cannot open: damaged archive" : "cannot open", hr, cause);
            ok = false;
        } else if (file->IsEncrypted() && key == nullptr) {
            if (encryptedNeedsKey) {
                progress.Fail(shown, "encrypted; not checked (give --key-file)");
                ok = false;
            }
        } else if (FAILED(hr = UnlockForReading(file.Get(), key))) {
            progress.Fail(shown, "the key is not accepted", hr);
            ok = false;
        } else {
            ULONGLONG read = 0;
            hr = ReadPieces(file.Get(), &buffer, [&](DWORD n) {
                read += n;
                bytesDone += n;
                progress.OnTotalProgress(0, bytesDone);
                return true;
            });
            if (FAILED(hr)) {
                const DWORD cause = TakeLastError();
                progress.Fail(shown, file->IsEncrypted() ? "damaged data or a wrong key" : "damaged data", hr, cause);
                ok = false;
            } else if (read != entry.Size()) {
                progress.Fail(shown, "holds " + std::to_string(read) + " bytes, the index says " +
                                         std::to_string(entry.Size()));
                ok = false;
            }
        }
        progress.OnFileCount(totals.files, filesDone);
    }
    progress.Finish();
    return ok && !failedBefore;
}

// extract with --key-file: the files one by one, encrypted ones read with the key.
void ExtractFileByFile(ICoStorage* archive, ICoStorage* host, const std::u16string& folderWide,
                       const std::vector<Entry>& entries, const Key& key, Progress& progress) {
    FileByFileSides sides;
    sides.makeDirectory = [&](const Entry& entry) {
        const std::u16string onHost = folderWide + u"/" + entry.path;
        if (FAILED(host->CreateDirectory(onHost.c_str()))) {
            progress.Fail(Utf8(onHost), "cannot create the directory", E_FAIL, TakeLastError());
        } else if (!host->IsDirectory(onHost.c_str())) {
            progress.Fail(Utf8(onHost), "cannot create the directory: a file of that name is in the way");
        }
    };
    sides.openFile = [&](const Entry& entry, ComPtr<ICoFile>* from, ComPtr<ICoFile>* to,
                         const char** step) -> std::optional<HRESULT> {
        *step = "cannot open";
        HRESULT opened = archive->OpenFile(from->ReleaseAndGetAddressOf(), (u"/" + entry.path).c_str(),
                                           GENERIC_READ, OPEN_EXISTING);
        if (SUCCEEDED(opened)) {
            *step = "the key is not accepted";
            opened = UnlockForReading(from->Get(), &key);
        }
        if (SUCCEEDED(opened)) {
            *step = "cannot create";
            opened = host->OpenFile(to->ReleaseAndGetAddressOf(), (folderWide + u"/" + entry.path).c_str(),
                                    GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
        }
        return opened;
    };
    CopyFileByFile(entries, sides, progress);
}

// Makes the host directory `path` and the missing ones above it. False when that fails or a
// file stands in the way.
bool MakeHostDirectories(ICoStorage* host, const std::string& path) {
    if (IsHostDirectory(path)) return true;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeHostDirectories(host, path.substr(0, slash))) return false;
    const std::u16string wide = plat::FromUtf8(path);
    return SUCCEEDED(host->CreateDirectory(wide.c_str())) && host->IsDirectory(wide.c_str());
}

bool WriteOut(const BYTE* data, size_t length) {
    return length == 0 || std::fwrite(data, 1, length, stdout) == length;
}

// Flushes standard output; false (reported) when what was written cannot reach it.
bool FlushOut(bool written) {
    if (written && std::fflush(stdout) == 0) return true;
    Report("cannot write", "standard output", ErrnoText(errno));
    return false;
}

}  // namespace

int RunList(const Options& options) {
    if (options.arguments.size() != 1) return UsageError("list needs ARCHIVE", "list");
    OpenedArchive opened;
    if (const int rc = opened.Open(options, options.arguments[0]); rc != kExitOk) return rc;
    Progress progress(false, "listing", "cannot list");
    for (const Entry& entry : TreeWalk(opened.archive.Get(), u"", false, &progress).Collect()) {
        const BYTE flags = entry.record.flags;
        std::printf("%c%c%c %12llu  %s%s\n", (flags & kFlagDirectory) != 0 ? 'd' : '-',
                    (flags & kFlagCompressed) != 0 ? 'c' : '-', (flags & kFlagEncrypted) != 0 ? 'e' : '-',
                    static_cast<unsigned long long>(entry.Size()), Utf8(entry.path).c_str(),
                    entry.IsDirectory() ? "/" : "");
    }
    if (!FlushOut(true)) return kExitFailed;
    return FinishRun(progress, true);
}

int RunCheck(const Options& options) {
    if (options.arguments.size() != 1) return UsageError("check needs ARCHIVE", "check");
    OpenedArchive opened;
    if (const int rc = opened.Open(options, options.arguments[0]); rc != kExitOk) return rc;
    Progress progress(ShowProgress(options), "checking", "check failed");
    const std::vector<Entry> entries = TreeWalk(opened.archive.Get(), u"", false, &progress).Collect();
    if (!ReadEverything(opened.archive.Get(), entries, opened.KeyOrNull(), true, progress)) return kExitFailed;
    const Totals totals(entries);
    std::printf("ok: %u files, %llu bytes\n", totals.files, static_cast<unsigned long long>(totals.bytes));
    return kExitOk;
}

int RunExtract(const Options& options) {
    if (options.arguments.size() != 2) return UsageError("extract needs ARCHIVE and FOLDER", "extract");
    std::string folderPath;
    std::u16string folderWide;
    if (!HostPathArgument(options.arguments[1], &folderPath, &folderWide)) return kExitFailed;
    struct stat info;
    if (stat(folderPath.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        Report("cannot extract into", folderPath, "it is not a directory");
        return kExitFailed;
    }
    // The archive is opened, its tree read and every file read through before anything is
    // written, so an archive that is missing or damaged anywhere (cut short, say) leaves no trace.
    OpenedArchive opened;
    if (const int rc = opened.Open(options, options.arguments[0]); rc != kExitOk) return rc;
    ICoStorage* archive = opened.archive.Get();
    Progress checking(ShowProgress(options), "checking", "cannot extract");
    const std::vector<Entry> entries = TreeWalk(archive, u"", false, &checking).Collect();
    if (!ReadEverything(archive, entries, opened.KeyOrNull(), false, checking)) {
        Report("cannot extract", opened.path, "the archive is damaged; nothing was written");
        return kExitFailed;
    }
    Progress progress(ShowProgress(options), "extracting", "cannot extract");
    const Totals totals(entries);
    progress.SetTotals(totals.bytes, totals.files);

    ICoStorage* host = opened.session.Host();
    ClearCause();
    if (!MakeHostDirectories(host, folderPath)) {
        Report("cannot create folder", folderPath, "", E_FAIL, TakeLastError());
        return kExitFailed;
    }
    progress.SetRunTarget("cannot extract", folderPath);
    if (options.keyFile) {
        ExtractFileByFile(archive, host, folderWide, entries, opened.key, progress);
        return FinishRun(progress, true);
    }
    // The archive's copy writes into the current directory of the host storage.
    HRESULT hr = host->SetCurrentDirectory(folderWide.c_str());
    if (FAILED(hr)) {
        Report("cannot extract into", folderPath, hr);
        return kExitFailed;
    }
    progress.SetExplain([&](const std::u16string& path, DWORD lastError) {
        const std::string shown = ShowArchivePath(path);
        for (const Entry& entry : entries) {
            if (entry.IsEncrypted() && Utf8(entry.path) == shown) {
                return std::string("encrypted; extracted empty (give --key-file)");
            }
        }
        return WithCause("cannot be created or copied", lastError);
    });
    // An empty archive has nothing to copy (the copy would answer that nothing matches).
    ClearCause();
    if (!entries.empty()) hr = archive->CopyTo(u"\\*.*", host, &progress);
    if (FAILED(hr) && !progress.Stopped()) Report("cannot extract", opened.path, "", hr, TakeLastError());
    return FinishRun(progress, SUCCEEDED(hr));
}

int RunCat(const Options& options) {
    if (options.arguments.size() != 2) return UsageError("cat needs ARCHIVE and PATH", "cat");
    std::u16string inArchive;
    if (!plat::Utf8ToUtf16(options.arguments[1], inArchive)) {
        return UsageError("the path in the archive is not valid UTF-8", "cat");
    }
    OpenedArchive opened;
    if (const int rc = opened.Open(options, options.arguments[0]); rc != kExitOk) return rc;
    const std::string shown = options.arguments[1] + " in " + opened.path;
    ComPtr<ICoFile> file;
    HRESULT hr = opened.archive->OpenFile(file.ReleaseAndGetAddressOf(), inArchive.c_str(), GENERIC_READ, OPEN_EXISTING);
    if (FAILED(hr)) {
        // The engine answers E_FAIL for a missing file, E_INVALIDARG for a missing directory.
        const bool missing = hr == E_FAIL || hr == E_INVALIDARG;
        Report("cannot open", shown, missing ? std::string("no such file in the archive") : HresultText(hr), hr);
        return kExitFailed;
    }
    if (file->IsEncrypted() && !options.keyFile) {
        Report("cannot read", shown, "encrypted (give --key-file)");
        return kExitFailed;
    }
    if (FAILED(hr = UnlockForReading(file.Get(), opened.KeyOrNull()))) {
        Report("cannot read", shown, "the key is not accepted", hr);
        return kExitFailed;
    }
    ULONGLONG size = 0;
    file->GetSize(&size);
    const DWORD length = file->GetLength();
    bool written = true;
    std::vector<BYTE> buffer;
    if (size < kLoadDataLimit && length != 0) {
        // The player's way: the whole file in one block.
        const BYTE* data = file->LoadData(0, 0xFFFFFFFF);
        if (data == nullptr) {
            // Its own read tells why the block could not be made.
            ClearCause();
            hr = ReadPieces(file.Get(), &buffer, [](DWORD) { return false; });
            const DWORD cause = TakeLastError();
            Report("cannot read", shown, file->IsEncrypted() ? "damaged data or a wrong key" : "damaged data",
                   FAILED(hr) ? hr : E_FAIL, cause);
            return kExitFailed;
        }
        written = WriteOut(data, length);
        file->UnloadData();
    } else if (length != 0) {
        // Too large for one block: read in pieces.
        ClearCause();
        hr = ReadPieces(file.Get(), &buffer, [&](DWORD n) { return written = WriteOut(buffer.data(), n); });
        if (FAILED(hr)) {
            Report("cannot read", shown, "damaged data", hr, TakeLastError());
            return kExitFailed;
        }
    }
    return FlushOut(written) ? kExitOk : kExitFailed;
}

}  // namespace vmarc
