// How vmarc replaces an archive: the framework writes a temporary file beside it, and only a
// write that succeeded whole is flushed, renamed over the archive and its folder flushed. A
// failure, a catchable signal or a kill therefore leaves the old archive byte for byte, and
// never a half-written archive under its name. Single-threaded: one replacement per run.
//
// The temporary file is "<name>.vmarc-<pid>-<8 hex digits>.tmp" in the archive's folder (the
// name cut to fit the host's name limit). A run removes it whenever it can; one killed outright
// (SIGKILL, a power cut) leaves it behind, and the next create of that archive removes it once
// no program holds it open and its process is gone.
#pragma once

#include <string>
#include <utility>

#include "platform/win32/types.h"

namespace vmarc {

class ArchiveReplacement {
public:
    // `target`: the archive as an absolute host path (UTF-8), as the user named it.
    explicit ArchiveReplacement(std::string target) : target_(std::move(target)) {}
    // Removes the temporary file unless it was renamed into place, and restores the signal
    // handling the run found.
    ~ArchiveReplacement();
    ArchiveReplacement(const ArchiveReplacement&) = delete;
    ArchiveReplacement& operator=(const ArchiveReplacement&) = delete;

    // Checks that the archive may be replaced (a regular file that this user may write and no
    // other program holds open), removes the leftovers of earlier runs that were killed, and
    // creates the temporary file with the mode and owner the archive has (a new archive gets
    // the usual mode of a new file). Refuses with "in use by another program" while another run
    // writes the same archive. False, reported, on failure.
    bool Begin();

    // The temporary file as the framework opens it ("com:" and the host path); valid after Begin.
    const std::u16string& TemporaryForFramework() const { return temporaryForFramework_; }

    // Flushes the temporary file to the device, renames it over the archive and flushes the
    // folder. Every framework handle on the temporary file must be closed. False, reported, on
    // failure; the old archive then stays.
    bool Commit();

    // For a run that failed: removes the temporary file and, when there was an archive, says it
    // was left as it was.
    void Abandon();

private:
    void Remove();

    std::string target_;      // as the user named it, for messages
    std::string hostTarget_;  // the file that is replaced (case matched, links followed)
    std::string folder_;      // its folder
    std::string temporary_;   // host path of the temporary file
    std::u16string temporaryWide_, targetWide_, temporaryForFramework_;
    bool existed_ = false;
    bool created_ = false;
    bool renamed_ = false;
};

// The test-only stop points, chosen by the setting VELMORA_VMARC_TEST_STOP: "bytes:N" stops the
// process (SIGSTOP) once a replacing run has copied N or more bytes of file data into its
// temporary archive, "rename" just before the rename. Each stops the run once; it goes on when
// continued. For tests that kill the tool at a chosen point; unset, nothing stops.
void StopForTestAfterBytes(ULONGLONG copied);

}  // namespace vmarc
