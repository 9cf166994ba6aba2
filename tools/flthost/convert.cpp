#include "convert.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <filesystem>

#include "commands.h"
#include "host_os.h"
#include "input_file.h"
#include "progress.h"
#include "temporary.h"

namespace {

struct Task {
    std::string in;
    std::string out;
    FileKind outKind;
    InputFile *spooled;  // a stream read already, or null
};

// Cuts at the last slash of either sort, then at the last dot: "a/b.tar.gz" gives "b.tar". A dot
// in first place is kept, so ".rgb" stays whole instead of leaving an empty name.
std::string BaseName(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

FileKind DefaultKindFor(const std::string &in) {
    return IsSgiFile(in) ? FileKind::kPng : FileKind::kSgi;
}

Outcome RunTask(const Task &task, const ConvertOptions &options) {
    if (task.outKind == FileKind::kSgi) {
        SaveOptions save;
        save.rle = options.rle;
        save.bitsPerPixel = options.bitsPerPixel;
        return SaveFile(task.in, task.out, save, task.spooled);
    }
    // SGI or not, the reader is chosen by the input's content.
    return TranscodeFile(task.in, task.out, task.spooled);
}

// One file's failure, whatever it is, ends only that file's conversion.
Outcome RunGuarded(const Task &task, const ConvertOptions &options) {
    // An exception leaving a thread's function would end the whole process. bad_alloc derives from
    // std::exception, so it has to be caught first to get its own wording.
    try {
        return RunTask(task, options);
    } catch (const std::bad_alloc &) {
        return Outcome{false, task.in, "out of memory"};
    } catch (const std::exception &error) {
        return Outcome{false, task.in, error.what()};
    }
}

// The files a folder holds that flthost reads, by their names' endings,
// each with its folder below `root` (for the output's mirrored tree); with
// `recursive` those of every folder inside too. In name order, so that a
// run's order and messages do not depend on the file system.
bool ListFolder(const std::string &root, bool recursive, std::vector<std::pair<std::string, std::string>> *found,
                std::string *error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::pair<std::string, std::string>> files;
    auto add = [&](const fs::directory_entry &entry) {
        // Kept apart from `ec`: an entry whose type cannot be read is skipped, and does not fail
        // the whole listing.
        std::error_code ignored;
        if (!entry.is_regular_file(ignored)) return;
        const std::string path = hostos::NarrowPath(entry.path());
        std::string ending = hostos::NarrowPath(entry.path().extension());
        // tolower is undefined for negative values, which a plain char can hold for bytes outside
        // ASCII.
        for (char &c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // FileKind has no value for .pbm or .pnm, though both can be read, so they are let in by
        // their endings.
        if (KindFromName(path) == FileKind::kUnknown && ending != ".pbm" && ending != ".pnm") return;
        // With root "pics", "pics/a/b.sgi" is stored with "a"; a file directly in the root yields
        // ".", stored as an empty string.
        fs::path below = entry.path().parent_path().lexically_relative(hostos::NativePath(root));
        files.emplace_back(path, below == "." ? "" : hostos::NarrowPath(below));
    };
    const fs::path native = hostos::NativePath(root);
    if (recursive) {
        // increment(ec) is used because ++ would throw on an error. The first error ends the loop,
        // and the check below then refuses the listing as a whole.
        for (fs::recursive_directory_iterator it(native, ec), end; !ec && it != end; it.increment(ec))
            add(*it);
    } else {
        for (fs::directory_iterator it(native, ec), end; !ec && it != end; it.increment(ec)) add(*it);
    }
    if (ec) {
        *error = root + ": cannot read the folder: " + ec.message();
        return false;
    }
    // Only this folder's files are sorted, so folders and files keep the order in which they were
    // given. `found` is untouched when the listing fails.
    std::sort(files.begin(), files.end());
    found->insert(found->end(), files.begin(), files.end());
    return true;
}

// A size that cannot be read counts as 0, so the summary can still be added up.
uintmax_t SizeOf(const std::string &path) {
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(hostos::NativePath(path), ec);
    return ec ? 0 : size;
}

}  // namespace

int RunConvert(const ConvertOptions &options) {
    const auto started = std::chrono::steady_clock::now();
    std::error_code ec;
    const std::filesystem::path outputDir = hostos::NativePath(options.outputDir);
    std::filesystem::create_directories(outputDir, ec);
    if (ec || !std::filesystem::is_directory(outputDir)) {
        std::fprintf(stderr, "flthost: %s: cannot create the output directory%s%s\n",
                     options.outputDir.c_str(), ec ? ": " : "", ec ? ec.message().c_str() : "");
        return 1;
    }

    // Each input with the folder its output goes in, below the output
    // folder: a folder given mirrors its tree there.
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const std::string &in : options.files) {
        if (!std::filesystem::is_directory(hostos::NativePath(in), ec)) {
            inputs.emplace_back(in, "");
            continue;
        }
        std::string error;
        if (!ListFolder(in, options.recursive, &inputs, &error)) {
            std::fprintf(stderr, "flthost: %s\n", error.c_str());
            return 1;
        }
    }

    // Names are settled before any thread starts, so two inputs can never
    // write the same output.
    std::vector<Task> tasks;
    std::vector<Outcome> outcomes(inputs.size());
    // A FIFO's or device's kind is in its bytes, as a regular file's is, and
    // reading them uses them up: without --to such an input is spooled
    // first, and the task reads the spool.
    std::vector<std::unique_ptr<InputFile>> spools(inputs.size());
    std::map<std::string, std::string> taken;
    std::string dir = options.outputDir;
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string &in = inputs[i].first;
        std::string folder = dir + (inputs[i].second.empty() ? "" : inputs[i].second + "/");
        if (!inputs[i].second.empty())
            std::filesystem::create_directories(hostos::NativePath(folder), ec);
        std::error_code ignored;
        if (options.to == FileKind::kUnknown &&
            std::filesystem::exists(hostos::NativePath(in), ignored) &&
            !std::filesystem::is_regular_file(hostos::NativePath(in), ignored)) {
            // Beside its output, as every command spools a pipe.
            spools[i] = std::make_unique<InputFile>();
            std::string error;
            if (!spools[i]->Open(in, folder, &error)) outcomes[i] = Outcome{false, in, error};
        }
        FileKind kind = options.to != FileKind::kUnknown ? options.to
                                                         : DefaultKindFor(spools[i] ? spools[i]->path() : in);
        std::string out = folder + BaseName(in) + "." + KindName(kind);
        auto [it, fresh] = taken.emplace(out, in);
        if (!fresh) outcomes[i] = Outcome{false, in, "would overwrite " + out + ", made from " + it->second};
        tasks.push_back({in, out, kind, spools[i].get()});
    }

