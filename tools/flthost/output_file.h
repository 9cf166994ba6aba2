// An output file that appears under its name only when it is complete:
// everything is written to a temporary beside it and put in place at the
// end, so a failure or a signal never leaves a partial file behind.
#pragma once

#include <cstdio>
#include <string>

#include "stream_buffer.h"
#include "temporary.h"

class OutputFile {
public:
    // `target` "-" means standard output; it, and existing targets that are
    // not regular files (a device, a FIFO), are written directly. A
    // symbolic link is followed: the file it names is replaced, the link
    // stays; in a shared sticky folder only as hostos::ResolveOutput allows
    // (Prepare then fails).
    explicit OutputFile(std::string target);
    ~OutputFile();  // the temporary goes unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the temporary; OpenStream does it too.
    bool Prepare(std::string *error);

    // Whether the target is written as it is, with no temporary: "-", a
    // device or a FIFO.
    bool direct() const { return direct_; }

    // The name to write to: the temporary's (or the target itself).
    const std::string &path() const { return direct_ ? target_ : temp_.path(); }

    // Opens path() for writing, for writers that take a stream. The stream
    // is fully buffered in large blocks: rows go out in few system calls.
    FILE *OpenStream(std::string *error);

    // The output replaces the input (an in-place save): Commit then puts
    // the file on the disk before it takes the input's name.
    void ReplacesInput() { durable_ = true; }

    // Closes the stream (if any) and puts the file in place.
    bool Commit(std::string *error);

private:
    std::string target_;  // where the file goes, links followed
    std::string report_;  // the name as the user gave it
    std::string refused_; // why the name may not be written, or ""
    temporary::File temp_;
    FILE *stream_ = nullptr;
    StreamBuffer buffer_;  // the stream's, released after it closes
    bool direct_ = false;
    bool prepared_ = false;
    bool durable_ = false;
};
