// vmarc create: packs a host folder into an archive. A plain or compact archive is the
// framework's own save or pack of the folder; a level or key needs the files one by one.
// Entries the archive cannot hold are named first, and the run then exits 1. The framework
// writes a temporary file that replaces the archive only when the whole write succeeded.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "tools/vmarc/commands.h"
#include "tools/vmarc/host_scan.h"
#include "tools/vmarc/replace.h"
#include "tools/vmarc/walk.h"

namespace vmarc {

namespace {

// A path of a copy's view (\a\b) as the scan names it (a/b).
std::u16string BelowTop(std::u16string_view viewPath) {
    while (!viewPath.empty() && (viewPath[0] == u'\\' || viewPath[0] == u'/')) viewPath.remove_prefix(1);
    std::u16string path(viewPath);
    std::replace(path.begin(), path.end(), u'\\', u'/');
    return path;
}

// create with --level or --key-file: the files one by one, each with its level and key, into
// the archive at `writePath` (the framework's form of the path). The archive is released on
// return, so its host file is closed.
bool CreateFileByFile(Session& session, const std::string& archivePath, const std::u16string& writePath,
                      const std::u16string& folderWide, const Options& options, const Key* key,
                      const std::set<std::u16string>& passOver, Progress& progress) {
    ComPtr<ICoStorage> archive;
    ClearCause();
    HRESULT hr = session.Factory()->CreateArchive(archive.ReleaseAndGetAddressOf(), writePath.c_str(), 0, 512);
    if (FAILED(hr)) {
        Report("cannot create archive", archivePath, "", hr, TakeLastError());
        return false;
    }
    ICoStorage* host = session.Host();
    std::vector<Entry> entries = TreeWalk(host, folderWide, true, &progress).Collect();
    std::erase_if(entries, [&](const Entry& entry) { return passOver.count(entry.path) != 0; });
    const Totals totals(entries);
    progress.SetTotals(totals.bytes, totals.files);

    FileByFileSides sides;
    sides.makeDirectory = [&](const Entry& entry) {
        const HRESULT made = archive->CreateDirectory((u"/" + entry.path).c_str());
        if (FAILED(made)) progress.Fail(Utf8(entry.path), "cannot create the directory", made, TakeLastError());
    };
    sides.openFile = [&](const Entry& entry, ComPtr<ICoFile>* from, ComPtr<ICoFile>* to,
                         const char** step) -> std::optional<HRESULT> {
        if (entry.Size() > 0xFFFFFFFFull) {
            progress.Fail(Utf8(entry.path), "too large for an archive (4 GB or more)");
            return std::nullopt;
        }
        const std::u16string onHost = folderWide + u"/" + entry.path;
        HRESULT opened = host->OpenFile(from->ReleaseAndGetAddressOf(), onHost.c_str(), GENERIC_READ, OPEN_EXISTING);
        if (FAILED(opened)) {
            progress.Fail(Utf8(onHost), "cannot open", opened, TakeLastError());
            return std::nullopt;
        }
        *step = "cannot create the file";
        opened = archive->OpenFile(to->ReleaseAndGetAddressOf(), (u"/" + entry.path).c_str(),
                                   GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
        if (SUCCEEDED(opened) && options.level) {
            *step = "cannot set the compression level";
            opened = (*to)->SetCompression(*options.level);
        }
        if (SUCCEEDED(opened) && key != nullptr) {
            *step = "cannot set the key";
            opened = (*to)->SetKey(key->bytes, key->length);
        }
        return opened;
    };
    CopyFileByFile(entries, sides, progress);
    // A run stopped by a full device has said so; its archive is not kept.
    if (progress.Stopped()) return false;

    ClearCause();
    hr = archive->Commit();
    if (FAILED(hr)) {
        progress.FailRun("cannot write the index", hr, TakeLastError());
        return false;
    }
    return true;
}

}  // namespace

int RunCreate(const Options& options) {
    if (options.arguments.size() != 2) return UsageError("create needs ARCHIVE and FOLDER", "create");
    if (options.compact && (options.level || options.keyFile)) {
        return UsageError("a compact archive takes neither --level nor --key-file", "create");
    }
    std::string archivePath, folderPath;
    std::u16string archiveWide, folderWide;
    if (!HostPathArgument(options.arguments[0], &archivePath, &archiveWide) ||
        !HostPathArgument(options.arguments[1], &folderPath, &folderWide)) {
        return kExitFailed;
    }
    struct stat info;
    if (stat(folderPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        Report("cannot read folder", folderPath, errno == ENOENT ? "no such directory" : "not a directory");
        return kExitFailed;
    }
    if (PathInside(ResolvedPath(archivePath), ResolvedPath(folderPath))) {
        return UsageError("the archive " + archivePath + " lies inside the folder it would pack", "create");
    }
    if (IsHostDirectory(archivePath)) {
        Report("cannot create archive", archivePath, "it is a directory");
        return kExitFailed;
    }
    const std::string parent = archivePath.substr(0, std::max<size_t>(archivePath.find_last_of('/'), 1));
    if (!IsHostDirectory(parent)) {
        Report("cannot create archive", archivePath, "no such directory: " + parent);
        return kExitFailed;
    }
    Key key;
    if (options.keyFile) {
        if (const int rc = ReadKeyFile(*options.keyFile, &key); rc != kExitOk) return rc;
    }

    // What the walk will not take is named before the run; the archive is still written.
    const bool fileByFile = options.level || options.keyFile;
    const ScanResult scan = ScanHostFolder(folderPath, fileByFile ? WalkRules::ToolWalk() : WalkRules::FrameworkCopy());
    for (const LeftOut& entry : scan.leftOut) Report("create", entry.shown, "left out: " + entry.reason);
    const bool complete = scan.leftOut.empty();

    Session session;
    if (!session.Start()) return kExitFailed;
    ArchiveReplacement replacement(archivePath);
    if (!replacement.Begin()) return kExitFailed;
    Progress progress(ShowProgress(options), "packing", "cannot pack");
    progress.SetRunTarget("cannot create archive", archivePath);
    bool written = false;
    if (fileByFile) {
        written = CreateFileByFile(session, archivePath, replacement.TemporaryForFramework(), folderWide, options,
                                   options.keyFile ? &key : nullptr, scan.passOver, progress);
    } else {
        // A saved or packed archive holds the current directory of the host storage.
        HRESULT hr = session.Host()->SetCurrentDirectory(folderWide.c_str());
        if (FAILED(hr)) {
            Report("cannot read folder", folderPath, hr);
            replacement.Abandon();
            return kExitFailed;
        }
        progress.SetExplain([](const std::u16string&, DWORD lastError) {
            return WithCause("cannot be read or stored", lastError);
        });
        progress.SetFilter([&](const std::u16string& path) { return scan.passOver.count(BelowTop(path)) != 0; });
        const std::u16string& target = replacement.TemporaryForFramework();
        ClearCause();
        hr = options.compact ? session.Factory()->PackArchive(session.Host(), target.c_str(), &progress)
                             : session.Factory()->SaveArchive(session.Host(), target.c_str(), &progress);
        if (FAILED(hr)) progress.FailRun("", hr, TakeLastError());
        written = SUCCEEDED(hr) && !progress.Stopped();
    }
    // Entries that failed on their own (a file that cannot be read) leave the rest of the
    // archive sound, and it replaces the old one as before; a failed write leaves the old one.
    if (written) written = replacement.Commit();
    if (!written) replacement.Abandon();
    return FinishRun(progress, written && complete);
}

}  // namespace vmarc
