// The ICoFile contract as one table, run over every kind of file. A case starts from a file with
// known contents, runs a few steps on it and gives, for each step, the result, the count and the
// size and position afterwards that each kind of file must show; kinds differ only where their
// column says so. A test of one kind supplies a FileMaker and instantiates the table over it (see
// framework/core/mem_file_test.cpp). Header-only test support; GoogleTest assertions.
//
// Columns: `memory` (a memory file with its own buffer) is always given; `caller` (a memory file
// over a caller's fixed buffer) and `host` (a host file) default to it, `storage` (a file of a
// host-directory storage) and `archive` (a file inside an archive) default to `host`. A column of
// Unfixed() checks nothing for that step: the contract leaves it to that kind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/include/velmora/file.h"
#include "platform/com/com_ptr.h"

namespace velmora::testing {

enum class FileKind { kMemory, kCallerMemory, kHost, kStorage, kArchive };

inline const char* FileKindName(FileKind kind) {
    switch (kind) {
        case FileKind::kMemory: return "Memory";
        case FileKind::kCallerMemory: return "CallerMemory";
        case FileKind::kHost: return "Host";
        case FileKind::kStorage: return "Storage";
        case FileKind::kArchive: return "Archive";
    }
    return "?";
}

// The bytes a case's file starts with, the bytes Write steps put at each file offset, and the
// filler a memory maker leaves in its buffer past the size (so that stale bytes show).
inline BYTE PatternByte(ULONGLONG offset) { return static_cast<BYTE>(offset * 7 + 3); }
inline BYTE WrittenByte(ULONGLONG offset) { return static_cast<BYTE>(~PatternByte(offset)); }
constexpr BYTE kStaleByte = 0xEE;

// How a case's file starts: `size` bytes of PatternByte, positioned at `position`. Memory makers
// give the buffer at least `capacity` bytes (kStaleByte past the size); other kinds ignore it.
struct FileSetup {
    ULONGLONG size = 0;
    ULONGLONG capacity = 0;
    ULONGLONG position = 0;
};

// Markers in an Expect: not checked, and any failing HRESULT.
constexpr LONGLONG kAny = INT64_MIN;
constexpr LONGLONG kFailure = INT64_MIN + 1;
constexpr LONGLONG kRest = 0xFFFFFFFF;  // LoadData's length for "up to the end"

// What a step must give on one kind: its result (the HRESULT; the count of ReadBytes and
// WriteBytes; the BOOL of IsEOF and IsEncrypted; the level of GetCompression; 1 for an address
// from LoadData, 0 for null), its value (*done of Read and Write, the time of GetTime) and the
// size and position afterwards.
struct Expect {
    LONGLONG result = kAny;
    LONGLONG value = kAny;
    LONGLONG size = kAny;
    LONGLONG position = kAny;
};
inline Expect Unfixed() { return Expect{}; }

enum class Op {
    kRead,           // a = length
    kReadNullDone,   // a = length, no count pointer
    kReadBytes,      // a = length
    kWrite,          // a = length; writes WrittenByte of each file offset
    kWriteNullDone,  // a = length, no count pointer
    kWriteBytes,     // a = length
    kSeek,           // a = distance, b = origin
    kSetSize,        // a = size
    kSetEndOfFile,
    kLoadData,       // a = offset, b = length; an address is checked against the contents
    kUnloadData,
    kIsEOF,
    kIsEncrypted,
    kFlush,
    kGetCompression,
    kSetCompression,  // a = level
    kSetKey,          // a = key length
    kSetReadKey,      // a = key length
    kSetTime,         // a = time
    kGetTime,
};

inline const char* OpName(Op op) {
    static const char* const kNames[] = {
        "Read",  "Read(null done)", "ReadBytes",      "Write",          "Write(null done)",
        "WriteBytes", "Seek",       "SetSize",        "SetEndOfFile",   "LoadData",
        "UnloadData", "IsEOF",      "IsEncrypted",    "Flush",          "GetCompression",
        "SetCompression", "SetKey", "SetReadKey",     "SetTime",        "GetTime",
    };
    return kNames[static_cast<int>(op)];
}

struct Step {
    Op op;
    LONGLONG a = 0;
    LONGLONG b = 0;
    Expect memory;
    std::optional<Expect> caller, host, storage, archive;

