// What each status means, in words a user can act on. The module reports
// numbers only; turning them into messages is the host's job.
#pragma once

#include <cstdint>
#include <string>

// flthost's own callback results. The module hands any value a callback
// returns back unchanged, so these come out of fltLoad and fltSave too.
constexpr int32_t FLTHOST_ERR_OUTPUT = -1001;     // writing the output failed
constexpr int32_t FLTHOST_ERR_INPUT = -1002;      // reading the input image failed
constexpr int32_t FLTHOST_ERR_ROW_ORDER = -1003;  // a row the host did not expect
constexpr int32_t FLTHOST_ERR_STOPPED = -1004;    // Ctrl-C or a console close (Windows)

// "FLT_ERR_FILE_READ", or null for a code nobody defined.
const char *StatusName(int32_t code);

// A short sentence for `code` as returned by `operation` ("fltInfo",
// "fltLoad" or "fltSave"): 0 means a short header only from fltInfo.
std::string StatusMeaning(int32_t code, const char *operation);

// "meaning (NAME)" or "meaning (status N)", for one-line messages.
std::string DescribeStatus(int32_t code, const char *operation);
