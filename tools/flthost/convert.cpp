#include "convert.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <filesystem>

#include "commands.h"
#include "host_os.h"
#include "temporary.h"

namespace {

struct Task {
    std::string in;
    std::string out;
    FileKind outKind;
};

std::string BaseName(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

FileKind DefaultKindFor(const std::string &in) {
    if (!IsSgiFile(in)) return FileKind::kSgi;
    return PngSupported() ? FileKind::kPng : FileKind::kPam;
}

Outcome RunTask(const Task &task, const ConvertOptions &options) {
    if (task.outKind == FileKind::kSgi) {
        SaveOptions save;
        save.rle = options.rle;
        save.bitsPerPixel = options.bitsPerPixel;
        return SaveFile(task.in, task.out, save);
    }
    // SGI rows stream straight from the module; other kinds go through a reader.
    if (IsSgiFile(task.in)) return LoadFile(task.in, task.out);
    return TranscodeFile(task.in, task.out);
}

// One file's failure, whatever it is, ends only that file's conversion.
Outcome RunGuarded(const Task &task, const ConvertOptions &options) {
    try {
        return RunTask(task, options);
    } catch (const std::bad_alloc &) {
        return Outcome{false, task.in, "out of memory"};
    } catch (const std::exception &error) {
        return Outcome{false, task.in, error.what()};
    }
}

// One line, rewritten in place; only when a person is watching.
class Progress {
public:
    Progress(size_t total) : total_(total), shown_(hostos::IsTerminal(stderr)) {}

    void Done(size_t failed) {
        std::lock_guard<std::mutex> hold(lock_);
        ++done_;
        if (shown_) {
            std::fprintf(stderr, "\rconverted %zu of %zu files", done_, total_);
            if (failed) std::fprintf(stderr, ", %zu failed", failed);
            std::fflush(stderr);
        }
    }

    void End() {
        if (shown_ && done_) std::fputc('\n', stderr);
    }

private:
    std::mutex lock_;
    size_t total_;
    size_t done_ = 0;
    bool shown_;
};

}  // namespace

int RunConvert(const ConvertOptions &options) {
    std::error_code ec;
    const std::filesystem::path outputDir = hostos::NativePath(options.outputDir);
    std::filesystem::create_directories(outputDir, ec);
    if (ec || !std::filesystem::is_directory(outputDir)) {
        std::fprintf(stderr, "flthost: %s: cannot create the output directory%s%s\n",
                     options.outputDir.c_str(), ec ? ": " : "", ec ? ec.message().c_str() : "");
        return 1;
    }

    // Names are settled before any thread starts, so two inputs can never
    // write the same output.
    std::vector<Task> tasks;
    std::vector<Outcome> outcomes(options.files.size());
    std::map<std::string, std::string> taken;
    std::string dir = options.outputDir;
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    for (size_t i = 0; i < options.files.size(); ++i) {
        const std::string &in = options.files[i];
        FileKind kind = options.to != FileKind::kUnknown ? options.to : DefaultKindFor(in);
        std::string out = dir + BaseName(in) + "." + KindName(kind);
        auto [it, fresh] = taken.emplace(out, in);
        if (!fresh) outcomes[i] = Outcome{false, in, "would overwrite " + out + ", made from " + it->second};
        tasks.push_back({in, out, kind});
    }

    Progress progress(tasks.size());
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
            // After Ctrl-C (Windows) the files not yet started are left alone.
            if (temporary::StopRequested()) break;
            if (outcomes[i].ok) outcomes[i] = RunGuarded(tasks[i], options);
            if (!outcomes[i].ok) failed.fetch_add(1);
            progress.Done(failed.load());
        }
    };
    size_t threads = std::min<size_t>(static_cast<size_t>(options.jobs), tasks.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();  // the main thread works too
    for (std::thread &thread : pool) thread.join();
    progress.End();

    if (failed.load() == 0) return 0;
    std::fprintf(stderr, "flthost: %zu of %zu files failed:\n", failed.load(), tasks.size());
    for (const Outcome &outcome : outcomes)
        if (!outcome.ok)
            std::fprintf(stderr, "  %s: %s\n", outcome.file.c_str(), outcome.message.c_str());
    return 1;
}
