/*
 * Backs the five file operations with byte vectors, so a codec call runs through here instead of
 * the disk. The constructor puts the static operations into the thread's context with the object's
 * address as the user word, and each operation turns that word back into the object. An operation
 * logs itself, asks Trip whether the armed fault hits, looks its handle up through Live, then
 * works on the file's vector at the handle's position. Handles to one file share its bytes but not
 * their positions.
 */
#include "support/memory_io.h"

#include <algorithm>
#include <cstring>

namespace flttest {
namespace {

MemoryIo &Self(FltWord user) { return *reinterpret_cast<MemoryIo *>(user); }

int Index(IoOp op) { return static_cast<int>(op); }

}  // namespace

IoTableSwap::IoTableSwap(const FltIoTable &table) {
    FltThreadContext *context = FltCurrentContext();
    saved_ = context->io;
    context->io = table;
}

// Writes to the context of the thread that runs it, so a swap must end on the thread that began
// it, and nested swaps in reverse order.
IoTableSwap::~IoTableSwap() { FltCurrentContext()->io = saved_; }

// The swap is the first member, so it is destroyed last: the old table returns only after the
// files and handles are gone.
MemoryIo::MemoryIo() : swap_(FltIoTable{Open, Read, Write, Seek, Close, reinterpret_cast<FltWord>(this)}) {}

MemoryIo::~MemoryIo() = default;

void MemoryIo::SetFile(const std::string &name, std::vector<uint8_t> bytes) {
    // Assigning to an existing name keeps the map node, so handles already open on it see the new
    // bytes at their old position.
    files_[name] = std::move(bytes);
}

bool MemoryIo::HasFile(const std::string &name) const { return files_.count(name) != 0; }

const std::vector<uint8_t> &MemoryIo::File(const std::string &name) const {
    static const std::vector<uint8_t> kNone;
    const auto it = files_.find(name);
    return it == files_.end() ? kNone : it->second;
}

int32_t MemoryIo::OpenForHost(const std::string &name) {
    if (!HasFile(name)) return -1;
    Handle h;
    h.name = name;
    h.bytes = &files_[name];
    h.host = true;
    handles_.push_back(h);
    // Entries are never removed, so a closed handle's number is not given out again.
    return static_cast<int32_t>(handles_.size() - 1);
}

void MemoryIo::Arm(const IoFault &fault) {
    fault_ = fault;
    // Only the counts since arming restart; the totals behind Calls() run on.
    std::fill(std::begin(sinceArm_), std::end(sinceArm_), 0);
}

void MemoryIo::Disarm() { fault_.nth = 0; }

long MemoryIo::Calls(IoOp op) const { return calls_[Index(op)]; }

long MemoryIo::OpenHandles() const {
    return static_cast<long>(std::count_if(handles_.begin(), handles_.end(),
                                           [](const Handle &h) { return h.open && !h.host; }));
}

long MemoryIo::DoubleCloses() const { return doubleCloses_; }

bool MemoryIo::Trip(IoOp op) {
    ++calls_[Index(op)];
    const long n = ++sinceArm_[Index(op)];
    // Equality makes a fault fire once: with nth 2 the first call passes, the second trips and the
    // third passes again.
    return fault_.nth > 0 && fault_.op == op && n == fault_.nth;
}

void MemoryIo::Note(std::string line) {
    if (logging_) log_.push_back(std::move(line));
}

MemoryIo::Handle *MemoryIo::Live(int32_t h) {
    if (h < 0 || static_cast<size_t>(h) >= handles_.size()) return nullptr;
    Handle &handle = handles_[static_cast<size_t>(h)];
    return handle.open ? &handle : nullptr;
}

int32_t MemoryIo::Open(const char *name, int32_t mode, int32_t share, FltWord user) {
    MemoryIo &io = Self(user);
    const std::string file = name != nullptr ? name : "";
    if (io.logging_) io.Note("open " + file + " " + std::to_string(mode) + " " + std::to_string(share));
    // The fault comes before any change to the files, so a failed open neither creates nor empties
    // one. shortResult makes no difference here.
    if (io.Trip(IoOp::kOpen) || name == nullptr) return -1;
    if (mode & FLT_IO_CREATE) {
        io.files_[file].clear();  // created, or replaced by an empty file
    } else if (!io.HasFile(file)) {
        return -1;
    } else if (mode & FLT_IO_TRUNC) {
        io.files_[file].clear();
    }
    Handle h;
    h.name = file;
    h.bytes = &io.files_[file];
    io.handles_.push_back(h);
    return static_cast<int32_t>(io.handles_.size() - 1);
}

int32_t MemoryIo::Read(int32_t h, void *buf, uint32_t count, FltWord user) {
    MemoryIo &io = Self(user);
    if (io.logging_) io.Note("read " + std::to_string(h) + " " + std::to_string(count));
    // Counted before the handle is checked, so a call on a bad handle also uses up a count.
    const bool tripped = io.Trip(IoOp::kRead);
    Handle *handle = io.Live(h);
    if (handle == nullptr) return -1;
    if (tripped && !io.fault_.shortResult) return -1;
    const uint32_t want = tripped ? count / 2 : count;
    const std::vector<uint8_t> &bytes = *handle->bytes;
    const int64_t size = static_cast<int64_t>(bytes.size());
    const int64_t avail = handle->pos < size ? size - handle->pos : 0;
    // A short fault on 512 bytes asks for 256; with only 100 left it returns 100, as an unfaulted
    // read would. At or past the end the result is 0.
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(want, avail));
    if (n > 0) std::memcpy(buf, bytes.data() + handle->pos, n);
    handle->pos += n;
    return static_cast<int32_t>(n);
}