    // An output that is another task's input would destroy it before (or
    // while) that task reads it; only a task's own input may be replaced,
    // as an in-place save does. Refused whole, before anything is written.
    std::map<std::pair<uint64_t, uint64_t>, size_t> inputIds;
    for (size_t i = 0; i < tasks.size(); ++i) {
        hostos::FileStamp stamp;
        if (hostos::StampFile(tasks[i].in, &stamp))
            inputIds.emplace(std::make_pair(stamp.device, stamp.file), i);
    }
    size_t clashes = 0;
    for (size_t i = 0; i < tasks.size(); ++i) {
        hostos::FileStamp stamp;
        if (!hostos::StampFile(tasks[i].out, &stamp)) continue;
        auto found = inputIds.find(std::make_pair(stamp.device, stamp.file));
        if (found == inputIds.end() || hostos::SameFile(tasks[i].in, tasks[i].out)) continue;
        std::fprintf(stderr, "flthost: %s: would write over %s, an input of this batch, "
                     "before it is read (made from %s)\n", tasks[i].out.c_str(),
                     tasks[found->second].in.c_str(), tasks[i].in.c_str());
        ++clashes;
    }
    if (clashes) {
        std::fprintf(stderr, "flthost: nothing was written; give another output folder\n");
        return 1;
    }

    progress::Batch(0, tasks.size(), 0);
    std::atomic<size_t> done{0};
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    std::mutex lock;  // for -v's lines
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
            // After Ctrl-C (Windows) the files not yet started are left alone.
            if (temporary::StopRequested()) break;
            if (outcomes[i].ok) outcomes[i] = RunGuarded(tasks[i], options);
            if (!outcomes[i].ok) failed.fetch_add(1);
            if (outcomes[i].ok && options.verbose) {
                std::lock_guard<std::mutex> hold(lock);
                std::fprintf(stderr, "flthost: %s\n", outcomes[i].message.c_str());
            }
            progress::Batch(done.fetch_add(1) + 1, tasks.size(), failed.load());
        }
    };
    size_t threads = std::min<size_t>(static_cast<size_t>(options.jobs), tasks.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();  // the main thread works too
    for (std::thread &thread : pool) thread.join();
    progress::End();

    if (!options.quiet) {
        uintmax_t read = 0, written = 0;
        size_t converted = 0;
        for (size_t i = 0; i < tasks.size(); ++i) {
            if (!outcomes[i].ok) continue;
            ++converted;
            read += outcomes[i].bytesRead;
            written += SizeOf(tasks[i].out);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "flthost: %zu of %zu files done, %ju bytes read, %ju written, %.2f s\n",
                     converted, tasks.size(), read, written, seconds);
    }
    if (failed.load() == 0) return 0;
    std::fprintf(stderr, "flthost: %zu of %zu files failed:\n", failed.load(), tasks.size());
    for (const Outcome &outcome : outcomes)
        if (!outcome.ok)
            std::fprintf(stderr, "  %s: %s\n", outcome.file.c_str(), outcome.message.c_str());
    return 1;
}
