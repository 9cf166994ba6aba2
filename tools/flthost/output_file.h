// An output file that appears under its name only when it is complete:
// everything is written to a temporary name beside it and renamed at the
// end, so a failure never leaves a partial file behind.
#pragma once

#include <cstdio>
#include <string>

#include "stream_buffer.h"

class OutputFile {
public:
    // `target` "-" means standard output; it, and targets that are not
    // regular files, are written directly.
    explicit OutputFile(std::string target);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // The name to write to: the temporary one (or "-").
    const std::string &path() const { return temp_; }

    // Opens path() for writing, for writers that take a stream. The stream
    // is fully buffered in large blocks: rows go out in few system calls.
    FILE *OpenStream(std::string *error);

    // Closes the stream (if any) and renames the file into place.
    bool Commit(std::string *error);

private:
    std::string target_;
    std::string temp_;
    FILE *stream_ = nullptr;
    StreamBuffer buffer_;  // the stream's, released after it closes
    bool direct_ = false;
    bool committed_ = false;
};