    // Builders: Step::Read(10).Is({S_OK, 10, 100, 10}).Host({...}).
    static Step Of(Op op, LONGLONG a = 0, LONGLONG b = 0) { return Step{op, a, b, {}, {}, {}, {}, {}}; }
    static Step Read(LONGLONG length) { return Of(Op::kRead, length); }
    static Step Write(LONGLONG length) { return Of(Op::kWrite, length); }
    static Step Seek(LONGLONG distance, LONGLONG origin) { return Of(Op::kSeek, distance, origin); }
    static Step SetSize(LONGLONG size) { return Of(Op::kSetSize, size); }
    static Step LoadData(ULONGLONG offset, LONGLONG length) {
        return Of(Op::kLoadData, static_cast<LONGLONG>(offset), length);
    }

    Step Is(Expect e) const { return With(&Step::memory, e); }
    Step Caller(Expect e) const { return With(&Step::caller, e); }
    Step Host(Expect e) const { return With(&Step::host, e); }
    Step Storage(Expect e) const { return With(&Step::storage, e); }
    Step Archive(Expect e) const { return With(&Step::archive, e); }

    // The column of `kind`, with the defaults described at the top.
    Expect For(FileKind kind) const {
        switch (kind) {
            case FileKind::kMemory: return memory;
            case FileKind::kCallerMemory: return caller.value_or(memory);
            case FileKind::kHost: return host.value_or(memory);
            case FileKind::kStorage: return storage.value_or(host.value_or(memory));
            case FileKind::kArchive: return archive.value_or(host.value_or(memory));
        }
        return memory;
    }

private:
    template <class M>
    Step With(M Step::*member, Expect e) const {
        Step copy = *this;
        copy.*member = e;
        return copy;
    }
};

// What a stretch of the file holds at the end of a case. Steps that read (Read, LoadData) are
// checked against the same description, so a case reads only bytes that keep their final value.
enum class Fill { kPattern, kWritten, kZero };
struct Span {
    ULONGLONG from, to;
    Fill fill;
};

struct FileContractCase {
    const char* name;
    FileSetup setup;
    std::vector<Step> steps;
    // Every byte of the file, for the largest final size among the kinds; each kind is compared
    // up to its own final size.
    std::vector<Span> contents;
    // The kinds the case applies to; empty: all.
    std::vector<FileKind> kinds = {};

