// The options service: named sections of named values of four kinds (text, floating point,
// boolean, integer), kept in memory and merged from XML options files. Values keep the kind they
// were stored with and are converted when read as another kind; the converted value replaces
// the stored one. One lock guards everything; every method may be called from any thread.
//
// Options file: "item" elements (attribute "name") open sections, nested items join their names
// with "/" ("render/video"); "key" elements (attributes "type", "name", "value") store one value
// in the section of the items around them. "type" is "string", "float", "bool" or "int", exactly.
// A top-level element of another name is read through as a container; below the top level other
// elements, items without "name" and keys missing an attribute are passed over.
#pragma once

#include "framework/include/velmora/base.h"
#include "platform/com/bstr.h"

// {FED5ECD0-5E74-406C-B97E-FEC604599D21}
VELMORA_GUID(IID_ICoOptions, 0xFED5ECD0, 0x5E74, 0x406C, 0xB9, 0x7E, 0xFE, 0xC6, 0x04, 0x59, 0x9D, 0x21);

// A section handle. Opaque: it names one section of the options object that handed it out,
// until that section is removed (RemoveSection, RemoveAll). A handle of a removed section or of
// another options object is answered as a null handle. Handles are never reused.
struct CoOptionsSection;

struct ICoOptions : IUnknown {
    // Removes every section with its values. S_OK.
    virtual HRESULT STDMETHODCALLTYPE RemoveAll() = 0;

    // The section `name` (compared unit for unit, case-sensitively), made empty when missing;
    // the same handle for the same name while the section lives. Null for a null name or when
    // memory runs out.
    virtual CoOptionsSection* STDMETHODCALLTYPE CreateSection(const WCHAR* name) = 0;

    // Looks `name` up and keeps nothing. S_OK.
    virtual HRESULT STDMETHODCALLTYPE LookupSection(const WCHAR* name) = 0;

    // The section's name, owned by the options and valid while the section lives; null for a
    // null or stale handle.
    virtual const WCHAR* STDMETHODCALLTYPE GetSectionName(CoOptionsSection* section) = 0;

    // Merges the options file at `path` (a framework path; UTF-16 with a mark, UTF-8 with a mark
    // or the ANSI code page): values in it replace those of the same section and key, value and
    // kind; everything else stays. The XML document's failure (a file that is not well-formed,
    // its "XML Error" line in the framework log) or the open's, with nothing merged;
    // E_INVALIDARG for a null path; E_FAIL for options made without the framework object.
    virtual HRESULT STDMETHODCALLTYPE Load(const WCHAR* path) = 0;

    // The section `name`, or null (also for a null name).
    virtual CoOptionsSection* STDMETHODCALLTYPE FindSection(const WCHAR* name) = 0;

    // The value of `key` as text. The string belongs to the options and is valid until that
    // value is set or converted again. Null for a null handle or key, a missing key or a value
    // that does not convert. Booleans read "True" / "False", numbers in "C" decimal form.
    virtual BSTR STDMETHODCALLTYPE GetString(CoOptionsSection* section, const WCHAR* key) = 0;

    // The value of `key` as a double; 0.0 when missing or not convertible. Text converts only
    // when it is one whole decimal number.
    virtual double STDMETHODCALLTYPE GetFloat(CoOptionsSection* section, const WCHAR* key) = 0;

    // The value of `key` as a boolean (true when non-zero; text "True" / "False" in any case or
    // a number); false when missing or not convertible.
    virtual bool STDMETHODCALLTYPE GetBool(CoOptionsSection* section, const WCHAR* key) = 0;

    // The value of `key` as an integer (floating point rounds halves to even); 0 when missing or
    // not convertible.
    virtual INT STDMETHODCALLTYPE GetInt(CoOptionsSection* section, const WCHAR* key) = 0;

    // Removes the section and its values. S_OK; E_HANDLE for a null or stale handle.
    virtual HRESULT STDMETHODCALLTYPE RemoveSection(CoOptionsSection* section) = 0;

    // Removes `key` from the section when it is there. S_OK either way; E_FAIL for a null or
    // stale handle; E_INVALIDARG for a null key.
    virtual HRESULT STDMETHODCALLTYPE RemoveKey(CoOptionsSection* section, const WCHAR* key) = 0;

    // Writes nothing: E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE Save(const WCHAR* path) = 0;

    // Store a value of the kind named under `key`, made when missing (a null text stores a null
    // string). S_OK; E_HANDLE for a null or stale handle; E_INVALIDARG for a null key;
    // E_OUTOFMEMORY when the copy cannot be made. SetBool stores -1 for true and 0 for false.
    virtual HRESULT STDMETHODCALLTYPE SetString(CoOptionsSection* section, const WCHAR* key, const WCHAR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFloat(CoOptionsSection* section, const WCHAR* key, double value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBool(CoOptionsSection* section, const WCHAR* key, bool value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInt(CoOptionsSection* section, const WCHAR* key, INT value) = 0;
};
