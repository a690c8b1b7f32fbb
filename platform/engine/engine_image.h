// Image files of the engine stand-in: texture saves (BitmapSaveImage) and the PNG encoder the
// frame dumps use. Targets are replaced through a temporary file beside them and a rename;
// a target that exists and is not a regular file (a folder, a device, a symbolic link) is
// refused and left alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine/engine_objects.h"

// Saves image slot `slot` of `texture` to `file`; the extension, in any case, picks the format:
// "bmp" (24-bit, bottom-up), "tga" (32-bit uncompressed, top-left origin) or "png" (RGBA when
// some pixel is not opaque, else RGB). False for any other extension (jpg and gif have no
// writer), a missing slot, an unwritable folder or a refused target.
bool BitmapSaveImage(EngineTexture* texture, const char* file, int slot);
// The same for plain ARGB pixels (w x h, row by row).
bool EngineSaveImageFile(const std::string& path, const uint32_t* pixels, int32_t w, int32_t h);
// Encodes ARGB pixels as an 8-bit PNG, RGB or RGBA.
bool EngineEncodePng(const uint32_t* pixels, int32_t w, int32_t h, bool alpha, std::vector<uint8_t>* out);
// Writes `bytes` to a temporary file beside `path`, flushes it and renames it into place.
bool EngineWriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes);
