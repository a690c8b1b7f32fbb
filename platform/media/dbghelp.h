// The DbgHelp stand-in "dbghelp.dll": MiniDumpWriteDump for the calling process, writing a
// minidump in the standard layout that common readers (LLDB, the breakpad tools) open. The
// streams written and every field are described in docs/minidump.md.
//
// The writer is safe to call from a signal handler: it allocates nothing and takes no lock, reads
// the module list from /proc/self/maps and process memory through process_vm_readv, so memory
// that cannot be read is left out instead of faulting.
#pragma once

#include "platform/win32/exception.h"
#include "platform/win32/types.h"

enum MINIDUMP_TYPE : DWORD {
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
};

#pragma pack(push, 4)
struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers;
};
#pragma pack(pop)
static_assert(sizeof(MINIDUMP_EXCEPTION_INFORMATION) == 16);
typedef MINIDUMP_EXCEPTION_INFORMATION* PMINIDUMP_EXCEPTION_INFORMATION;

// Extra streams and the progress callback of the original; this writer takes neither.
struct MINIDUMP_USER_STREAM_INFORMATION;
struct MINIDUMP_CALLBACK_INFORMATION;
typedef MINIDUMP_USER_STREAM_INFORMATION* PMINIDUMP_USER_STREAM_INFORMATION;
typedef MINIDUMP_CALLBACK_INFORMATION* PMINIDUMP_CALLBACK_INFORMATION;

extern "C" {
// Writes a dump of the calling process into `file` from its start. `process` must be
// GetCurrentProcess() and `processId` this process's id, else FALSE with
// ERROR_INVALID_PARAMETER; a type other than MiniDumpNormal, user streams or a callback give
// FALSE with ERROR_NOT_SUPPORTED. With `exception` the dump holds its thread (the registers of
// its context) and an exception stream; without, the calling thread as it is now. FALSE with the
// write's error when the file cannot be written.
PLAT_API BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                PMINIDUMP_EXCEPTION_INFORMATION exception,
                                PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                                PMINIDUMP_CALLBACK_INFORMATION callback);
}

namespace plat {

// A handle that MiniDumpWriteDump maps to the descriptor `fd` without the handle table, for a
// crash path that must not take its lock. One process-wide value: the last call wins. The
// handle means nothing to the other file calls.
PLAT_API HANDLE DumpDescriptorHandle(int fd);

}  // namespace plat