    bool AppliesTo(FileKind kind) const {
        if (kinds.empty()) return true;
        for (FileKind k : kinds) {
            if (k == kind) return true;
        }
        return false;
    }
};

// Makes the files of one kind for the table.
class FileMaker {
public:
    virtual ~FileMaker() = default;
    // A file as `setup` describes, at position 0 (the runner seeks), or null after recording a
    // test failure.
    virtual plat::com::ComPtr<ICoFile> Make(const FileSetup& setup) = 0;
};

constexpr ULONGLONG kFourGigabytes = 0x100000000ull;

// The table. Columns other than `memory` appear only where a kind differs.
inline const std::vector<FileContractCase>& FileContractCases() {
    using S = Step;
    using K = FileKind;
    static const std::vector<FileContractCase> cases = {
        {"EmptyFileGrowsByOneStep",
         {.size = 0},
         {
             S::Of(Op::kIsEOF).Is({TRUE, kAny, 0, 0}),
             S::Read(10).Is({S_OK, 0, 0, 0}),
             S::LoadData(0, kRest).Is({1, kAny, 0, 0}),
             S::Of(Op::kUnloadData).Is({kAny, kAny, 0, 0}),
             S::Write(1).Is({S_OK, 1, 1, 1}).Caller({E_FAIL, 0, 0, 0}),
             // A memory file's first write gives it one step of capacity: seeking to its end only
             // moves, one byte further grows the file. A host file never grows by seeking; an
             // archive file grows to every target past its end.
             S::Seek(40960, 0).Is({S_OK, kAny, 1, 40960}).Caller({E_FAIL, kAny, 0, 0})
                 .Archive({S_OK, kAny, 40960, 40960}),
             S::Seek(40961, 0).Is({S_OK, kAny, 40961, 40961}).Caller({E_FAIL, kAny, 0, 0})
                 .Host({S_OK, kAny, 1, 40961}).Archive({S_OK, kAny, 40961, 40961}),
         },
         {{0, 1, Fill::kWritten}, {1, 40961, Fill::kZero}}},

        {"ZeroLengthReadFailsOnlyBeforeTheEnd",
         {.size = 100},
         {
             S::Read(0).Is({E_FAIL, 0, 100, 0}).Host({S_OK, 0, 100, 0}),
             S::Seek(100, 0).Is({S_OK, kAny, 100, 100}),
             S::Read(0).Is({S_OK, 0, 100, 100}),
             S::Read(10).Is({S_OK, 0, 100, 100}),
             S::Of(Op::kReadBytes, 10).Is({0, kAny, 100, 100}),
         },
         {{0, 100, Fill::kPattern}}},

        {"ReadStopsAtTheEnd",
         {.size = 100, .position = 95},
         {
             S::Read(10).Is({S_OK, 5, 100, 100}),
             S::Seek(0, 0).Is({S_OK, kAny, 100, 0}),
             S::Of(Op::kReadBytes, 30).Is({30, kAny, 100, 30}),
             // Archive files want a count pointer; without one they may refuse.
             S::Of(Op::kReadNullDone, 20).Is({S_OK, kAny, 100, 50}).Archive(Unfixed()),
         },
         {{0, 100, Fill::kPattern}}},

        {"WriteInsideKeepsTheSize",
         {.size = 100},
         {
             S::Write(10).Is({S_OK, 10, 100, 10}),
             S::Write(0).Is({S_OK, 0, 100, 10}),
             S::Of(Op::kWriteBytes, 5).Is({5, kAny, 100, 15}),
         },
         {{0, 15, Fill::kWritten}, {15, 100, Fill::kPattern}}},

        {"WriteAcrossTheEndExtends",
         {.size = 100, .capacity = 100, .position = 95},
         {
             S::Write(10).Is({S_OK, 10, 105, 105}),
         },
         {{0, 95, Fill::kPattern}, {95, 105, Fill::kWritten}},
         {K::kMemory, K::kHost, K::kStorage, K::kArchive}},

        {"FullBufferOnlyGrowsWhenOwned",
         {.size = 64, .capacity = 64},
         {
             S::Write(64).Is({S_OK, 64, 64, 64}),
             S::Seek(0, 0).Is({S_OK, kAny, 64, 0}),
             S::Read(64).Is({S_OK, 64, 64, 64}),
             S::Write(1).Is({S_OK, 1, 65, 65}).Caller({E_FAIL, 0, 64, 64}),
             S::SetSize(65).Is({S_OK, kAny, 65, 65}).Caller({E_FAIL, kAny, 64, 64}),
         },
         {{0, 65, Fill::kWritten}}},

        {"SeekPastTheCapacityGrowsZeroed",
         {.size = 100, .capacity = 100},
         {
             S::Seek(50000, 0).Is({S_OK, kAny, 50000, 50000}).Host({S_OK, kAny, 100, 50000})
                 .Archive({S_OK, kAny, 50000, 50000}),
             S::Of(Op::kIsEOF).Is({TRUE, kAny, kAny, 50000}),
             S::Write(1).Is({S_OK, 1, 50001, 50001}),
         },
         {{0, 100, Fill::kPattern}, {100, 50000, Fill::kZero}, {50000, 50001, Fill::kWritten}},
         {K::kMemory, K::kHost, K::kStorage, K::kArchive}},

        {"SeekWithinTheCapacityOnlyMoves",
         {.size = 50, .capacity = 100},
         {
             S::Seek(60, 0).Is({S_OK, kAny, 50, 60}).Archive({S_OK, kAny, 60, 60}),
             S::Of(Op::kIsEOF).Is({TRUE, kAny, 50, 60}).Archive({TRUE, kAny, 60, 60}),
             // The gap the write leaves reads as zeros, not as what the buffer held.
             S::Write(5).Is({S_OK, 5, 65, 65}),
         },
         {{0, 50, Fill::kPattern}, {50, 60, Fill::kZero}, {60, 65, Fill::kWritten}}},

        {"SeekOrigins",
         {.size = 100, .position = 10},
         {
             S::Seek(5, 1).Is({S_OK, kAny, 100, 15}),
             S::Seek(0, 2).Is({S_OK, kAny, 100, 100}),
             S::Seek(3, 0).Is({S_OK, kAny, 100, 3}),
             // A host file's seek reports the system's error (a storage file's as E_FAIL); an
             // archive file takes an unknown origin as the start.
             S::Seek(0, 3).Is({E_FAIL, kAny, 100, 3}).Host({kFailure, kAny, 100, 3})
                 .Archive({S_OK, kAny, 100, 0}),
             S::Seek(-4, 1).Is({E_FAIL, kAny, 100, 3}).Host({kFailure, kAny, 100, 3})
                 .Archive({E_FAIL, kAny, 100, 0}),
             // Archive files refuse every negative distance.
             S::Seek(-3, 1).Is({S_OK, kAny, 100, 0}).Archive({E_FAIL, kAny, 100, 0}),
         },
         {{0, 100, Fill::kPattern}}},

        {"SeekToFourGigabytes",
         {.size = 100, .position = 7},
         {
             S::Seek(static_cast<LONGLONG>(kFourGigabytes), 0).Is({E_FAIL, kAny, 100, 7})
                 .Host({S_OK, kAny, 100, static_cast<LONGLONG>(kFourGigabytes)}).Archive({E_FAIL, kAny, 100, 7}),
         },
         {{0, 100, Fill::kPattern}}},

        {"SizeOfFourGigabytesOrNegative",
         {.size = 100, .position = 7},
         {
             S::SetSize(static_cast<LONGLONG>(kFourGigabytes)).Is({E_FAIL, kAny, 100, 7}),
             S::SetSize(-1).Is({E_FAIL, kAny, 100, 7}),
             // Rounding up to whole growth steps would pass 4 GB.
             S::Seek(0xFFFFFFFF, 0).Is({E_FAIL, kAny, 100, 7}),
         },
         {{0, 100, Fill::kPattern}},
         {K::kMemory, K::kCallerMemory}},

        {"SetSizeAndEndOfFile",
         {.size = 100, .capacity = 100},
         {
             // A memory file keeps its position; a host file's ends at the new end.
             S::SetSize(40).Is({S_OK, kAny, 40, 0}).Host({S_OK, kAny, 40, 40}),
             // An archive file grows to a seek target past its end.
             S::Seek(70, 0).Is({S_OK, kAny, 40, 70}).Archive({S_OK, kAny, 70, 70}),
             S::Of(Op::kSetEndOfFile).Is({S_OK, kAny, 70, 70}),
             S::SetSize(-1).Is({E_FAIL, kAny, 70, 70}).Host({kFailure, kAny, 70, 70}),
         },
         {{0, 40, Fill::kPattern}, {40, 70, Fill::kZero}}},

        {"ShrinkThenGrowReadsZeros",
         {.size = 100, .capacity = 100},
         {
             S::SetSize(10).Is({S_OK, kAny, 10, 0}).Host({S_OK, kAny, 10, 10}),
             S::SetSize(100).Is({S_OK, kAny, 100, 0}).Host({S_OK, kAny, 100, 100}),
         },
         {{0, 10, Fill::kPattern}, {10, 100, Fill::kZero}}},

        {"LoadDataBounds",
         {.size = 100, .position = 7},
         {
             S::LoadData(0, kRest).Is({1, kAny, 100, 7}),
             S::LoadData(0, kRest).Is({0, kAny, 100, 7}),
             S::Of(Op::kUnloadData).Is({kAny, kAny, 100, 7}),
             S::LoadData(100, kRest).Is({1, kAny, 100, 7}),
             S::Of(Op::kUnloadData).Is({kAny, kAny, 100, 7}),
             S::LoadData(50, 60).Is({0, kAny, 100, 7}),
             S::LoadData(101, kRest).Is({0, kAny, 100, 7}),
             S::LoadData(0, 0).Is({0, kAny, 100, 7}),
             // Offsets near 2^64 whose sum with the length wraps back into the file.
             S::LoadData(~0ull, 1).Is({0, kAny, 100, 7}),
             S::LoadData(~0ull - 49, 150).Is({0, kAny, 100, 7}),
             S::LoadData(~0ull - 99, kRest).Is({0, kAny, 100, 7}),
             // None of the refusals left a block out.
             S::LoadData(10, 20).Is({1, kAny, 100, 7}),
         },
         {{0, 100, Fill::kPattern}}},

        {"OperationsWithoutEffect",
         {.size = 10},
         {
             S::Of(Op::kGetCompression).Is({E_FAIL, kAny, 10, 0}).Archive(Unfixed()),
             // An archive file refuses compression and keys once it holds data, and a read key
             // for a file that is not encrypted.
             S::Of(Op::kSetCompression, 0).Is({E_FAIL, kAny, 10, 0}),
             S::Of(Op::kSetKey, 4).Is({E_FAIL, kAny, 10, 0}),
             S::Of(Op::kSetReadKey, 4).Is({E_FAIL, kAny, 10, 0}),
             S::Of(Op::kIsEncrypted).Is({FALSE, kAny, 10, 0}),
             S::Of(Op::kFlush).Is({S_OK, kAny, 10, 0}),
             // A FILETIME of 2022 for host files; memory files store any value; archive entries
             // keep seconds since 1970.
             S::Of(Op::kSetTime, 133'000'000'000'000'000).Is({S_OK, kAny, 10, 0}).Archive(Unfixed()),
             S::Of(Op::kGetTime).Is({S_OK, 133'000'000'000'000'000, 10, 0}).Archive(Unfixed()),
         },
         {{0, 10, Fill::kPattern}}},

        {"WriteWithoutCountPointer",
         {.size = 0},
         {
             S::Of(Op::kWriteNullDone, 10).Is({S_OK, kAny, 10, 10}),
             S::Of(Op::kWriteBytes, 10).Is({10, kAny, 20, 20}),
         },
         {{0, 20, Fill::kWritten}},
         {K::kMemory, K::kHost, K::kStorage, K::kArchive}},
    };
    return cases;
}

// One test of the table: case `index` on `kind`.
struct FileContractParam {
    std::size_t index;
    FileKind kind;
};

inline void PrintTo(const FileContractParam& p, std::ostream* os) {
    *os << FileContractCases()[p.index].name << " on " << FileKindName(p.kind);
}

// Every (case, kind) pair of `kinds` that applies, for INSTANTIATE_TEST_SUITE_P with ValuesIn.
inline std::vector<FileContractParam> FileContractParams(std::initializer_list<FileKind> kinds) {
    std::vector<FileContractParam> params;
    const auto& cases = FileContractCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (FileKind kind : kinds) {
            if (cases[i].AppliesTo(kind)) params.push_back({i, kind});
        }
    }
    return params;
}

inline std::string FileContractTestName(const ::testing::TestParamInfo<FileContractParam>& info) {
    return std::string(FileContractCases()[info.param.index].name) + "_" + FileKindName(info.param.kind);
}

namespace detail {

// The byte the case says lies at `offset`, or nullopt when its contents do not describe it.
inline std::optional<BYTE> ExpectedByte(const FileContractCase& c, ULONGLONG offset) {
    for (const Span& span : c.contents) {
        if (offset < span.from || offset >= span.to) continue;
        switch (span.fill) {
            case Fill::kPattern: return PatternByte(offset);
            case Fill::kWritten: return WrittenByte(offset);
            case Fill::kZero: return BYTE{0};
        }
    }
    return std::nullopt;
}

// Compares `length` bytes that the file holds from `offset` with the case; reports the first
// difference only.
inline void ExpectBytes(const FileContractCase& c, ULONGLONG offset, const BYTE* bytes, ULONGLONG length) {
    for (ULONGLONG i = 0; i < length; ++i) {
        const std::optional<BYTE> expected = ExpectedByte(c, offset + i);
        if (!expected) {
            ADD_FAILURE() << "the case does not describe the byte at " << offset + i;
            return;
        }
        if (bytes[i] != *expected) {
            ADD_FAILURE() << "byte at " << offset + i << " is " << int{bytes[i]} << ", expected " << int{*expected};
            return;
        }
    }
}

inline void ExpectValue(const char* what, LONGLONG expected, LONGLONG actual) {
    if (expected == kAny) return;
    if (expected == kFailure) {
        EXPECT_LT(actual, 0) << what << ": a failure expected";
    } else {
        EXPECT_EQ(actual, expected) << what;
    }
}

// Runs one step; returns its result and stores its value in *value.
inline LONGLONG RunStep(const FileContractCase& c, const Step& step, ICoFile* file, LONGLONG* value) {
    ULONGLONG before = 0;
    EXPECT_EQ(file->GetPosition(&before), S_OK);
    const DWORD length = static_cast<DWORD>(step.a);
    switch (step.op) {
        case Op::kRead:
        case Op::kReadNullDone:
        case Op::kReadBytes: {
            // Guard bytes behind the requested length show a read that writes too far.
            constexpr BYTE kGuard = 0xCD;
            std::vector<BYTE> buffer(static_cast<size_t>(length) + 16, kGuard);
            LONGLONG result;
            DWORD done = 0xDEADBEEF;
            if (step.op == Op::kRead) {
                result = file->Read(buffer.data(), length, &done);
                *value = done;
            } else if (step.op == Op::kReadNullDone) {
                result = file->Read(buffer.data(), length, nullptr);
                ULONGLONG after = before;
                file->GetPosition(&after);
                done = static_cast<DWORD>(after - before);
            } else {
                done = file->ReadBytes(buffer.data(), length);
                result = done;
            }
            if (done <= length) {
                ExpectBytes(c, before, buffer.data(), done);
                for (size_t i = done; i < buffer.size(); ++i) {
                    if (buffer[i] != kGuard) {
                        ADD_FAILURE() << "the read wrote past its count at buffer index " << i;
                        break;
                    }
                }
            }
            return result;
        }
        case Op::kWrite:
        case Op::kWriteNullDone:
        case Op::kWriteBytes: {
            std::vector<BYTE> buffer(length);
            for (DWORD i = 0; i < length; ++i) buffer[i] = WrittenByte(before + i);
            if (step.op == Op::kWriteBytes) return file->WriteBytes(buffer.data(), length);
            if (step.op == Op::kWriteNullDone) return file->Write(buffer.data(), length, nullptr);
            DWORD done = 0xDEADBEEF;
            const HRESULT hr = file->Write(buffer.data(), length, &done);
            *value = done;
            return hr;
        }
        case Op::kSeek: return file->Seek(step.a, static_cast<DWORD>(step.b));
        case Op::kSetSize: return file->SetSize(step.a);
        case Op::kSetEndOfFile: return file->SetEndOfFile();
        case Op::kLoadData: {
            const ULONGLONG offset = static_cast<ULONGLONG>(step.a);
            const BYTE* data = file->LoadData(offset, static_cast<DWORD>(step.b));
            if (data != nullptr) {
                ULONGLONG size = 0;
                EXPECT_EQ(file->GetSize(&size), S_OK);
                const ULONGLONG count = step.b == kRest ? size - offset : static_cast<ULONGLONG>(step.b);
                ExpectBytes(c, offset, data, count);
            }
            return data != nullptr ? 1 : 0;
        }
        case Op::kUnloadData: file->UnloadData(); return 0;
        case Op::kIsEOF: return file->IsEOF();
        case Op::kIsEncrypted: return file->IsEncrypted();
        case Op::kFlush: return file->Flush();
        case Op::kGetCompression: return file->GetCompression();
        case Op::kSetCompression: return file->SetCompression(static_cast<INT>(step.a));
        case Op::kSetKey:
        case Op::kSetReadKey: {
            const std::vector<BYTE> key(length, 0x5A);
            return step.op == Op::kSetKey ? file->SetKey(key.data(), length) : file->SetReadKey(key.data(), length);
        }
        case Op::kSetTime: return file->SetTime(static_cast<ULONGLONG>(step.a));
        case Op::kGetTime: {
            ULONGLONG time = 0;
            const HRESULT hr = file->GetTime(&time);
            *value = static_cast<LONGLONG>(time);
            return hr;
        }
    }
    return kAny;
}

// The queries every kind answers alike, checked against the size and position themselves.
inline void ExpectConsistentQueries(ICoFile* file, ULONGLONG size, ULONGLONG position) {
    EXPECT_EQ(file->GetLength(), static_cast<DWORD>(size)) << "GetLength";
    EXPECT_EQ(file->Tell(), static_cast<DWORD>(position)) << "Tell";
    EXPECT_EQ(file->IsEOF(), position >= size ? TRUE : FALSE) << "IsEOF";
}

// Reads the whole file from the start and compares it with the case.
inline void ExpectContents(const FileContractCase& c, ICoFile* file) {
    ULONGLONG size = 0;
    ASSERT_EQ(file->GetSize(&size), S_OK);
    ASSERT_EQ(file->Seek(0, 0), S_OK);
    std::vector<BYTE> chunk(65536);
    for (ULONGLONG offset = 0; offset < size;) {
        DWORD done = 0;
        const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(chunk.size(), size - offset));
        ASSERT_EQ(file->Read(chunk.data(), want, &done), S_OK) << "reading the contents at " << offset;
        ASSERT_EQ(done, want) << "reading the contents at " << offset;
        ExpectBytes(c, offset, chunk.data(), done);
        offset += done;
    }
}

}  // namespace detail

// Runs case `c` on a file of `kind` made by `maker`.
inline void RunFileContractCase(const FileContractCase& c, FileKind kind, FileMaker& maker) {
    SCOPED_TRACE(std::string(c.name) + " on " + FileKindName(kind));
    plat::com::ComPtr<ICoFile> file = maker.Make(c.setup);
    ASSERT_TRUE(file) << "the maker made no file";
    ASSERT_EQ(file->Seek(static_cast<LONGLONG>(c.setup.position), 0), S_OK);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + OpName(step.op));
        const Expect expect = step.For(kind);
        LONGLONG value = kAny;
        const LONGLONG result = detail::RunStep(c, step, file.Get(), &value);
        detail::ExpectValue("result", expect.result, result);
        detail::ExpectValue("value", expect.value, value);
        ULONGLONG size = 0, position = 0;
        ASSERT_EQ(file->GetSize(&size), S_OK);
        ASSERT_EQ(file->GetPosition(&position), S_OK);
        detail::ExpectValue("size", expect.size, static_cast<LONGLONG>(size));
        detail::ExpectValue("position", expect.position, static_cast<LONGLONG>(position));
        detail::ExpectConsistentQueries(file.Get(), size, position);
    }
    file->UnloadData();
    detail::ExpectContents(c, file.Get());
}

}  // namespace velmora::testing
