/*
 * Plays the host's side of a save: it supplies prepared rows through the three conversion
 * callbacks and records each call with its arguments. Install puts the static callbacks into a
 * request; they find their object through a pointer kept per thread, which the constructor sets
 * and the destructor puts back. The object must therefore be alive, on the thread that runs the
 * save, for as long as callbacks can come.
 */
#include "support/conv_host.h"

#include <gtest/gtest.h>

#include <cstring>

namespace flttest {

namespace {
thread_local ConvHost *current = nullptr;

ConvHost *Current() {
    if (current == nullptr) ADD_FAILURE() << "conversion callback with no ConvHost";
    return current;
}
}  // namespace

// The previous object is remembered so that hosts can be nested; they have to be destroyed in
// reverse order, on the thread that made them.
ConvHost::ConvHost(std::vector<std::vector<uint8_t>> rows, size_t rowBytes)
    : rows_(std::move(rows)), buffer_(rowBytes), previous_(current) {
    // Row copies a full buffer's length out of each row, so a shorter row would be read past its
    // end.
    for (const auto &r : rows_) EXPECT_EQ(r.size(), rowBytes) << "fixture row size";
    current = this;
}

ConvHost::~ConvHost() { current = previous_; }

void ConvHost::Install(FltSaveRequest *request) {
    request->convStart = &ConvHost::Start;
    request->convEnd = &ConvHost::End;
    request->convRow = &ConvHost::Row;
}

long ConvHost::Count(ConvKind kind) const {
    long n = 0;
    for (const auto &c : calls_) n += c.kind == kind;
    return n;
}

std::vector<int32_t> ConvHost::RowIndices() const {
    std::vector<int32_t> out;
    for (const auto &c : calls_)
        if (c.kind == ConvKind::kRow) out.push_back(c.rowIndex);
    return out;
}

int32_t ConvHost::Start(FltBitmap *bitmap, FltWord *convHandle, int32_t bitsPerPixel,
                        FltWord *convFlags, uint8_t **rowBuffer, int32_t one,
                        FltWord arg1, FltWord arg2, FltWord *convExtra) {
    ConvHost *h = Current();
    // The callbacks' own failures use separate codes, -999, -998 and -997, so a status passed on
    // by the saver shows which check failed.
    if (h == nullptr) return -999;
    ConvCall c{ConvKind::kStart};
    c.bitmap = bitmap;
    c.handleAddr = convHandle;
    c.bitsPerPixel = bitsPerPixel;
    c.flagsAddr = convFlags;
    c.rowBufferAddr = rowBuffer;
    c.one = one;
    c.arg1 = arg1;
    c.arg2 = arg2;
    c.extraAddr = convExtra;
    // Recorded before the status is looked at, so a refused start is still counted while its
    // outputs stay unset.
    h->calls_.push_back(c);
    if (h->startStatus_ != FLT_SUCCESS) return h->startStatus_;
    *convHandle = kHandle;
    *rowBuffer = h->buffer_.data();
    *convExtra = kExtra;
    // The request may be unaligned in a host's packed record.
    FltWord flags;
    std::memcpy(&flags, convFlags, sizeof flags);
    // The changed flags let a test see whether later row calls receive the value written here or
    // the original one.
    flags += h->flagsBump_;
    std::memcpy(convFlags, &flags, sizeof flags);
    return FLT_SUCCESS;
}

int32_t ConvHost::Row(FltBitmap *bitmap, FltWord convHandle, uint8_t *rowBuffer,
                      int32_t rowIndex, int32_t one, FltWord convFlags, FltWord arg1,
                      FltWord arg2, FltWord convExtra) {
    ConvHost *h = Current();
    if (h == nullptr) return -999;
    ConvCall c{ConvKind::kRow};
    c.bitmap = bitmap;
    c.handle = convHandle;
    c.rowBuffer = rowBuffer;
    c.rowIndex = rowIndex;
    c.one = one;
    c.flags = convFlags;
    c.arg1 = arg1;
    c.arg2 = arg2;
    c.extra = convExtra;
    h->calls_.push_back(c);
    if (h->onRow) h->onRow(rowIndex);
    // Counts calls, not row numbers, and includes the current one; asking for the same row twice
    // counts twice.
    if (++h->rowCalls_ == h->failRowAt_) return h->failRowStatus_;
    if (rowIndex < 0 || static_cast<size_t>(rowIndex) >= h->rows_.size()) {
        ADD_FAILURE() << "FltConvRow asked for row " << rowIndex;
        return -998;
    }
    if (rowBuffer != h->buffer_.data()) {
        ADD_FAILURE() << "FltConvRow got a row buffer it did not hand out";
        return -997;
    }
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (!h->buffer_.empty())
        std::memcpy(h->buffer_.data(), h->rows_[static_cast<size_t>(rowIndex)].data(), h->buffer_.size());
    return FLT_SUCCESS;
}

int32_t ConvHost::End(FltBitmap *bitmap, FltWord *convHandle, FltWord *convFlags,
                      uint8_t **rowBuffer, FltWord *convExtra) {
    ConvHost *h = Current();
    if (h == nullptr) return -999;
    ConvCall c{ConvKind::kEnd};
    c.bitmap = bitmap;
    c.handleAddr = convHandle;
    c.flagsAddr = convFlags;
    c.rowBufferAddr = rowBuffer;
    c.extraAddr = convExtra;
    h->calls_.push_back(c);
    if (h->onEnd) h->onEnd();
    return -12345;  // ignored by the saver
}

}  // namespace flttest
