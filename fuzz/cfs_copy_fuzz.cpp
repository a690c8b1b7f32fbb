// Opens arbitrary bytes as an archive storage, read-only, and runs the tree copy out of it: into
// a new archive over memory (one pass, as CopyTo does) and as a save (two passes). A damaged tree
// may share directories, loop its directory links or hold names no copy may use; whatever the
// bytes, the copy must end on its own with a result, without a crash, a hang or undefined
// behaviour, and every path it reports must be one the destination may hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/storage/cfs.h"
#include "framework/storage/cfs_test_support.h"
#include "framework/storage/tree_copy.h"

namespace {

using plat::com::ComPtr;
using velmora::CCoCFS;

constexpr size_t kMaxInput = 1 << 20;
constexpr size_t kHeadroom = 1 << 18;
// The destinations are fixed buffers: a damaged file that claims gigabytes fills them and then
// fails to write, instead of growing memory without end.
constexpr size_t kDestination = 4 << 20;

ComPtr<ICoFile> FixedFile(std::vector<BYTE>& buffer, const uint8_t* data, size_t size, size_t room) {
    buffer.assign(size + room, 0);
    if (size != 0) std::copy(data, data + size, buffer.begin());
    ComPtr<ICoFile> file;
    velmora::cfs::testing::TestMemory()->CreateMemFileOn(file.ReleaseAndGetAddressOf(), buffer.data(),
                                                        static_cast<UINT>(buffer.size()));
    if (file) file->SetSize(static_cast<LONGLONG>(size));
    return file;
}

// Lets every entry through and every error pass, and checks what the copy reports.
class Progress final : public ICoCopyProgress {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnFileBegin(const WCHAR* source, const WCHAR*) override {
        CheckPath(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnFileProgress(ULONGLONG size, ULONGLONG done) override {
        if (done > size) __builtin_trap();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnFileCount(DWORD counted, DWORD copied) override {
        if (copied > counted) __builtin_trap();
        return S_OK;
    }
    BOOL STDMETHODCALLTYPE OnError(const WCHAR*) override { return FALSE; }
    BOOL STDMETHODCALLTYPE OnFilter(const WCHAR*) override { return FALSE; }
    HRESULT STDMETHODCALLTYPE OnTotalProgress(ULONGLONG, ULONGLONG) override { return S_OK; }

private:
    // A path whose data is copied is made of plain components only.
    static void CheckPath(const WCHAR* path) {
        if (path == nullptr || path[0] != u'\\') __builtin_trap();
        size_t start = 1;
        for (size_t i = 1;; ++i) {
            if (path[i] == u'\\' || path[i] == 0) {
                const size_t n = i - start;
                if (n == 0 || (n == 1 && path[start] == u'.') ||
                    (n == 2 && path[start] == u'.' && path[start + 1] == u'.')) {
                    __builtin_trap();
                }
                if (path[i] == 0) break;
                start = i + 1;
            } else if (path[i] < 0x20 || path[i] == u'/' || path[i] == u':') {
                __builtin_trap();
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    std::vector<BYTE> sourceBytes;
    ComPtr<ICoFile> host = FixedFile(sourceBytes, data, size, kHeadroom);
    if (!host) return 0;
    ComPtr<CCoCFS> source;
    if (FAILED(velmora::CreateCFS(source.ReleaseAndGetAddressOf())) || FAILED(source->OpenOn(host.Get(), TRUE))) {
        return 0;
    }
    Progress progress;
    {
        std::vector<BYTE> destinationBytes;
        ComPtr<ICoFile> file = FixedFile(destinationBytes, nullptr, 0, kDestination);
        ComPtr<CCoCFS> destination;
        if (file && SUCCEEDED(velmora::CreateCFS(destination.ReleaseAndGetAddressOf())) &&
            SUCCEEDED(CCoCFS::CreateOn(destination.Get(), file.Get(), 0, 512, FALSE))) {
            source->CopyTo(u"\\*.*", destination.Get(), &progress);
        }
    }
    {
        std::vector<BYTE> savedBytes;
        ComPtr<ICoFile> file = FixedFile(savedBytes, nullptr, 0, kDestination);
        if (file) source->SaveAsArchive(file.Get(), &progress);
    }
    return 0;
}
