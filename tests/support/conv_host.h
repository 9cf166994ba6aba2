// A stand-in for the host's row conversion during fltSave: serves bitmap
// rows from memory, records every call with its arguments, and can fail a
// chosen call. The callbacks find the host through a thread-local pointer,
// so one host is active per thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sgiflt.h"

namespace flttest {

enum class ConvKind { kStart, kRow, kEnd };

struct ConvCall {
    ConvKind kind;
    FltBitmap *bitmap = nullptr;
    // Start and End receive these by address.
    FltWord *handleAddr = nullptr;
    FltWord *flagsAddr = nullptr;
    uint8_t **rowBufferAddr = nullptr;
    FltWord *extraAddr = nullptr;
    // Start and Row.
    int32_t bitsPerPixel = 0;  // Start only
    int32_t one = 0;
    FltWord arg1 = 0;
    FltWord arg2 = 0;
    // Row receives these by value.
    FltWord handle = 0;
    uint8_t *rowBuffer = nullptr;
    int32_t rowIndex = -1;
    FltWord flags = 0;
    FltWord extra = 0;
};

class ConvHost {
public:
    // What Start stores in the conversion words.
    static constexpr FltWord kHandle = 0x48414E44;
    static constexpr FltWord kExtra = 0x45585452;

    // `rows[j]` is bitmap row j at the request's depth: `rowBytes` bytes
    // each. The row buffer handed to the saver holds exactly rowBytes.
    ConvHost(std::vector<std::vector<uint8_t>> rows, size_t rowBytes);
    ~ConvHost();
    ConvHost(const ConvHost &) = delete;
    ConvHost &operator=(const ConvHost &) = delete;

    // Writes the three function pointers into the request.
    void Install(FltSaveRequest *request);

    void FailStart(int32_t status) { startStatus_ = status; }
    // The nth FltConvRow call (1 = the first) returns `status` unfilled.
    void FailRow(long nth, int32_t status) {
        failRowAt_ = nth;
        failRowStatus_ = status;
    }
    // Start adds this to *convFlags, as a host may change the request.
    void SetFlagsBump(FltWord bump) { flagsBump_ = bump; }

    // Run inside the callbacks, before they return.
    std::function<void(int32_t rowIndex)> onRow;
    std::function<void()> onEnd;

    const std::vector<ConvCall> &Calls() const { return calls_; }
    long Count(ConvKind kind) const;
    std::vector<int32_t> RowIndices() const;
    const uint8_t *Buffer() const { return buffer_.data(); }

    static int32_t FLT_CDECL Start(FltBitmap *bitmap, FltWord *convHandle,
                                   int32_t bitsPerPixel, FltWord *convFlags,
                                   uint8_t **rowBuffer, int32_t one, FltWord arg1,
                                   FltWord arg2, FltWord *convExtra);
    static int32_t FLT_CDECL Row(FltBitmap *bitmap, FltWord convHandle,
                                 uint8_t *rowBuffer, int32_t rowIndex, int32_t one,
                                 FltWord convFlags, FltWord arg1, FltWord arg2,
                                 FltWord convExtra);
    static int32_t FLT_CDECL End(FltBitmap *bitmap, FltWord *convHandle,
                                 FltWord *convFlags, uint8_t **rowBuffer,
                                 FltWord *convExtra);

private:
    std::vector<std::vector<uint8_t>> rows_;
    std::vector<uint8_t> buffer_;
    std::vector<ConvCall> calls_;
    int32_t startStatus_ = FLT_SUCCESS;
    long failRowAt_ = 0;
    int32_t failRowStatus_ = FLT_SUCCESS;
    long rowCalls_ = 0;
    FltWord flagsBump_ = 0;
    ConvHost *previous_;
};

}  // namespace flttest
