/*
 * Translates a host errno into a Win32 error code through one switch and, on request, stores that
 * code as the last error. ENOENT is the only value that makes the code look at the file system:
 * the parent of the failing path is probed to tell a missing file from a missing directory. EEXIST
 * is the only one whose result depends on which call failed.
 */
#include "platform/win32/file_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/win32/errors.h"

namespace plat {
namespace {

// True when the directory that would hold `hostPath` exists. A trailing '/' belongs to the
// last component, so "/a/b/" has the parent "/a".
bool ParentDirectoryExists(const char* hostPath) {
    // Stripping stops at one character, so "//" ends as "/", whose slash at index 0 gives the
    // parent "/". A bare "x" has no slash and is looked up in ".".
    std::string_view path(hostPath);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string parent(slash == std::string_view::npos ? std::string_view(".")
                             : slash == 0                    ? std::string_view("/")
                                                             : path.substr(0, slash));
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as an existing parent.
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DWORD Win32ErrorFromErrno(int error, const char* hostPath, FileCall call) {
    switch (error) {
        case 0: return ERROR_SUCCESS;
        case ENOENT:
            // The null test comes first because the probe builds a string from the path.
            return (hostPath == nullptr || ParentDirectoryExists(hostPath)) ? ERROR_FILE_NOT_FOUND
                                                                              : ERROR_PATH_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EEXIST:
            switch (call) {
                case FileCall::CreateDirectory: return ERROR_ALREADY_EXISTS;
                // POSIX lets rmdir report a directory that still has entries as EEXIST as well as
                // ENOTEMPTY, so both give the same code.
                case FileCall::RemoveDirectory: return ERROR_DIR_NOT_EMPTY;
                default: return ERROR_FILE_EXISTS;
            }
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EFBIG: return ERROR_FILE_TOO_LARGE;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ETXTBSY:
        case EAGAIN: return ERROR_SHARING_VIOLATION;
        case EBUSY: return ERROR_BUSY;
        case ESPIPE: return ERROR_SEEK_ON_DEVICE;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ENXIO:
        case ENODEV: return ERROR_NOT_READY;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case EFAULT: return ERROR_NOACCESS;
        default: return ERROR_GEN_FAILURE;
    }
}

void SetLastErrorFromErrno(int error, const char* hostPath, FileCall call) {
    SetLastError(Win32ErrorFromErrno(error, hostPath, call));
}

}  // namespace plat
