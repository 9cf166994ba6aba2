// Where rows go between a reader and a writer: the pump every row passes
// through (the stop request, the change of channels, the progress line),
// and the one place that keeps rows for a writer that takes them more
// than once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_files.h"
#include "row_store.h"

namespace progress {
class Meter;
}

class RowPump {
public:
    // Rows of `width` pixels at `inChannels` to `outChannels`. Throws
    // std::bad_alloc before any row when the row buffer cannot be had.
    RowPump(RowWriter *to, int32_t width, int32_t inChannels, int32_t outChannels,
            progress::Meter *meter);

    // A row into the writer: FLT_SUCCESS, FLTHOST_ERR_STOPPED, or
    // FLTHOST_ERR_OUTPUT with *error saying why. Never throws: it may run
    // inside the module.
    int32_t Push(const uint8_t *row, std::string *error);

    // For a writer that asks for rows (fltSave): row `index` of `from` into
    // `into` at the output's channels. FLT_SUCCESS, FLTHOST_ERR_STOPPED, or
    // FLTHOST_ERR_INPUT with *error saying why. Never throws.
    int32_t Pull(RowSource *from, int32_t index, uint8_t *into, std::string *error);

private:
    RowWriter *to_;  // null for a pump that only pulls
    int32_t width_, in_, out_;
    progress::Meter *meter_;  // or null
    std::vector<uint8_t> converted_;
};

// Every row of `rows`, top first, into `pump`; ImageReader::Send's statuses.
int32_t SendRows(RowSource *rows, const ImageShape &shape, RowPump *pump, std::string *error);

// A reader's rows for a writer that takes them more than once: the reader's
// own in place where the file holds them; else the reader sending again,
// where it can and the writer takes whole passes; else a RowStore (memory
// up to a bound, then one temporary file) filled by one send.
class KeptRows {
public:
    explicit KeptRows(ImageReader *reader) : reader_(reader) {}

    // Decides, and fills the store if it comes to that (shown by `meter`).
    // `byIndex`: the writer asks for rows by index (fltSave), so rows()
    // is set after success. Send's statuses, a store's failure as the input's.
    int32_t Keep(bool byIndex, progress::Meter *meter, std::string *error);

    // One pass, every row top first; before Keep, the reader's one send.
    int32_t Send(RowPump *pump, std::string *error);
    RowSource *rows() const { return rows_; }

private:
    ImageReader *reader_;
    RowSource *rows_ = nullptr;
    RowStore store_;
};
