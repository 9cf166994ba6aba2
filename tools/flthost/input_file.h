// An input as the module and the readers need it: a regular file they can
// open by name and read more than once. Standard input ("-"), FIFOs and
// devices are first copied to a temporary file (deleted on exit and on
// signals), since the saver asks for every row once per channel and the
// loader seeks.
#pragma once

#include <cstdint>
#include <string>

#include "temporary.h"

class InputFile {
public:
    // How much of a stream is spooled: the image its header describes, at
    // most the largest file of that size (more fails), or the header alone
    // (512 bytes, what the SGI probe reads).
    enum class Spool { kImage, kHeader };

    // Checks `name` and spools it when it is not a regular file, into
    // `spoolDir` ("" for the system's temporary directory).
    bool Open(const std::string &name, const std::string &spoolDir, std::string *error,
              Spool spool = Spool::kImage);

    // The name to read from: the input's own or the spool's.
    const std::string &path() const { return piped_ ? spool_.path() : name_; }

    // Its bytes when it was opened (0 for a file that is not there).
    uint64_t size() const { return size_; }

    // What messages call the input: its name, or "standard input".
    static std::string Describe(const std::string &name);

    // `error` with the pipe named as its cause when the input was spooled.
    std::string Explain(const std::string &error) const;

private:
    std::string name_;
    temporary::File spool_;
    bool piped_ = false;
    bool empty_ = false;
    uint64_t size_ = 0;
};

// The directory a file name lies in, with its separator ("" for none).
std::string DirectoryOf(const std::string &path);
