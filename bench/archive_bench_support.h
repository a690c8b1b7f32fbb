// What the archive benchmarks share: a scratch directory removed at exit, host-file helpers, one
// framework object reached as a client reaches it (VelmoraCreate, the utility's archive factory,
// the "com" host storage), the player's read of an archive file, and outside tools run as child
// processes. Single-threaded use, like the benchmarks themselves.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/storage.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/file.h"
#include "platform/win32/wstr.h"

extern char** environ;

namespace archive_bench {

// --- Host files ---------------------------------------------------------------------------------

// A new directory under $TMPDIR (or /tmp) named after `prefix`, removed with everything in it
// when the object goes. path() is empty when it could not be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes `size` bytes at `data` to the host file `path`, created or truncated. False on any failure.
inline bool WriteHostFile(const std::string& path, const BYTE* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == size;
}

inline bool WriteHostFile(const std::string& path, const std::vector<BYTE>& data) {
    return WriteHostFile(path, data.data(), data.size());
}

// Reads `size` bytes of `fd` into `data` with read(2) until they are all there; false on a
// failed or short read.
inline bool ReadAll(int fd, BYTE* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The whole host file at `path` (empty when it cannot be read).
inline std::vector<BYTE> ReadHostFile(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return {};
    std::vector<BYTE> data(size);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    if (!ReadAll(fd, data.data(), data.size())) data.clear();
    close(fd);
    return data;
}

// The size of the host file at `path`, 0 when it cannot be had.
inline int64_t HostFileSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

// --- The framework ------------------------------------------------------------------------------

// One framework object for the process, and what the runs take from it: the archive factory and
// the host storage without root ("com"). Released at exit.
class Framework {
public:
    static Framework& Get() {
        static Framework framework;
        return framework;
    }

    bool ok() const { return factory_ != nullptr && host_ != nullptr; }
    ICoFS* Factory() const { return factory_; }

    // The host storage with `folder` (a host path) as its current directory: what a save or pack
    // of it copies. Null when the folder cannot be made current.
    ICoStorage* HostAt(const std::string& folder) const {
        return SUCCEEDED(host_->SetCurrentDirectory(plat::FromUtf8(folder).c_str())) ? host_ : nullptr;
    }

private:
    Framework() {
        if (FAILED(VelmoraCreate(framework_.ReleaseAndGetAddressOf()))) return;
        if (FAILED(framework_.As(IID_ICoUtility, &utility_))) return;
        if (FAILED(framework_.As(IID_ICoFileSystem, &fileSystem_))) return;
        factory_ = utility_->GetFS();
        // Lent by the mount table, valid while "com" stays mounted (the whole run).
        if (FAILED(fileSystem_->GetMount(&host_, u"com"))) host_ = nullptr;
    }
    ~Framework() {
        host_ = nullptr;
        factory_ = nullptr;
        fileSystem_.Reset();
        utility_.Reset();
        framework_.Reset();
    }
    Framework(const Framework&) = delete;
    Framework& operator=(const Framework&) = delete;

    plat::com::ComPtr<IVelmora> framework_;
    plat::com::ComPtr<ICoUtility> utility_;
    plat::com::ComPtr<ICoFileSystem> fileSystem_;
    ICoFS* factory_ = nullptr;
    ICoStorage* host_ = nullptr;
};

// A host path as the factory takes it: "com:" sends it to the host storage.
inline std::u16string FactoryPath(const std::string& hostPath) { return u"com:" + plat::FromUtf8(hostPath); }

// Reads the file `name` of the archive at `archive` (a host path) the way the player does:
// OpenArchive read-only, OpenFile for reading, SetReadKey when `key` is not null, GetLength,
// LoadData of the whole. Hands the block to `use` (with its length; null and 0 for an empty file)
// while it is loaded. The first failure, else S_OK.
template <typename Use>
HRESULT KeyedPlayerRead(const std::string& archive, const WCHAR* name, const BYTE* key, DWORD keyLength,
                        Use&& use) {
    plat::com::ComPtr<ICoStorage> storage;
    HRESULT hr = Framework::Get().Factory()->OpenArchive(storage.ReleaseAndGetAddressOf(),
                                                         FactoryPath(archive).c_str(), TRUE);
    if (FAILED(hr)) return hr;
    plat::com::ComPtr<ICoFile> file;
    hr = storage->OpenFile(file.ReleaseAndGetAddressOf(), name, GENERIC_READ, OPEN_EXISTING);
    if (FAILED(hr)) return hr;
    if (key != nullptr) {
        hr = file->SetReadKey(key, keyLength);
        if (FAILED(hr)) return hr;
    }
    const DWORD length = file->GetLength();
    if (length == 0) {
        use(nullptr, 0);
        return S_OK;
    }
    const BYTE* data = file->LoadData(0, 0xFFFFFFFF);
    if (data == nullptr) return E_FAIL;
    use(data, length);
    file->UnloadData();
    return S_OK;
}

// KeyedPlayerRead of a file that is not encrypted.
template <typename Use>
HRESULT PlayerRead(const std::string& archive, const WCHAR* name, Use&& use) {
    return KeyedPlayerRead(archive, name, nullptr, 0, use);
}

// --- Outside tools ------------------------------------------------------------------------------

// Runs `argv` (looked up on PATH) in the directory `cwd`, its standard output to /dev/null, and
// waits for it. True when it exits with status 0.
inline bool RunTool(const std::vector<std::string>& argv, const std::string& cwd) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    bool ok = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str()) == 0 &&
              posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    pid_t child = 0;
    ok = ok && posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!ok) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace archive_bench
