// Mapped views of an input on Windows (see mapped_file.h). A 32-bit process
// has 2 GiB of address space, much of it taken, so a view spans at most
// kViewBytes and slides along the file as rows are asked for; a whole large
// file is never mapped.
#include "mapped_file.h"

#include <windows.h>

#include <algorithm>

namespace hostos {
namespace {

constexpr size_t kViewBytes = 64u << 20;

// A row longer than this is read through stdio: a view for it might find no
// room in the address space.
constexpr size_t kMostBytesAsked = 256u << 20;

// A page of a view that the file no longer holds (a Linux program under
// Wine or a writer on a network share cut it; sharing stops neither), or
// one the device fails to bring in, faults in the copy where a read would
// only have failed. So every copy out of a view is the one `rep movsb`
// below, and a vectored handler, for a fault reading the bytes that
// instruction has still to copy and nothing else, resumes after it: the
// copy comes back short and the row fails. flthost is the only program in
// its process, so the handler's place first in line costs nobody else.
#if defined(__i386__)
extern "C" size_t ViewCopy(void *to, const void *from, size_t n) asm("flthost_view_copy");
extern "C" const char kViewCopyAt[] asm("flthost_view_copy_at");
extern "C" const char kViewCopyEnd[] asm("flthost_view_copy_end");
// cdecl; returns the bytes not copied.
asm(".text\n"
    ".p2align 4\n"
    "flthost_view_copy:\n"
    "    pushl %edi\n"
    "    pushl %esi\n"
    "    movl 12(%esp), %edi\n"
    "    movl 16(%esp), %esi\n"
    "    movl 20(%esp), %ecx\n"
    "flthost_view_copy_at:\n"
    "    rep movsb\n"
    "flthost_view_copy_end:\n"
    "    movl %ecx, %eax\n"
    "    popl %esi\n"
    "    popl %edi\n"
    "    ret\n");

// Runs on whichever thread faults, in whatever state: no lock, no heap.
LONG CALLBACK ViewCopyFault(EXCEPTION_POINTERS *e) {
    const EXCEPTION_RECORD *r = e->ExceptionRecord;
    CONTEXT *c = e->ContextRecord;
    if (r->ExceptionCode != EXCEPTION_IN_PAGE_ERROR && r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    if (c->Eip != reinterpret_cast<uintptr_t>(kViewCopyAt)) return EXCEPTION_CONTINUE_SEARCH;
    // A read of the view's bytes still to copy; a fault writing the
    // destination is a fault of ours and must not be hidden.
    if (r->NumberParameters < 2 || r->ExceptionInformation[0] != 0 ||
        r->ExceptionInformation[1] - c->Esi >= c->Ecx)
        return EXCEPTION_CONTINUE_SEARCH;
    c->Eip = reinterpret_cast<uintptr_t>(kViewCopyEnd);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Whether the handler is in place, adding it with the first view.
bool ViewsGuarded() {
    static void *volatile guard = nullptr;
    if (guard != nullptr) return true;
    void *const added = AddVectoredExceptionHandler(1, ViewCopyFault);
    if (added == nullptr) return false;
    if (InterlockedCompareExchangePointer(&guard, added, nullptr) != nullptr)
        RemoveVectoredExceptionHandler(added);  // another thread's came first
    return true;
}
#else
// No guarded copy for this processor: no views, the rows go through stdio.
size_t ViewCopy(void *, const void *, size_t n) { return n; }
bool ViewsGuarded() { return false; }
#endif

}  // namespace

bool MappedFile::Open(const std::string &path) {
    Close();
    viewLimit_ = ViewBytesAsked(kViewBytes);
    if (viewLimit_ == 0 || !ViewsGuarded()) return false;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    // A zero-length file has no mapping; a device or a pipe has no size.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        CloseHandle(file);
        return false;
    }
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
        CloseHandle(file);
        return false;
    }
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    granularity_ = std::max<uint64_t>(system.dwAllocationGranularity, 4096);
    file_ = file;
    mapping_ = mapping;
    size_ = static_cast<uint64_t>(size.QuadPart);
    return true;
}

void MappedFile::Close() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_) CloseHandle(file_);
    view_ = nullptr;
    mapping_ = file_ = nullptr;
    viewStart_ = size_ = reach_ = 0;
    viewSize_ = 0;
}

const uint8_t *MappedFile::Bytes(uint64_t offset, size_t count) {
    if (!mapping_ || offset > size_ || count > size_ - offset || count > kMostBytesAsked)
        return nullptr;
    if (view_ && offset >= viewStart_ && offset + count <= viewStart_ + viewSize_)
        return view_ + (offset - viewStart_);
    if (view_) UnmapViewOfFile(view_);
    view_ = nullptr;
    // From the granule that holds `offset`, the limit or the rest of the
    // file, and always the whole of what is asked.
    const uint64_t start = offset - offset % granularity_;
    const uint64_t wanted = std::max<uint64_t>(viewLimit_, offset + count - start);
    const uint64_t length = std::min(wanted, size_ - start);
    void *view = MapViewOfFile(mapping_, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start), static_cast<SIZE_T>(length));
    if (!view) return nullptr;
    view_ = static_cast<const uint8_t *>(view);
    viewStart_ = start;
    viewSize_ = static_cast<size_t>(length);
    return view_ + (offset - viewStart_);
}

MappedFile::Copied MappedFile::Copy(uint64_t offset, size_t count, uint8_t *to) {
    const uint8_t *from = Bytes(offset, count);
    if (!from) return Copied::kNoView;
    if (ViewCopy(to, from, count) != 0) return Copied::kCut;
    if (offset + count > reach_) reach_ = offset + count;
    return Copied::kAll;
}

bool MappedFile::StillHoldsCopies() const {
    LARGE_INTEGER size{};
    return file_ && GetFileSizeEx(file_, &size) && static_cast<uint64_t>(size.QuadPart) >= reach_;
}

}  // namespace hostos
