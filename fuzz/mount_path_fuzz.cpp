// Feeds arbitrary paths to the mount grammar and the rooted views, alone and through a mount
// table whose storages record every path they are handed. The input is lines of paths: each byte
// is one UTF-16 unit, except that 0xFF followed by two bytes (little-endian) is any unit, so
// lone surrogates and non-Latin text occur too.
// Checks: the grammar names a mount only by the text before the first ':' (upper-cased, no ':'),
// every view mapping that succeeds is a plain absolute path ("/" and components, none empty, "."
// or ".." and none with ':'), and no path that reaches a storage behind a view lies outside the
// viewed directory once the platform has normalised it, whatever current directory earlier lines
// set. Nothing touches the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/published.h"
#include "framework/storage/file_system.h"
#include "framework/storage/storage_test_doubles.h"
#include "framework/storage/vr_fs.h"
#include "platform/win32/file.h"
#include "platform/win32/path.h"
#include "platform/win32/types.h"

namespace {

using plat::com::ComPtr;
using velmora::testing::CRecordingStorage;
using velmora::testing::NewRecordingStorage;

void Check(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::u16string> Lines(const uint8_t* data, size_t size) {
    std::vector<std::u16string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else if (data[i] == 0xFF && i + 2 < size) {
            lines.back().push_back(static_cast<char16_t>(data[i + 1] | data[i + 2] << 8));
            i += 2;
        } else {
            lines.back().push_back(data[i]);
        }
    }
    return lines;
}

void CheckGrammar(std::u16string_view path) {
    const velmora::MountPrefix prefix = velmora::ParseMountPrefix(path);
    if (prefix.key.empty()) {
        Check(prefix.restOffset == 0);
        const size_t colon = path.find(u':');
        Check(colon == std::u16string_view::npos || colon == 0);
        return;
    }
    Check(prefix.restOffset >= 2 && prefix.restOffset <= path.size());
    Check(path[prefix.restOffset - 1] == u':');
    Check(prefix.key.size() == prefix.restOffset - 1);
    Check(prefix.key.find(u':') == std::u16string::npos);
    for (size_t i = 0; i < prefix.key.size(); ++i) {
        const char16_t c = path[i];
        Check(prefix.key[i] == (c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c));
    }
}

// A mapped view path: "/" or "/c1/.../cn" (one trailing '/' allowed), plain components only.
void CheckMapped(const std::u16string& mapped) {
    Check(!mapped.empty() && mapped[0] == u'/');
    Check(mapped.find(u'\\') == std::u16string::npos && mapped.find(u':') == std::u16string::npos);
    size_t at = 1;
    while (at < mapped.size()) {
        size_t end = mapped.find(u'/', at);
        if (end == std::u16string::npos) end = mapped.size();
        const std::u16string_view part = std::u16string_view(mapped).substr(at, end - at);
        Check(!part.empty() && part != u"." && part != u"..");
        at = end + 1;
    }
}

// Every path `storage` was handed lies in `base` or below it after the platform's normalisation
// (a path the platform refuses reaches nothing).
void CheckInside(CRecordingStorage* storage, const std::u16string& base) {
    for (const std::u16string& path : storage->paths) {
        plat::NativePath native;
        if (plat::NormalizePath(path, plat::PathWildcards::Anywhere, &native) != 0) continue;
        const std::u16string& p = native.path;
        Check(p.compare(0, base.size(), base) == 0);
        Check(p.size() == base.size() || p[base.size()] == u'/');
    }
    storage->paths.clear();
    storage->journal.clear();
}

struct Setup {
    ComPtr<CRecordingStorage> rootTarget = NewRecordingStorage("root");
    ComPtr<CRecordingStorage> dataTarget = NewRecordingStorage("data");
    ComPtr<CRecordingStorage> com = NewRecordingStorage("com");
    ComPtr<ICoStorage> root, data;
    ComPtr<velmora::CCoFileSystem> fs;

    Setup() {
        velmora::CreateView(rootTarget.Get(), u"/base", root.ReleaseAndGetAddressOf());
        velmora::CreateView(dataTarget.Get(), u"/srv/data\\", data.ReleaseAndGetAddressOf());
        velmora::CCoFileSystem* made = nullptr;
        plat::com::CreateObject(&made);
        fs.Attach(made);
        Check(root && data && fs);
        static int owner;
        velmora::PublishedServices services;
        services.root = root.Get();
        services.com = com.Get();
        velmora::PublishServices(reinterpret_cast<IVelmora*>(&owner), services);
        fs->Mount(u"root", root.Get());
        fs->Mount(u"data", data.Get());
        fs->Mount(u"com", com.Get());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    velmora::CCoFileSystem* fs = setup.fs.Get();

    std::u16string current = u"/";
    for (const std::u16string& line : Lines(data, size)) {
        CheckGrammar(line);

        for (velmora::ViewPathKind kind : {velmora::ViewPathKind::kFile, velmora::ViewPathKind::kDirectory}) {
            std::u16string mapped;
            if (velmora::MapViewPath(current, line, kind, &mapped) == S_OK) {
                CheckMapped(mapped);
                if (kind == velmora::ViewPathKind::kDirectory) current = mapped;
            } else {
                Check(mapped.empty());
            }
        }

        // Through the mount table, into the views and past them.
        fs->Exists(line.c_str());
        fs->IsDirectory(line.c_str());
        fs->CreateDirectory(line.c_str());
        fs->DeleteFile(line.c_str());
        ComPtr<ICoFile> file;
        fs->OpenFile(file.ReleaseAndGetAddressOf(), line.c_str(), GENERIC_READ, OPEN_EXISTING);
        ComPtr<ICoFileFind> find;
        fs->FindFiles(find.ReleaseAndGetAddressOf(), line.c_str());
        setup.root->SetCurrentDirectory(line.c_str());
        setup.data->MoveFile(line.c_str(), u"x");
        WCHAR full[MAX_PATH];
        WCHAR* part = nullptr;
        if (SUCCEEDED(setup.root->GetFullPathName(line.c_str(), MAX_PATH, full, &part))) {
            Check(part >= full && part < full + MAX_PATH);
        }
        CheckInside(setup.rootTarget.Get(), u"/base");
        CheckInside(setup.dataTarget.Get(), u"/srv/data");
        setup.com->paths.clear();  // the host file system by design: anything goes
        setup.com->journal.clear();
    }
    setup.root->SetCurrentDirectory(u"/");
    return 0;
}
