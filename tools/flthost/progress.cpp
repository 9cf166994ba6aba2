#include "progress.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace progress {
namespace {

using Clock = std::chrono::steady_clock;

bool gEnabled = false;
std::mutex gLock;
std::string gBatch;
size_t gWidth = 0;  // of the line on the terminal, to blank what a shorter one leaves
const Meter *gOwner = nullptr;
std::atomic<bool> gOpen{false};  // lock-free: the signal handler reads it
static_assert(std::atomic<bool>::is_always_lock_free);

// FLTHOST_PROGRESS_DELAY (milliseconds) stands in for the second of work
// before a line appears; the tests set 0.
Clock::duration Delay() {
    static const Clock::duration delay = [] {
        const char *text = std::getenv("FLTHOST_PROGRESS_DELAY");
        return std::chrono::milliseconds(text && *text ? std::atol(text) : 1000);
    }();
    return delay;
}

// Where the lock is held.
void Put(const std::string &line) {
    std::string text = "\r" + line;
    if (line.size() < gWidth) text += std::string(gWidth - line.size(), ' ') + "\r" + line;
    gWidth = line.size();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    gOpen.store(!line.empty());
}

std::string Duration(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 60)
        std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld s", s);
    return text;
}

}  // namespace

void Enable(bool on) { gEnabled = on; }

void Batch(size_t done, size_t total, size_t failed) {
    if (!gEnabled) return;
    std::lock_guard<std::mutex> hold(gLock);
    gBatch = "converted " + std::to_string(done) + " of " + std::to_string(total) + " files" +
             (failed ? ", " + std::to_string(failed) + " failed" : "");
    if (!gOwner) Put(gBatch);
}

void End() {
    std::lock_guard<std::mutex> hold(gLock);
    if (gWidth) std::fputc('\n', stderr);
    gWidth = 0;
    gOpen.store(false);
}

bool LineOpen() { return gOpen.load(); }

Meter::Meter(std::string name, int64_t rows, int64_t perRow)
    : name_(std::move(name)),
      perRow_(perRow > 0 ? perRow : 1),
      total_(rows * perRow_ > 0 ? rows * perRow_ : 1),
      start_(Clock::now()) {
    if (!gEnabled) next_ = INT64_MAX;
}

Meter::~Meter() {
    if (!shown_) return;
    std::lock_guard<std::mutex> hold(gLock);
    if (gOwner != this) return;
    gOwner = nullptr;
    Put(gBatch);  // alone, blank: the line goes
}

void Meter::Draw() {
    if (!gEnabled) {
        next_ = INT64_MAX;
        return;
    }
    // The clock at most every 1/200 of the work: cheap per step, and
    // often enough for a line that changes a few times a second.
    next_ = done_ + (total_ / 200 > 0 ? total_ / 200 : 1);
    const Clock::time_point now = Clock::now();
    if (now - start_ < Delay()) return;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = static_cast<double>(done_) / (elapsed > 0 ? elapsed : 1e-9);
    const double left = static_cast<double>(total_ - done_) / (rate > 0 ? rate : 1);
    char numbers[200];
    std::snprintf(numbers, sizeof numbers, "%lld%%, row %lld of %lld, %.0f rows/s, %s left",
                  static_cast<long long>(done_ * 100 / total_),
                  static_cast<long long>(done_ / perRow_), static_cast<long long>(total_ / perRow_),
                  rate / static_cast<double>(perRow_), Duration(left).c_str());
    std::lock_guard<std::mutex> hold(gLock);
    gOwner = this;
    shown_ = true;
    Put((gBatch.empty() ? "" : gBatch + "; ") + name_ + ": " + numbers);
}

}  // namespace progress
