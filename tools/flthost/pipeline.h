// Where rows go between a reader and a writer: the pump every row passes
// through, and the one place that keeps rows for a writer that takes them
// more than once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_files.h"
#include "row_store.h"

namespace progress {
class Meter;
}

// The stop request, the change of channels and the progress line, for
// rows of `width` pixels. Its constructor throws std::bad_alloc when the
// row buffer cannot be had; nothing else throws, since it runs inside the
// module.
class RowPump {
public:
    RowPump(RowWriter *to, int32_t width, int32_t inChannels, int32_t outChannels,
            progress::Meter *meter);

    // A row into the writer: FLT_SUCCESS, FLTHOST_ERR_STOPPED, or
    // FLTHOST_ERR_OUTPUT with *error saying why.
    int32_t Push(const uint8_t *row, std::string *error);

    // For a writer that asks for rows by index (fltSave; `to` is null): row
    // `index` of `from` into `into`. FLT_SUCCESS, FLTHOST_ERR_STOPPED, or
    // FLTHOST_ERR_INPUT with *error saying why.
    int32_t Pull(RowSource *from, int32_t index, uint8_t *into, std::string *error);

private:
    RowWriter *to_;
    int32_t width_, in_, out_;
    progress::Meter *meter_;  // or null
    std::vector<uint8_t> converted_;
};

// Every row of `rows`, top first, into `pump`; ImageReader::Send's statuses.
int32_t SendRows(RowSource *rows, const ImageShape &shape, RowPump *pump, std::string *error);

// A reader's rows for a writer that takes them more than once: the
// reader's own where the file holds them in place; else, for whole passes,
// the reader sending again where it can; else a RowStore filled by one
// send, on the progress line as `shown`.
class KeptRows : private RowWriter {
public:
    explicit KeptRows(ImageReader *reader) : reader_(reader) {}

    // `byIndex`: the writer asks for rows by index (fltSave), from rows().
    // Send's statuses; the store's failures are the input's.
    int32_t Keep(bool byIndex, const std::string &shown, std::string *error);
    RowSource *rows() const { return rows_; }

    // One pass, every row top first (without Keep, the reader's one send).
    int32_t Send(RowPump *pump, std::string *error);

private:
    // The store's writer, for the one send that fills it (none when the
    // reader holds the rows it sends).
    bool WriteRow(const uint8_t *row, std::string *error) override {
        return held_ || store_.Put(filled_++, row, error);
    }
    bool Finish(std::string *) override { return true; }

    ImageReader *reader_;
    RowSource *rows_ = nullptr;
    RowStore store_;
    int32_t filled_ = 0;
    bool held_ = false;  // the reader keeps what it sends
};
