// Test doubles for the mount-table and view tests: a storage that records every call with the
// path it was given and answers as configured, an enumerator over a fixed list of names, and a
// file over a byte string whose reads can be cut short and whose writes and flush can fail.
// Header-only, for tests and the fuzz target; GoogleTest is not needed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/storage.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"
#include "platform/win32/wstr.h"

namespace velmora::testing {

using plat::com::ComPtr;

// An enumerator over `names` in order (a name ending in '/' is a directory, delivered without
// the '/').
class CListFind final : public plat::com::Object<CListFind, plat::com::Entry<ICoFileFind, IID_ICoFileFind>> {
public:
    explicit CListFind(std::vector<std::u16string> names) : names_(std::move(names)) {}

    HRESULT STDMETHODCALLTYPE Next(CoFindData* record) override {
        if (next_ >= names_.size()) return E_FAIL;
        Fill(names_[next_++], record);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrent(CoFindData* record) override {
        if (next_ == 0) return E_FAIL;
        Fill(names_[next_ - 1], record);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return names_.empty() ? E_FAIL : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Skip(DWORD count) override {
        for (DWORD i = 0; i < count; ++i)
            if (next_++ >= names_.size()) return E_FAIL;
        return S_OK;
    }

private:
    static void Fill(const std::u16string& entry, CoFindData* record) {
        *record = CoFindData{};
        std::u16string name = entry;
        if (!name.empty() && name.back() == u'/') {
            name.pop_back();
            record->flags = 4;
        }
        const size_t length = std::min<size_t>(name.size(), 259);
        std::copy_n(name.begin(), length, record->name);
        record->nameLength = static_cast<BYTE>(length);
    }

    std::vector<std::u16string> names_;
    size_t next_ = 0;
};

// A storage that writes "<operation> <path>" into its journal for every call and answers as its
// fields say. GetFullPathName answers the path unchanged. CopyTo keeps the destination it was
// given (with a reference) and runs `onCopy` when set.
class CRecordingStorage final
    : public plat::com::Object<CRecordingStorage, plat::com::Entry<ICoStorage, IID_ICoStorage>> {
public:
    explicit CRecordingStorage(std::string label = "") : label(std::move(label)) {}
    ~CRecordingStorage() {
        if (destroyed != nullptr) *destroyed = true;
    }

    std::string label;
    std::vector<std::string> journal;
    std::vector<std::u16string> paths;  // every path argument as given, in call order
    HRESULT result = S_OK;         // CreateDirectory, DeleteFile, RemoveDirectory, MoveFile, SetCurrentDirectory
    HRESULT openResult = E_FAIL;   // OpenFile without `openFile`
    BOOL exists = TRUE;            // Exists
    BOOL isDirectory = TRUE;       // IsDirectory
    BOOL compact = FALSE;          // IsCompact
    std::vector<std::u16string> entries;  // what FindFiles lists (E_FAIL when empty)
    ComPtr<ICoFile> openFile;      // handed out by OpenFile (with S_OK) when set
    ComPtr<ICoStorage> copyDestination;
    std::function<HRESULT(ICoStorage* destination)> onCopy;
    std::function<void()> onExists;  // runs inside Exists, before it answers
    bool* destroyed = nullptr;

    HRESULT STDMETHODCALLTYPE CopyTo(const WCHAR* pattern, ICoStorage* destination, ICoCopyProgress*) override {
        Note("CopyTo", pattern);
        copyDestination = ComPtr<ICoStorage>(destination);
        return onCopy ? onCopy(destination) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenFile(ICoFile** file, const WCHAR* path, DWORD, DWORD) override {
        *file = nullptr;
        Note("OpenFile", path);
        if (openFile) return openFile.CopyTo(file);
        return openResult;
    }
    HRESULT STDMETHODCALLTYPE CreateDirectory(const WCHAR* path) override { return Note("CreateDirectory", path), result; }
    HRESULT STDMETHODCALLTYPE DeleteFile(const WCHAR* path) override { return Note("DeleteFile", path), result; }
    HRESULT STDMETHODCALLTYPE RemoveDirectory(const WCHAR* path) override { return Note("RemoveDirectory", path), result; }
    HRESULT STDMETHODCALLTYPE FindFiles(ICoFileFind** find, const WCHAR* pattern) override {
        *find = nullptr;
        Note("FindFiles", pattern);
        if (entries.empty()) return E_FAIL;
        CListFind* made = nullptr;
        const HRESULT hr = plat::com::CreateObject(&made, entries);
        if (FAILED(hr)) return hr;
        made->Reset();
        *find = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return Note("Commit", u""), S_OK; }
    HRESULT STDMETHODCALLTYPE GetCurrentDirectory(DWORD size, WCHAR* buffer) override {
        return plat::StrCopy(buffer, size, u"/") ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetFullPathName(const WCHAR* path, DWORD size, WCHAR* buffer, WCHAR** filePart) override {
        Note("GetFullPathName", path);
        if (filePart != nullptr) *filePart = buffer;
        return plat::StrCopy(buffer, size, path) ? S_OK : E_OUTOFMEMORY;
    }
    BOOL STDMETHODCALLTYPE IsCompact() override { return compact; }
    BOOL STDMETHODCALLTYPE Exists(const WCHAR* path) override {
        Note("Exists", path);
        if (onExists) onExists();
        return exists;
    }
    BOOL STDMETHODCALLTYPE IsDirectory(const WCHAR* path) override { return Note("IsDirectory", path), isDirectory; }
    HRESULT STDMETHODCALLTYPE MoveFile(const WCHAR* from, const WCHAR* to) override {
        Note("MoveFile", std::u16string(from) + u" -> " + to);
        paths.back() = from;
        paths.emplace_back(to);
        return result;
    }
    HRESULT STDMETHODCALLTYPE SaveAsArchive(ICoFile*, ICoCopyProgress*) override { return Note("SaveAsArchive", u""), S_OK; }
    HRESULT STDMETHODCALLTYPE SetCurrentDirectory(const WCHAR* path) override {
        return Note("SetCurrentDirectory", path), result;
    }

    // The last journal line, or "" when nothing was called.
    std::string Last() const { return journal.empty() ? std::string() : journal.back(); }

private:
    void Note(const char* operation, std::u16string_view path) {
        paths.emplace_back(path);
        journal.push_back(std::string(operation) + " " + plat::ToUtf8(path));
    }
};

inline ComPtr<CRecordingStorage> NewRecordingStorage(std::string label = "") {
    CRecordingStorage* made = nullptr;
    plat::com::CreateObject(&made, std::move(label));
    ComPtr<CRecordingStorage> held;
    held.Attach(made);
    return held;
}

// A file over `data`: Read hands out at most `readLimit` bytes per call (all when 0), and from
// byte `endsAt` on reads give 0 bytes; Write appends to `data` (at most `writeLimit` bytes per
// call when not 0) and records the length of each call, and once `writesAllowed` calls have
// written, writes nothing and answers `writeResult` (setting `writeError` as the last error when
// it is not 0); Flush answers `flushResult`. GetSize, Seek
// and Read calls are counted.
class CScriptedFile final : public plat::com::Object<CScriptedFile, plat::com::Entry<ICoFile, IID_ICoFile>> {
public:
    std::string data;
    DWORD readLimit = 0;
    size_t endsAt = SIZE_MAX;
    HRESULT readResult = S_OK;  // a failure is answered once reading reaches `failAt`
    size_t failAt = SIZE_MAX;
    DWORD writeLimit = 0;
    size_t writesAllowed = SIZE_MAX;
    HRESULT writeResult = E_FAIL;
    DWORD writeError = 0;  // set as the last error by a refused write when not 0
    HRESULT flushResult = S_OK;
    std::vector<DWORD> writes;
    int flushes = 0;
    int sizeQueries = 0;
    int seeks = 0;
    int reads = 0;
    ULONGLONG position = 0;

    BOOL STDMETHODCALLTYPE IsEOF() override { return position >= data.size(); }
    HRESULT STDMETHODCALLTYPE Flush() override { return ++flushes, flushResult; }
    INT STDMETHODCALLTYPE GetCompression() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetTime(ULONGLONG* time) override { return *time = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetSize(ULONGLONG* size) override { return ++sizeQueries, *size = data.size(), S_OK; }
    HRESULT STDMETHODCALLTYPE GetPosition(ULONGLONG* at) override { return *at = position, S_OK; }
    BOOL STDMETHODCALLTYPE IsEncrypted() override { return FALSE; }
    const BYTE* STDMETHODCALLTYPE LoadData(ULONGLONG, DWORD) override { return nullptr; }
    DWORD STDMETHODCALLTYPE ReadBytes(void* buffer, DWORD length) override {
        DWORD done = 0;
        return SUCCEEDED(Read(buffer, length, &done)) ? done : 0;
    }
    HRESULT STDMETHODCALLTYPE Read(void* buffer, DWORD length, DWORD* done) override {
        ++reads;
        DWORD local = 0;
        if (done == nullptr) done = &local;
        *done = 0;
        if (position >= failAt) return readResult;
        const size_t end = std::min(data.size(), endsAt);
        size_t count = position < end ? std::min<size_t>(length, end - position) : 0;
        if (readLimit != 0) count = std::min<size_t>(count, readLimit);
        std::memcpy(buffer, data.data() + position, count);
        position += count;
        *done = static_cast<DWORD>(count);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCompression(INT) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetReadKey(const BYTE*, DWORD) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetKey(const BYTE*, DWORD) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetEndOfFile() override { return data.resize(position), S_OK; }
    HRESULT STDMETHODCALLTYPE Seek(LONGLONG distance, DWORD origin) override {
        ++seeks;
        const LONGLONG from = origin == 0 ? 0 : origin == 1 ? static_cast<LONGLONG>(position)
                                                            : static_cast<LONGLONG>(data.size());
        if (from + distance < 0) return E_FAIL;
        position = static_cast<ULONGLONG>(from + distance);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(LONGLONG size) override { return data.resize(size), S_OK; }
    HRESULT STDMETHODCALLTYPE SetTime(ULONGLONG) override { return S_OK; }
    DWORD STDMETHODCALLTYPE GetLength() override { return static_cast<DWORD>(data.size()); }
    DWORD STDMETHODCALLTYPE Tell() override { return static_cast<DWORD>(position); }
    void STDMETHODCALLTYPE UnloadData() override {}
    DWORD STDMETHODCALLTYPE WriteBytes(const void* buffer, DWORD length) override {
        DWORD done = 0;
        return SUCCEEDED(Write(buffer, length, &done)) ? done : 0;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, DWORD length, DWORD* done) override {
        DWORD local = 0;
        if (done == nullptr) done = &local;
        *done = 0;
        if (writes.size() >= writesAllowed) {
            if (writeError != 0) SetLastError(writeError);
            return writes.push_back(length), writeResult;
        }
        writes.push_back(length);
        const DWORD count = writeLimit != 0 ? std::min(length, writeLimit) : length;
        if (position > data.size()) data.resize(position);
        data.replace(position, std::min<size_t>(count, data.size() - position), static_cast<const char*>(buffer),
                     count);
        position += count;
        *done = count;
        return S_OK;
    }
};

inline ComPtr<CScriptedFile> NewScriptedFile(std::string data = "") {
    CScriptedFile* made = nullptr;
    plat::com::CreateObject(&made);
    ComPtr<CScriptedFile> held;
    held.Attach(made);
    if (held) held->data = std::move(data);
    return held;
}

// The same file as an ICoFile (another reference).
inline ComPtr<ICoFile> AsFile(const ComPtr<CScriptedFile>& file) { return ComPtr<ICoFile>(file.Get()); }

}  // namespace velmora::testing
