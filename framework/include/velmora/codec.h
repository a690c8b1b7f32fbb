// Codecs and their hosts. The framework object owns three codec hosts, one per kind: images
// (ICoImageFile), media (ICoMediaFile) and music (ICoMusicFile). A plug-in library lists each of
// its codec classes under the kind's plug-in interface id (plugin.h); the framework creates the
// codec when the library registers and hands it to the host, which records the codec's formats
// and later finds, creates and calls codecs by position, by class id and by file extension.
// Hosts are thread-safe; a codec is called by one host at a time for each call.
//
// The codec contract (what every codec of this system does, and what the hosts rely on):
// - Open's source is an ICoFile* (framework/include/velmora/file.h), read from its start; the
//   codec takes no reference it keeps beyond the call.
// - Out slots are IUnknown**: null on entry, one reference on success, null on failure. Image
//   codecs store an ICoImage (image.h) there; their Save and SaveAs ask the object for ICoImage.
// - SaveAs stores the number of bytes written.
// - A codec's last Release tells its host (RemovePlugin of its class id) before its count drops
//   to 0, and decrements from above 1 use compare-and-swap, so a lookup on another thread can
//   never hand out a codec that is going away. CoCodecObject (codec_object.h) does this.
// - A codec attaches (ICoPluginSite::Attach) to the framework object that made it and reports to
//   that framework's host.
// - A codec never creates other codecs (IVelmora::CreateInstance of a codec class) from inside
//   Open, Load, Save or SaveAs: the host may hold its lock while it calls them.
#pragma once

#include <cstddef>

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/plugin.h"
#include "platform/win32/types.h"

// {1EB05639-140F-491D-A85F-0F6CCAC8F1F2}
VELMORA_GUID(IID_ICoImageFile, 0x1EB05639, 0x140F, 0x491D, 0xA8, 0x5F, 0x0F, 0x6C, 0xCA, 0xC8, 0xF1, 0xF2);
// {1B05DE6B-F042-4168-A63D-72624BA622AC}
VELMORA_GUID(IID_ICoMediaFile, 0x1B05DE6B, 0xF042, 0x4168, 0xA6, 0x3D, 0x72, 0x62, 0x4B, 0xA6, 0x22, 0xAC);
// {8D6EF67D-2FB1-4E14-BD17-20337E9C3CBA}
VELMORA_GUID(IID_ICoMusicFile, 0x8D6EF67D, 0x2FB1, 0x4E14, 0xBD, 0x17, 0x20, 0x33, 0x7E, 0x9C, 0x3C, 0xBA);
// {7942FE25-ED6C-4E95-AE34-8068D0FED51B}
VELMORA_GUID(IID_ICoImagePluginSink, 0x7942FE25, 0xED6C, 0x4E95, 0xAE, 0x34, 0x80, 0x68, 0xD0, 0xFE, 0xD5, 0x1B);
// {29F943B7-AF98-4C43-A553-BE41A84A4A4A}
VELMORA_GUID(IID_ICoMediaPluginSink, 0x29F943B7, 0xAF98, 0x4C43, 0xA5, 0x53, 0xBE, 0x41, 0xA8, 0x4A, 0x4A, 0x4A);
// {DA87C5E2-A546-45ED-9494-872A0CC65B70}
VELMORA_GUID(IID_ICoMusicPluginSink, 0xDA87C5E2, 0xA546, 0x45ED, 0x94, 0x94, 0x87, 0x2A, 0x0C, 0xC6, 0x5B, 0x70);

// One format of a codec, as the codec fills it for its host. Both sides compile it from this
// header in its natural 64-bit layout; it is never stored. The strings stay the codec's: the host
// copies them at once. The host zeroes the record before each GetFormat.
struct CoPluginFormatInfo {
    const WCHAR* description;  // for example u"Bitmap"; null is read as empty text
    const WCHAR* extensions;   // patterns separated by ';', for example u"*.bmp;*.dib"
    DWORD reserved;            // not read by the host
    BYTE enabled;              // only 1 counts as enabled: other values keep the format from lookups
    BYTE flag;                 // not read by the host
};
static_assert(offsetof(CoPluginFormatInfo, description) == 0 && offsetof(CoPluginFormatInfo, extensions) == 8);
static_assert(offsetof(CoPluginFormatInfo, reserved) == 16 && offsetof(CoPluginFormatInfo, enabled) == 20);
static_assert(offsetof(CoPluginFormatInfo, flag) == 21 && sizeof(CoPluginFormatInfo) == 24);

// A codec: what every codec of every kind offers its host. Each kind has its own interface below
// with its own id (in plugin.h); the methods are the same.
struct ICoCodecPlugin : IUnknown {
    // The codec's class id; readable while the codec lives.
    virtual const CLSID* STDMETHODCALLTYPE GetClassId() = 0;

