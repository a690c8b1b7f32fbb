// CString of the MFC subset: a string of 8-bit bytes in the ANSI code page (936 for the player),
// copied by value. Lengths and positions count bytes, as MFC's ANSI build does. Format follows
// the C printf rules; never pass outside text as the format, pass it through "%s". Not
// thread-safe: one string is used by one thread at a time.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win32/types.h"

class CString {
public:
    CString() = default;
    // A null pointer makes the empty string.
    CString(const char* text) : m_text(text ? text : "") {}  // NOLINT: implicit, as in MFC
    CString(const char* text, int length);
    CString(const std::string& text) : m_text(text) {}  // NOLINT
    CString(char ch, int repeat = 1);

    CString& operator=(const char* text);
    CString& operator+=(const CString& other);
    CString& operator+=(const char* text);
    CString& operator+=(char ch);

    operator const char*() const { return m_text.c_str(); }  // NOLINT: as in MFC
    const char* GetString() const { return m_text.c_str(); }
    const std::string& str() const { return m_text; }

    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    // The byte at `index`; 0 for an index outside the string.
    char GetAt(int index) const;

    // Parts of the string; counts and positions are clamped to the string, never past it.
    CString Left(int count) const;
    CString Right(int count) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;

    // Positions of a byte or a text, or -1.
    int Find(char ch, int start = 0) const;
    int Find(const char* text, int start = 0) const;
    int ReverseFind(char ch) const;

    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;  // folds A-Z only

    // Replaces the contents with the formatted text (C printf rules).
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list args);
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Replaces the contents with string `id` of the main program's string table (LoadStringA);
    // false, and the string unchanged, when there is no such string.
    BOOL LoadString(UINT id);

    // A writable buffer of at least `minLength` bytes plus a terminator; ReleaseBuffer takes
    // the length back (-1: up to the first 0 byte).
    char* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);

    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_text + b.m_text); }
    friend CString operator+(const CString& a, const char* b) { return CString(a.m_text + (b ? b : "")); }
    friend CString operator+(const char* a, const CString& b) { return CString((a ? a : "") + b.m_text); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, const char* b) { return a.m_text == (b ? b : ""); }

private:
    std::string m_text;
};
