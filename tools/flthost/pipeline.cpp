/*
 * Moves image rows one at a time from a reader to a writer, checking for a stop request before
 * each row and changing its channel count where the two sides differ. Push serves readers that
 * send rows, Pull serves writers that ask for them, and SendRows turns an indexed source into a
 * run of pushes. KeptRows decides where repeated passes get their rows: Keep settles the choice,
 * and Send then follows it through rows_.
 */
#include "pipeline.h"

#include <algorithm>
#include <exception>

#include "pixels.h"
#include "progress.h"
#include "sgiflt.h"
#include "status_text.h"
#include "temporary.h"

// The buffer fits the wider side because Push writes converted rows into it while Pull reads
// unconverted ones: 100 pixels going from 4 channels to 3 take 300 bytes in Push but 400 in Pull.
// Equal counts need no buffer.
RowPump::RowPump(RowWriter *to, int32_t width, int32_t inChannels, int32_t outChannels,
                 progress::Meter *meter)
    : to_(to), width_(width), in_(inChannels), out_(outChannels), meter_(meter),
      converted_(inChannels == outChannels
                     ? 0
                     : static_cast<size_t>(width) *
                           static_cast<size_t>(std::max(inChannels, outChannels))) {}

int32_t RowPump::Push(const uint8_t *row, std::string *error) {
    if (temporary::StopRequested()) return FLTHOST_ERR_STOPPED;
    const uint8_t *put = row;
    if (out_ != in_) {
        ConvertRow(row, in_, converted_.data(), out_, width_);
        put = converted_.data();
    }
    try {
        if (!to_->WriteRow(put, error)) return FLTHOST_ERR_OUTPUT;
    } catch (const std::exception &) {
        return FLTHOST_ERR_OUTPUT;
    }
    if (meter_) meter_->Step();
    return FLT_SUCCESS;
}

int32_t RowPump::Pull(RowSource *from, int32_t index, uint8_t *into, std::string *error) {
    if (temporary::StopRequested()) return FLTHOST_ERR_STOPPED;
    // Without a change of channels the row is read where the writer wants it.
    uint8_t *read = in_ == out_ ? into : converted_.data();
    try {
        if (!from->ReadRow(index, read, error)) return FLTHOST_ERR_INPUT;
    } catch (const std::exception &) {
        return FLTHOST_ERR_INPUT;
    }
    if (read != into) ConvertRow(read, in_, into, out_, width_);
    if (meter_) meter_->Step();
    return FLT_SUCCESS;
}

int32_t SendRows(RowSource *rows, const ImageShape &shape, RowPump *pump, std::string *error) {
    std::vector<uint8_t> row(static_cast<size_t>(shape.width) * static_cast<size_t>(shape.channels));
    for (int32_t y = 0; y < shape.height; ++y) {
        if (!rows->ReadRow(y, row.data(), error)) return FLTHOST_ERR_INPUT;
        if (const int32_t status = pump->Push(row.data(), error); status != FLT_SUCCESS)
            return status;
    }
    return FLT_SUCCESS;
}

int32_t KeptRows::Keep(bool byIndex, const std::string &shown, std::string *error) {
    if ((rows_ = reader_->rows()) != nullptr) return FLT_SUCCESS;
    // rows_ stays null here, which makes each later Send go back to the reader.
    if (!byIndex && reader_->SendsAgain()) return FLT_SUCCESS;
    const ImageShape &shape = reader_->shape();
    const size_t rowBytes = static_cast<size_t>(shape.width) * static_cast<size_t>(shape.channels);
    // Set before the send, since WriteRow consults it for each row that arrives.
    held_ = reader_->HoldsRowsOnceSent();
    if (!held_ && !store_.Open(rowBytes, shape.height, error)) return FLTHOST_ERR_INPUT;
    progress::Meter meter(shown, shape.height);
    RowPump pump(this, shape.width, shape.channels, shape.channels, &meter);
    const int32_t status = reader_->Send(&pump, error);
    // The reader is asked again because rows() gave null before the send; a failed send leaves
    // rows_ null.
    if (status == FLT_SUCCESS) rows_ = held_ ? reader_->rows() : &store_;
    return status == FLTHOST_ERR_OUTPUT ? FLTHOST_ERR_INPUT : status;
}

int32_t KeptRows::Send(RowPump *pump, std::string *error) {
    return rows_ ? SendRows(rows_, reader_->shape(), pump, error) : reader_->Send(pump, error);
}
