// Progress within a file on standard error: rows done, rate and time
// left, one line rewritten in place, for work longer than about a second,
// and only when standard error is a terminal and -q was not given.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace progress {

// Once, before any meter starts: whether lines may be drawn at all.
void Enable(bool on);

// In a batch: files done of the total, which every line then begins with;
// drawn at once.
void Batch(size_t done, size_t total, size_t failed);

// At the end of the run: a batch's last line stays, on a line of its own.
void End();

// Whether a line is on the terminal with the cursor after it, so that a
// message must start on a line of its own. Safe in a signal handler.
bool LineOpen();

// The line for one file's work of `rows` rows, `perRow` steps each (the
// saver asks for every row once per channel). Safe to use
// from several threads at once, one meter each; the latest to draw wins
// the line.
class Meter {
public:
    Meter(std::string name, int64_t rows, int64_t perRow = 1);
    ~Meter();  // takes its line away
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;

    void Step() {
        if (++done_ >= next_ || done_ == total_) Draw();
    }

private:
    void Draw();

    std::string name_;
    int64_t perRow_;
    int64_t total_;
    int64_t done_ = 0;
    int64_t next_ = 0;  // the step at which to look at the clock again
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
};

}  // namespace progress
