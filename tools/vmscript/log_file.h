// The host side of the framework log vmscript opens: where it lies, what a run wrote into it, and
// whether a script's report line is among that. The log itself is the framework's (ICoReport);
// these functions only read its file from the host once the log has written it out.
#pragma once

#include <cstdint>
#include <string>

namespace vmscript {

// Makes an empty file for the log in $TMPDIR (or /tmp), private to the user, and stores its
// absolute path in *path. False (errno set) when it cannot be made.
bool MakeTemporaryLog(std::string* path);

// Until ForgetTemporaryLog, an interrupt, hang-up, quit or termination signal removes the host
// file `path` before the signal ends the process, so a stopped run leaves no temporary log.
void RemoveOnSignal(const std::string& path);
void ForgetTemporaryLog();

// The size of the host file `path` in bytes; 0 when it does not exist or cannot be read.
std::uint64_t HostFileSize(const std::string& path);

// The text of the log file `path` from byte `offset` on, as UTF-8 lines ending with '\n' (the
// log's CR LF line ends shortened; the byte-order mark at the start of the file skipped).
// Characters that do not convert become U+FFFD. Empty when the file cannot be read.
std::string ReadLogText(const std::string& path, std::uint64_t offset);

// True when `lines` (as ReadLogText gives them) hold a script system's report line:
// "Script: FILE(LINE) : MESSAGE", after the log's date and time stamps when they are on.
bool HasScriptReport(const std::string& lines);

}  // namespace vmscript
