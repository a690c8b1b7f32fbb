// What every part of vmarc shares: exit codes, messages to the user, host path arguments, key
// files, and the framework object with the archive factory and host storage it reaches through
// the framework library. Single-threaded: the tool runs one command on its main thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/storage.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/types.h"

namespace vmarc {

using plat::com::ComPtr;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// File data moves in pieces of one archive chunk.
constexpr DWORD kPiece = 65520;
// Archive keys are 1 to 32 bytes.
constexpr size_t kMaxKey = 32;

constexpr BYTE kFlagCompressed = 1;
constexpr BYTE kFlagEncrypted = 2;
constexpr BYTE kFlagDirectory = 4;

// --- Messages ----------------------------------------------------------------------------------

// Width of the progress line standing on a terminal (0: none), so messages can clear it first.
extern size_t g_progressLine;

// Clears the progress line from the terminal, when one stands there.
void ClearProgressLine();

// Text for the user: UTF-16 from the framework as UTF-8, with U+FFFD for what does not convert.
std::string Utf8(std::u16string_view text);

// An archive path as the user writes it: '/' between components, no leading separator.
std::string ShowArchivePath(std::u16string_view path);

// A few words on what `hr` means to the user ("error" for values the tool does not know).
const char* HresultText(HRESULT hr);

// Forgets the causes earlier calls left, before a call whose failure is to be worded.
void ClearCause();

// The cause of a failure as the platform left it: the thread's last error (a Win32 code), taken
// right after the failing call, before anything else can change it. When clean-up calls have
// overwritten it, a full device or file-size limit met since ClearCause is still found.
DWORD TakeLastError();

// Words for a Win32 error code that names a cause the user can act on (a full device, a file
// in use, a denied access, a missing file ...); null for codes that name none (0 among them).
const char* ErrorText(DWORD error);

// The same for an errno value, through the platform's errno table (`path` tells a missing file
// from a missing directory); strerror's text for a value the table does not word.
std::string ErrnoText(int error, const std::string& path = {});

// True for the causes that end a whole run, since every later write meets them too: no space
// left on the device, or a file at the size the system allows.
bool EndsRun(DWORD error);

// `reason`, and ": " with the words of `lastError` when it names a cause.
std::string WithCause(const std::string& reason, DWORD lastError);

// The cause of a failed framework call in words: the last error's when it names one, else
// HresultText(hr); with " (0x<code>)" behind it, the HRESULT of whichever was used.
std::string CauseText(HRESULT hr, DWORD lastError);

// `reason` with " (0x<hr>)" behind it, the code in eight hex digits.
std::string WithHresult(const std::string& reason, HRESULT hr);

// Writes "vmarc: <what>: <path>: <reason>" to standard error, clearing a progress line first;
// the second form with WithHresult(reason, hr), the third with HresultText(hr) as the reason.
void Report(const char* what, const std::string& path, const std::string& reason);
void Report(const char* what, const std::string& path, const std::string& reason, HRESULT hr);
void Report(const char* what, const std::string& path, HRESULT hr);
// `reason` and the cause: "<reason>: <CauseText>" when the last error names a cause, else
// WithHresult(reason, hr); CauseText alone when `reason` is empty.
std::string ReasonAndCause(const std::string& reason, HRESULT hr, DWORD lastError);

// Writes "vmarc: <what>: <path>: " and ReasonAndCause(reason, hr, lastError).
void Report(const char* what, const std::string& path, const std::string& reason, HRESULT hr, DWORD lastError);

// --- Keys --------------------------------------------------------------------------------------

// The key bytes of a key file; wiped when it goes.
struct Key {
    BYTE bytes[kMaxKey + 1] = {};
    DWORD length = 0;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();
};

// Reads the key file `path` into *key: kExitOk, kExitFailed when it cannot be read, kExitUsage
// when it does not hold 1 to 32 bytes. Failures are reported; the key is never printed.
int ReadKeyFile(const std::string& path, Key* key);

// Opens an encrypted file of an archive for reading with `key`. S_OK for a plain file,
// E_ACCESSDENIED for an encrypted one when `key` is null.
HRESULT UnlockForReading(ICoFile* file, const Key* key);

// --- Host paths --------------------------------------------------------------------------------

// A host path argument made absolute ("." and ".." resolved by text, no trailing '/') and
// converted for the framework. False (reported) when the working directory cannot be read or
// the name is not UTF-8.
bool HostPathArgument(const std::string& arg, std::string* absolute, std::u16string* wide);

// The path with its links resolved: the whole path when it exists, else its directory and the
// last component; the path itself when neither resolves.
std::string ResolvedPath(const std::string& path);

// True when `path` is `directory` or lies below it (whole components).
bool PathInside(const std::string& path, const std::string& directory);

// True when `path` names a host directory (links followed).
bool IsHostDirectory(const std::string& path);

// --- The framework -----------------------------------------------------------------------------

// The framework object and what the tool uses of it: the archive factory and the host storage.
// Releases them, host storage first, when it goes.
class Session {
public:
    // Creates the framework object and looks up the factory and the host storage ("com").
    // Reported on failure.
    bool Start();

    // Valid after a successful Start, for the life of the session.
    ICoFS* Factory() const { return factory_; }
    ICoStorage* Host() const { return host_.Get(); }

    // Opens the archive at the absolute host path `path` (`widePath` for the framework)
    // read-only. Reported on failure, with its cause: an archive another program holds open
    // for writing is "in use by another program", not damaged.
    bool OpenArchive(const std::string& path, const std::u16string& widePath, ComPtr<ICoStorage>* archive);

    // The form of an absolute host path that the framework file system hands to the host storage.
    static std::u16string ArchivePath(const std::u16string& widePath) { return u"com:" + widePath; }

private:
    // Released in reverse order: the host storage and the utility before the framework object.
    ComPtr<IVelmora> framework_;
    ComPtr<ICoUtility> utility_;
    ComPtr<ICoFileSystem> fileSystem_;
    ComPtr<ICoStorage> host_;
    ICoFS* factory_ = nullptr;  // part of the utility
};

}  // namespace vmarc
