// What temporaries share on every system: the table of live ones that the
// stop handler sweeps, their names, the retry when a name is taken, and the
// words of their failures. The system calls are in os/posix.cpp and
// os/win32.cpp.
#include "temporary.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "host_os.h"

namespace temporary {
namespace {

// Slots change only inside a section, and the handler reads them only once
// no section is open and none can start, so it never sees one half written.
std::atomic<bool> gUsed[os::kSlots];
const char *gNames[os::kSlots];
const char *gReports[os::kSlots];

class Section {
public:
    Section() { os::BeginSection(); }
    ~Section() { os::EndSection(); }
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;
};

// 12 hex digits for a name: a leftover of a killed run whose PID this one
// has (containers, Wine) must neither block it nor be taken for its own.
std::string RandomPart() {
    uint64_t bits = 0;
    if (!os::RandomBits(&bits)) {
        // Never seen; the clock and a count still differ from call to call.
        static std::atomic<uint64_t> counter{0};
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        bits = static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15ull ^ (counter.fetch_add(1) << 40);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%012llx",
                  static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFull));
    return text;
}

void Append(char *line, size_t size, size_t *at, const char *text) {
    while (*text && *at + 1 < size) line[(*at)++] = *text++;
    line[*at] = '\0';
}

}  // namespace

bool os::Live(int slot, const char **name, const char **report) {
    if (!gUsed[slot].load()) return false;
    *name = gNames[slot];
    *report = gReports[slot];
    return true;
}

size_t os::CutShortLine(char *line, size_t size, bool newLine, const char *report,
                        const char *why) {
    size_t at = 0;
    line[0] = '\0';
    // Off the end of a progress line, onto one of its own.
    if (newLine) Append(line, size, &at, "\n");
    Append(line, size, &at, "flthost: ");
    Append(line, size, &at, report);
    Append(line, size, &at, ": cut short by ");
    Append(line, size, &at, why);
    Append(line, size, &at, "; nothing was written\n");
    return at;
}

File::~File() {
    if (slot_ >= 0) Remove();
}

bool File::Create(const std::string &dir, const std::string &report, std::string *error) {
    const bool separated = dir.empty() || dir.back() == '/' || dir.back() == hostos::kSeparator;
    const std::string prefix = (separated ? dir : dir + hostos::kSeparator) + ".flthost-" +
                               std::to_string(hostos::ProcessId()) + "-";
    report_ = report;
    Section section;
    int slot = 0;
    for (bool expected = false; slot < os::kSlots; ++slot, expected = false)
        if (gUsed[slot].compare_exchange_strong(expected, true)) break;
    if (slot == os::kSlots) {
        *error = "cannot create a temporary file: too many at once";
        return false;
    }
    slot_ = slot;
    named_ = true;
    name_ = prefix + RandomPart();
    std::string why;
    Made made = CreateNameless(dir) ? Made::kMade : Made::kTaken;
    // A name that is taken is never ours; another random part.
    for (int attempt = 0; made == Made::kTaken && attempt < 16; ++attempt) {
        if (attempt > 0) name_ = prefix + RandomPart();
        made = CreateNamed(&why);
    }
    if (made != Made::kMade) {
        *error = "cannot create: " + why;
        Release();
        return false;
    }
    // Where there is no name yet there is nothing for the handler to remove.
    gNames[slot] = named_ ? name_.c_str() : "";
    gReports[slot] = report_.c_str();
    return true;
}

FILE *File::OpenStream(std::string *error) {
    std::string why;
    FILE *stream = OpenOwnStream(&why);
    if (!stream) *error = "cannot create: " + why;
    return stream;
}

bool File::Keep(const std::string &target, bool durable, std::string *error) {
    std::string why;
    if (durable && !Flush(&why)) {
        *error = "cannot write the file to the disk: " + why;
        return false;
    }
    Section section;
    if (!PutInPlace(target, error)) return false;
    Release();
    return true;
}

void File::Remove() {
    Section section;
    Delete();
    Release();
}

void File::Release() {
    gUsed[slot_].store(false);
    slot_ = -1;
}

}  // namespace temporary
