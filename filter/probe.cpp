// fltInfo: describes an SGI file that the host has already opened. Reads the
// header only, allocates and closes nothing, touches only the answer's
// documented fields.
#include <cstring>

#include "filter/sgi_format.h"
#include "runtime/call_scope.h"
#include "runtime/io.h"
#include "sgiflt.h"

extern "C" FLT_API int32_t FLT_CDECL fltInfo(FltProbeRequest *request) {
    const rt::CallScope inFlight;  // a detach meanwhile frees nothing (see DllMain)
    // No record to read or fill: treated like a header that could not be read.
    if (request == nullptr || request->info == nullptr) return FLT_INFO_SHORT_HEADER;

    uint8_t raw[sgi::kHeaderSize];
    // The position's result is not examined: a failure shows in the read.
    FltIoSeek(request->file, 0, FLT_SEEK_BEGIN);
    if (FltIoRead(request->file, raw, sgi::kHeaderSize) != static_cast<int32_t>(sgi::kHeaderSize))
        return FLT_INFO_SHORT_HEADER;

    sgi::Header header;
    const int32_t status = sgi::ParseHeader(raw, &header);
    if (status != FLT_SUCCESS) return status;

    FltFileInfo *info = request->info;
    const bool rle = header.storage == 1;
    info->format = rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
    sgi::WriteGeometry(header, info);
    // Only the text and its terminator: the host's bytes after it stay.
    static const char kRunLength[] = "Run Length";
    static const char kNone[] = "None";
    if (rle)
        std::memcpy(info->compression, kRunLength, sizeof kRunLength);
    else
        std::memcpy(info->compression, kNone, sizeof kNone);
    return FLT_SUCCESS;
}
