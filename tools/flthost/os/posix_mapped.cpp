// Mapped views of an input on POSIX systems (see mapped_file.h): the whole
// file in one view, each copy from it under a guard against the SIGBUS that
// a page lost to another program's truncation raises.
#include "mapped_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace hostos {
namespace {

// The copy this thread is making from a view, and where a fault inside it
// goes back to.
struct Guard {
    const uint8_t *from;
    size_t count;
    sigjmp_buf back;
};
thread_local Guard *volatile tGuard = nullptr;
struct sigaction gPrevious;

// SA_NODEFER: SIGBUS is never blocked, so jumping out leaves the signal
// mask as it was without saving it on every copy.
void OnBusError(int, siginfo_t *info, void *) {
    Guard *guard = tGuard;
    const auto *at = static_cast<const uint8_t *>(info->si_addr);
    if (guard && at >= guard->from && at < guard->from + guard->count) siglongjmp(guard->back, 1);
    // Not a copy of ours: the fault happens again under the previous action.
    sigaction(SIGBUS, &gPrevious, nullptr);
}

void InstallGuard() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &gPrevious);
    });
}

}  // namespace

bool MappedFile::Open(const std::string &path) {
    Close();
    if (ViewBytesAsked(1) == 0) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    void *view = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    descriptor_ = fd;
    InstallGuard();
    mapping_ = view;
    view_ = static_cast<const uint8_t *>(view);
    size_ = static_cast<uint64_t>(st.st_size);
    viewSize_ = static_cast<size_t>(st.st_size);
    return true;
}

void MappedFile::Close() {
    if (mapping_) ::munmap(mapping_, viewSize_);
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    reach_ = 0;
    view_ = nullptr;
    mapping_ = file_ = nullptr;
    viewStart_ = size_ = granularity_ = 0;
    viewSize_ = viewLimit_ = 0;
}

const uint8_t *MappedFile::Bytes(uint64_t offset, size_t count) {
    if (!mapping_ || offset > size_ || count > size_ - offset) return nullptr;
    return view_ + offset;
}

MappedFile::Copied MappedFile::Copy(uint64_t offset, size_t count, uint8_t *to) {
    const uint8_t *from = Bytes(offset, count);
    if (!from) return Copied::kNoView;
    Guard guard{from, count, {}};
    if (sigsetjmp(guard.back, 0) != 0) {
        tGuard = nullptr;
        return Copied::kCut;
    }
    // The fences keep the compiler from moving the copy out of the guard.
    tGuard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tGuard = nullptr;
    if (offset + count > reach_) reach_ = offset + count;
    return Copied::kAll;
}

bool MappedFile::StillHoldsCopies() const {
    struct stat st {};
    return descriptor_ >= 0 && ::fstat(descriptor_, &st) == 0 &&
           static_cast<uint64_t>(st.st_size) >= reach_;
}

}  // namespace hostos
