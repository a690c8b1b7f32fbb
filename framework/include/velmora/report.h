// The framework log: a UTF-16LE text file, opened through the framework file system, to which
// lines are appended with a local date and time stamp. Callers never wait for the disk: a line is
// copied onto a queue and a writer thread of the log writes the queue out. Every method may be
// called from any thread; lines queued by one thread keep their order.
#pragma once

#include "framework/include/velmora/base.h"

// {DFEB06F2-C283-4C21-B761-E1D41CEC1CA1}
VELMORA_GUID(IID_ICoReport, 0xDFEB06F2, 0xC283, 0x4C21, 0xB7, 0x61, 0xE1, 0xD4, 0x1C, 0xEC, 0x1C, 0xA1);

// The log file: UTF-16LE without a terminating zero, starting with the byte-order mark FF FE
// when the file was empty as it was opened (an existing file is only appended to). A stamped
// line is the local date "MM/DD/YYYY " and time "HH:MM:SS " (each only while its switch is on,
// both from one reading of the clock), then the text and CR LF. A log writes nothing until its
// file is opened with Create. "Queued" below means accepted for writing, not yet on the disk.
struct ICoReport : IUnknown {
    // The current position of the log file (its low 32 bits), which is its length in bytes
    // without the lines still queued; 0 when the position cannot be read. Without a file the
    // value E_FAIL (-2147467259) is returned in place of a position.
    virtual INT STDMETHODCALLTYPE Capacity() = 0;

    // Cuts the file to length 0 and flushes it. Lines still queued are then written from the
    // start of the file, without a byte-order mark. Returns the cut's result; E_FAIL without a
    // file.
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;

    // Closes the current file (writing out what is queued), then opens `path` through the
    // framework file system for reading and writing, creating it when it does not exist, and
    // starts the writer. S_OK; the file system's failure unchanged (the log then has no file);
    // E_FAIL when the writer cannot be started or no file system is bound.
    virtual HRESULT STDMETHODCALLTYPE Create(const WCHAR* path) = 0;

    // Switches the date stamp of later lines on or off (on at first); S_OK.
    virtual HRESULT STDMETHODCALLTYPE EnableDate(bool on) = 0;

    // Switches the time stamp of later lines on or off (on at first); S_OK.
    virtual HRESULT STDMETHODCALLTYPE EnableTime(bool on) = 0;

    // Flushes the file (ICoFile::Flush); queued lines are not waited for. E_FAIL without a file.
    virtual HRESULT STDMETHODCALLTYPE Flush() = 0;

    // Queues a continuation line: 11 blanks while the date switch is on, 9 while the time switch
    // is on, then `text` and CR LF, as three separate pieces (another thread's line may fall
    // between them). The first failing piece's result; S_FALSE for null text (nothing queued);
    // E_FAIL without a file.
    virtual HRESULT STDMETHODCALLTYPE Add(const WCHAR* text) = 0;

    // Print of "ERROR: " + text. S_FALSE for null text.
    virtual HRESULT STDMETHODCALLTYPE LogError(const WCHAR* text) = 0;

    // Print of text. S_FALSE for null text.
    virtual HRESULT STDMETHODCALLTYPE Log(const WCHAR* text) = 0;

    // Print of "WARNING: " + text. S_FALSE for null text.
    virtual HRESULT STDMETHODCALLTYPE LogWarning(const WCHAR* text) = 0;

    // Queues one stamped line: stamps, `text`, CR LF; an empty text queues CR LF alone, without
    // stamps. S_OK; E_FAIL for null text or without a file (nothing is kept for later).
    virtual HRESULT STDMETHODCALLTYPE Print(const WCHAR* text) = 0;

    // Queues `text` as it is, without stamps or line end (null queues nothing). S_OK; E_FAIL
    // without a file.
    virtual HRESULT STDMETHODCALLTYPE Write(const WCHAR* text) = 0;

    // Takes the calling thread's COM error object (GetErrorInfo) and logs its description with
    // LogError; the description and the object are released. S_FALSE, with nothing logged, when
    // the thread has no error object; otherwise the first failing step's result, else LogError's.
    virtual HRESULT STDMETHODCALLTYPE LogErrorInfo() = 0;
};