int32_t MemoryIo::Write(int32_t h, const void *buf, uint32_t count, FltWord user) {
    MemoryIo &io = Self(user);
    if (io.logging_) io.Note("write " + std::to_string(h) + " " + std::to_string(count));
    const bool tripped = io.Trip(IoOp::kWrite);
    Handle *handle = io.Live(h);
    if (handle == nullptr) return -1;
    if (tripped && !io.fault_.shortResult) return -1;
    std::vector<uint8_t> &bytes = *handle->bytes;
    if (count == 0) {
        // Ends the file here, growing it with zeros like SetEndOfFile; a
        // short fault skips the cut and still reports 0.
        if (!tripped) bytes.resize(static_cast<size_t>(handle->pos));
        return 0;
    }
    const uint32_t n = tripped ? count / 2 : count;
    const size_t end = static_cast<size_t>(handle->pos) + n;
    // A write past the end fills the gap with zeros: 4 bytes at position 20 of a 10-byte file make
    // it 24 long, with bytes 10 to 19 zero.
    if (bytes.size() < end) bytes.resize(end);
    if (n > 0) std::memcpy(bytes.data() + handle->pos, buf, n);
    handle->pos += n;
    return static_cast<int32_t>(n);
}

int32_t MemoryIo::Seek(int32_t h, int32_t off, int32_t origin, FltWord user) {
    MemoryIo &io = Self(user);
    if (io.logging_)
        io.Note("seek " + std::to_string(h) + " " + std::to_string(off) + " " + std::to_string(origin));
    const bool tripped = io.Trip(IoOp::kSeek);
    Handle *handle = io.Live(h);
    if (handle == nullptr) return -1;
    if (tripped && !io.fault_.shortResult) return -1;
    // As the default operation: 0 from the start, 1 from here, anything else from the end.
    int64_t base = static_cast<int64_t>(handle->bytes->size());
    if (origin == FLT_SEEK_BEGIN) {
        base = 0;
    } else if (origin == FLT_SEEK_CURRENT) {
        base = handle->pos;
    }
    int64_t pos = base + off;
    // The 64-bit sum cannot wrap, and a refused seek leaves the position alone. Positions past the
    // end are accepted; the file grows only on a later write.
    if (pos < 0 || pos > INT32_MAX) return -1;
    if (tripped) ++pos;  // lands one byte off
    handle->pos = pos;
    return static_cast<int32_t>(pos);
}

int32_t MemoryIo::Close(int32_t h, FltWord user) {
    MemoryIo &io = Self(user);
    if (io.logging_) io.Note("close " + std::to_string(h));
    const bool tripped = io.Trip(IoOp::kClose);
    Handle *handle = io.Live(h);
    // A host handle is counted here too but stays open, so the host can go on using it.
    if (handle == nullptr || handle->host) {
        ++io.doubleCloses_;
        return -1;
    }
    // A failed close still releases the handle, as CloseHandle does.
    handle->open = false;
    return tripped ? -1 : 0;
}

}  // namespace flttest