    // Fills *out with format `index` (0, 1, 2, ...); a failure means there are no more formats.
    virtual HRESULT STDMETHODCALLTYPE GetFormat(CoPluginFormatInfo* out, DWORD index) = 0;

    // Tries to read the object in `source` (an ICoFile*, from its start) and stores it in *out.
    // A success (>= 0) ends the host's search; a codec that does not know the data fails fast.
    virtual HRESULT STDMETHODCALLTYPE Open(IUnknown** out, DWORD_PTR source) = 0;

    // Loads the file at `path` (a framework path, "NAME:path" reaching mounts) into *out.
    // `tryAll` tells that the host will offer the file to other codecs on failure.
    virtual HRESULT STDMETHODCALLTYPE Load(IUnknown** out, const WCHAR* path, bool tryAll) = 0;

    // Saves `object` to `path` and stores the number of bytes written in *out.
    virtual HRESULT STDMETHODCALLTYPE SaveAs(DWORD* out, IUnknown* object, const WCHAR* path) = 0;

    // Saves `object` to `path`.
    virtual HRESULT STDMETHODCALLTYPE Save(IUnknown* object, const WCHAR* path) = 0;
};

// The plug-in interfaces of the three kinds (IID_ICoImagePlugin, IID_ICoMediaPlugin and
// IID_ICoMusicPlugin, plugin.h).
struct ICoImagePlugin : ICoCodecPlugin {};
struct ICoMediaPlugin : ICoCodecPlugin {};
struct ICoMusicPlugin : ICoCodecPlugin {};

// How a codec tells its host that it goes away; codecs reach it by QueryInterface on the host.
struct ICoCodecPluginSink : IUnknown {
    // Removes every cache entry of `classId` from the host's codec cache, under the host lock.
    // S_OK, also when none was cached.
    virtual HRESULT STDMETHODCALLTYPE RemovePlugin(REFCLSID classId) = 0;
};
struct ICoImagePluginSink : ICoCodecPluginSink {};
struct ICoMediaPluginSink : ICoCodecPluginSink {};
struct ICoMusicPluginSink : ICoCodecPluginSink {};

// A codec host, over the plug-in interface `Plugin` of its kind. The format list keeps the
// registration order and only grows; the codec cache holds no references, so a codec lives only
// while someone else keeps it and is created again (through the host's own framework object) when
// it is needed after that.
template <class Plugin>
struct ICoCodecHost : IUnknown {
    // The filter text of format `index` in registration order, as "Description - (extensions)|
    // extensions"; valid for the host's life. Null when index is at or past the number of formats.
    virtual const WCHAR* STDMETHODCALLTYPE GetFilter(DWORD index) = 0;

    // Offers `source` (an ICoFile*) to every cached codec (a fixed order: hash bucket, then the
    // newest first within one) until one opens it. *out null first. E_FAIL when no codec is
    // cached, otherwise the last codec's result.
    virtual HRESULT STDMETHODCALLTYPE Open(IUnknown** out, DWORD_PTR source) = 0;

    // Loads `path` with the codec of its extension (FindPlugin); when that fails and `tryAll` is
    // set, offers the file to every cached codec in Open's order. *out null first. The success
    // of whichever codec loaded it, else the last failure (FindPlugin's when nothing was tried).
    virtual HRESULT STDMETHODCALLTYPE Load(IUnknown** out, const WCHAR* path, bool tryAll) = 0;

    // The codec for the extension of `path` (the text after its last '.', the whole path without
    // one), matched against each enabled format's patterns without regard to case; one reference
    // in *out. E_INVALIDARG for an empty path, E_NOINTERFACE when no enabled format matches or no
    // matching codec can be created.
    virtual HRESULT STDMETHODCALLTYPE FindPlugin(Plugin** out, const WCHAR* path) = 0;

    // Records the formats of `codec` once per class id (GetFormat 0, 1, ... until it fails). The
    // codec is not kept. S_OK; E_POINTER for null.
    virtual HRESULT STDMETHODCALLTYPE AddPlugin(Plugin* codec) = 0;

    // *out = 0; E_INVALIDARG for a null object; else the codec of the path's extension saves it
    // (FindPlugin's failure returned) and its result comes back.
    virtual HRESULT STDMETHODCALLTYPE SaveAs(DWORD* out, IUnknown* object, const WCHAR* path) = 0;

    // As SaveAs without the byte count.
    virtual HRESULT STDMETHODCALLTYPE Save(IUnknown* object, const WCHAR* path) = 0;
};

struct ICoImageFile : ICoCodecHost<ICoImagePlugin> {};
struct ICoMediaFile : ICoCodecHost<ICoMediaPlugin> {};
struct ICoMusicFile : ICoCodecHost<ICoMusicPlugin> {};
