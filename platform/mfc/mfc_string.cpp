/*
 * Keeps the text in one std::string and puts an int-based interface over it. Counts and positions
 * are clamped or checked while still signed, and only then converted to size_t, where a negative
 * value would become huge. The formatting methods all go through FormatV, which measures before it
 * writes. GetBuffer and ReleaseBuffer form a pair around direct writes: between them the length
 * may not match the text.
 */
#include "platform/mfc/mfc_string.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/win32/resource.h"

// Copies exactly `length` bytes, zero bytes included, so the caller must have that many readable.
// A null pointer or a length of 0 or less leaves the string empty.
CString::CString(const char* text, int length) {
    if (text && length > 0) m_text.assign(text, static_cast<size_t>(length));
}

CString::CString(char ch, int repeat) {
    if (repeat > 0) m_text.assign(static_cast<size_t>(repeat), ch);
}

CString& CString::operator=(const char* text) {
    m_text = text ? text : "";
    return *this;
}

CString& CString::operator+=(const CString& other) {
    m_text += other.m_text;
    return *this;
}

CString& CString::operator+=(const char* text) {
    if (text) m_text += text;
    return *this;
}

CString& CString::operator+=(char ch) {
    m_text += ch;
    return *this;
}

char CString::GetAt(int index) const {
    if (index < 0 || index >= GetLength()) return 0;
    return m_text[static_cast<size_t>(index)];
}

CString CString::Left(int count) const {
    count = std::clamp(count, 0, GetLength());
    return CString(m_text.substr(0, static_cast<size_t>(count)));
}

CString CString::Right(int count) const {
    // The clamp also keeps the subtraction below from wrapping around: 6 of 10 bytes start at
    // offset 4.
    count = std::clamp(count, 0, GetLength());
    return CString(m_text.substr(m_text.size() - static_cast<size_t>(count)));
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
    // `first` must be clamped before `count`, whose upper limit depends on it: Mid(8, 50) on 10
    // bytes leaves room for 2.
    first = std::clamp(first, 0, GetLength());
    count = std::clamp(count, 0, GetLength() - first);
    return CString(m_text.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

int CString::Find(char ch, int start) const {
    if (start < 0 || start > GetLength()) return -1;
    size_t at = m_text.find(ch, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(const char* text, int start) const {
    // A start equal to the length is allowed; there only an empty text can be found.
    if (!text || start < 0 || start > GetLength()) return -1;
    size_t at = m_text.find(text, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(char ch) const {
    size_t at = m_text.rfind(ch);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Compare(const char* text) const {
    int r = std::strcmp(m_text.c_str(), text ? text : "");
    // Reduces strcmp's result to -1, 0 or 1. The comparison ends at the first zero byte, whereas
    // operator== compares the full length.
    return (r > 0) - (r < 0);
}

int CString::CompareNoCase(const char* text) const {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(m_text.c_str());
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text ? text : "");
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    for (;; ++a, ++b) {
        unsigned char x = fold(*a), y = fold(*b);
        // The terminator takes part in the comparison, so a string that is a prefix of the other
        // sorts first. Unsigned bytes place values from 0x80 up after ASCII.
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

void CString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::FormatV(const char* format, va_list args) {
    m_text.clear();
    if (!format) return;
    va_list probe;
    // Measuring uses up an argument list, so it works on a copy and `args` stays fresh for the
    // real output.
    va_copy(probe, args);
    int needed = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (needed <= 0) return;
    std::vector<char> buf(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    m_text.assign(buf.data(), static_cast<size_t>(needed));
}

void CString::AppendFormat(const char* format, ...) {
    // FormatV empties its target first, so a separate string keeps the existing text intact while
    // the arguments are read.
    CString tail;
    va_list args;
    va_start(args, format);
    tail.FormatV(format, args);
    va_end(args);
    m_text += tail.m_text;
}

BOOL CString::LoadString(UINT id) {
    // Resource strings are short; try a growing buffer until the text fits with room to spare.
    for (int size = 256; size <= 65536; size *= 4) {
        std::vector<char> buf(static_cast<size_t>(size));
        int got = LoadStringA(nullptr, id, buf.data(), size);
        if (got <= 0) return FALSE;
        // A result this close to the buffer size may have been cut off: with 256 bytes, 253 is
        // accepted and 254 leads to another try with 1024.
        if (got < size - 2) {
            m_text.assign(buf.data(), static_cast<size_t>(got));
            return TRUE;
        }
    }
    return FALSE;
}

char* CString::GetBuffer(int minLength) {
    // Only ever grows, filling with zero bytes; a smaller request keeps text and length. The
    // pointer holds until the string next changes its storage.
    if (minLength > GetLength()) m_text.resize(static_cast<size_t>(minLength));
    return m_text.data();
}

void CString::ReleaseBuffer(int newLength) {
    if (newLength < 0) {
        m_text.resize(std::strlen(m_text.c_str()));
    } else {
        // Never lengthens the string: a value beyond the current size leaves it as it is.
        m_text.resize(std::min(static_cast<size_t>(newLength), m_text.size()));
    }
}
