// Does the module scale across threads as separate processes do? K workers,
// each loading (or RLE-saving) files of its own through the built module,
// run as K threads of one process and as K processes of one thread each,
// interleaved round by round (the order alternating), for every K asked.
// Workers warm up on one file and then wait, so the figures hold neither
// process start-up nor a thread's first call. With --flthost the same
// question for the command-line host: `flthost convert -j K` over the
// folder against K `flthost load` (or `save --rle`) processes at a time,
// start-ups included, as a user running xargs -P K would see them. The
// `calls` shape times the file operations alone, as the loader makes them
// (a positioning and a 100-byte read, inside the layer's read buffer), on
// the module's code linked in here: what the locks on every call cost when
// K threads make them at once.
//
//   threads_vs_processes MODULE DIR [--rounds N] [--files N] [--side N]
//                        [--jobs 1,2,4,...] [--only load|save|calls|convert]
//                        [--flthost FLTHOST] [--convert-files N]
//
// DIR should be on tmpfs (/dev/shm): the files are written there once.
// Prints, per shape and K, the median throughput of each way in files per
// second and their ratio (threads / processes; 1 means threads scale as
// processes do).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn below so that a child runs in this process's environment. POSIX leaves its
// declaration to the program.
extern char **environ;
#endif

#include "pictures.h"
#include "runtime/io.h"
#include "sgiflt.h"

namespace {

using Clock = std::chrono::steady_clock;
using LoadFn = int32_t(FLT_CDECL *)(FltLoadRequest *);
using SaveFn = int32_t(FLT_CDECL *)(FltSaveRequest *);

// The two entry points the workers call. Nothing here holds the library's handle, because the
// library stays loaded until the process ends and the pointers stay good that long.
struct Module {
    LoadFn load = nullptr;
    SaveFn save = nullptr;
};

// Succeeds only when both exports are found, so code given a Module after a true result can call
// either pointer without a null check.
bool OpenModule(const char *path, Module *m) {
#if defined(_WIN32)
    HMODULE h = LoadLibraryA(path);
    if (h == nullptr) return false;
    // GetProcAddress returns a generic function pointer. The step through void * avoids the
    // warning GCC gives for a direct cast between unlike function types.
    m->load = reinterpret_cast<LoadFn>(reinterpret_cast<void *>(GetProcAddress(h, "fltLoad")));
    m->save = reinterpret_cast<SaveFn>(reinterpret_cast<void *>(GetProcAddress(h, "fltSave")));
#else
    // RTLD_NOW binds the module's symbols here, so no lazy binding lands inside a timed call.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return false;
    m->load = reinterpret_cast<LoadFn>(dlsym(h, "fltLoad"));
    m->save = reinterpret_cast<SaveFn>(dlsym(h, "fltSave"));
#endif
    return m->load != nullptr && m->save != nullptr;
}

// ---- One worker's files ----------------------------------------------------

struct Image {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // RGB, top row first
    // Chooses what Sink does with a row: copy it into pixels, which must already be sized, or just
    // touch it.
    bool keep = false;
    // Volatile, so the reads of the row in Sink cannot be optimised away.
    volatile unsigned touched = 0;
};

// Row callback for Load; user is the Image that Load put in userData. Rows are packed without
// padding and y counts from the bottom, while pixels is top row first, so with a height of 2048
// row y = 0 lands at index 2047.
int32_t FLT_CDECL Sink(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t y, int32_t, FltWord user) {
    auto *image = reinterpret_cast<Image *>(user);
    const size_t stride = static_cast<size_t>(bitmap->width) * 3;
    // A timed load runs with keep off and reads two bytes per row, so the figure is not padded
    // with a copy of the picture.
    if (image->keep)
        std::memcpy(image->pixels.data() + static_cast<size_t>(image->height - 1 - y) * stride, row, stride);
    else
        image->touched = image->touched + row[0] + row[stride - 1];
    return 1;
}

// The Image arrives as convArg1 and goes out as the handle, which is how ConvRow finds the pixels
// without any global state that threads would share.
int32_t FLT_CDECL ConvStart(FltBitmap *, FltWord *handle, int32_t, FltWord *, uint8_t **buffer, int32_t,
                            FltWord arg1, FltWord, FltWord *) {
    *handle = arg1;
    *buffer = reinterpret_cast<Image *>(arg1)->pixels.data();
    return 1;
}

// One copy of the held row, as a host converting from its own bitmap makes.
int32_t FLT_CDECL ConvRow(FltBitmap *, FltWord handle, uint8_t *buffer, int32_t y, int32_t, FltWord, FltWord,
                          FltWord, FltWord) {
    // Here y indexes the top-first pixels directly, without the flip that Sink makes.
    auto *image = reinterpret_cast<Image *>(handle);
    const size_t stride = static_cast<size_t>(image->width) * 3;
    std::memcpy(buffer, image->pixels.data() + static_cast<size_t>(y) * stride, stride);
    return 1;
}

// Nothing to release: the pixels belong to the Image, which outlives the save.
int32_t FLT_CDECL ConvEnd(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) { return 1; }

// Fields other than the size and depth stay zero from the value initialisation.
FltBitmap BitmapOf(const Image &image) {
    FltBitmap bitmap{};
    bitmap.width = image.width;
    bitmap.height = image.height;
    bitmap.bitsPerPixel = 24;
    return bitmap;
}

// The request and bitmap live on this call's stack and the Image belongs to one worker, so threads
// can be in here at once without sharing any of this program's data. Only a return of 1 counts as
// success.
bool Load(const Module &m, const std::string &path, Image *image) {
    FltBitmap bitmap = BitmapOf(*image);
    FltLoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowSink = Sink;
    request.userData = reinterpret_cast<FltWord>(image);
    return m.load(&request) == 1;
}

// The Image must hold width x height x 3 bytes, since ConvRow copies whole rows out of it. The
// format is fixed to RLE, so the inputs made by MakeFiles are RLE files too.
bool Save(const Module &m, const std::string &path, Image *image) {
    FltBitmap bitmap = BitmapOf(*image);
    FltSaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = 24;
    request.format = FLT_FORMAT_SGI_RLE;
    request.convArg1 = reinterpret_cast<FltWord>(image);
    request.convStart = ConvStart;
    request.convRow = ConvRow;
    request.convEnd = ConvEnd;
    return m.save(&request) == 1;
}

// The worker number is part of the name, so no two workers open the same file. MakeFiles writes
// under these names and Prepare and Run read them back.
std::string InputName(const std::string &dir, int worker, int file) {
    return dir + "/in-" + std::to_string(worker) + "-" + std::to_string(file) + ".sgi";
}
std::string OutputName(const std::string &dir, int worker, int file) {
    return dir + "/out-" + std::to_string(worker) + "-" + std::to_string(file) + ".sgi";
}

// The order must match kShapeNames, which AsProcesses indexes with these values to tell a child
// its shape.
enum class Shape { kLoad, kSave, kCalls };
constexpr int kPairsPerFile = 100000;  // a `calls` worker's unit of work
constexpr int32_t kCallRow = 100;

// A worker's part, the same in a thread and in a process: Prepare (and warm
// up) before the start, Run after it.
struct Worker {
    // Not owned; it must outlive the worker. WorkerMain and AsThreads fill this struct by
    // position, so the order of the members matters.
    const Module *module;
    std::string dir;
    Shape shape;
    int index, files, side;
    Image image;
    // Used by the calls shape alone: Prepare opens it and Run closes it, so a second Run would
    // need another Prepare.
    int32_t handle = -1;

    // Walks 1000 rows backwards and starts over: y = 999 reads at 4096 + 99900 = 103996, y = 998
    // at 103896, and so on down to 4096. After a read the position is 100 bytes further on, so the
    // next seek goes back 200. The input must be at least 104096 bytes long, or the first read
    // comes up short and the worker fails.
    bool Calls(int pairs) {
        uint8_t row[kCallRow];
        for (int i = 0, y = 999; i < pairs; ++i, y = y == 0 ? 999 : y - 1) {
            if (FltIoSeek(handle, 4096 + y * kCallRow, FLT_SEEK_BEGIN) != 4096 + y * kCallRow ||
                FltIoRead(handle, row, kCallRow) != kCallRow)
                return false;
        }
        return true;
    }
    // Holds the work that must stay out of the timing: opening, buffers, old outputs and a first
    // call. Both AsThreads and AsProcesses wait for it in every worker before they start the
    // clock.
    bool Prepare() {
        image.width = image.height = side;
        if (shape == Shape::kCalls) {
            handle = FltIoOpen(InputName(dir, index, 0).c_str(), FLT_IO_BINARY | FLT_IO_RDONLY, FLT_IO_PERM_READ);
            // 1000 pairs are one full walk from row 999 down to row 0.
            return handle >= 0 && Calls(1000);
        }
        if (shape == Shape::kSave) {
            image.pixels.resize(static_cast<size_t>(side) * static_cast<size_t>(side) * 3);
            // With keep on, this load fills pixels with the picture that the saves will write, and
            // serves as the first call into the module's loader.
            image.keep = true;
            if (!Load(*module, InputName(dir, index, 0), &image)) return false;
            image.keep = false;
            // Outputs of an earlier round are removed here, untimed, so that Run creates its files
            // anew instead of truncating old ones.
            for (int f = 0; f < files; ++f) std::remove(OutputName(dir, index, f).c_str());
            // The warm-up save uses the name of Run's first output, so it has to be removed again.
            // A failed removal fails the worker.
            return Save(*module, OutputName(dir, index, 0), &image) &&
                   std::remove(OutputName(dir, index, 0).c_str()) == 0;
        }
        return Load(*module, InputName(dir, index, 0), &image);
    }
    bool Run() {
        if (shape == Shape::kCalls) {
            // With the default 6 files this is 600000 pairs of calls.
            const bool ok = Calls(files * kPairsPerFile);
            // ok was settled on the line before, so the handle is closed even after a failed call.
            return FltIoClose(handle) == 0 && ok;
        }
        const bool save = shape == Shape::kSave;
        for (int f = 0; f < files; ++f) {
            const bool ok = save ? Save(*module, OutputName(dir, index, f), &image)
                                 : Load(*module, InputName(dir, index, f), &image);
            if (!ok) return false;
        }
        return true;
    }
};

// ---- Processes ---------------------------------------------------------------

std::string SelfPath(const char *argv0) {
#if defined(_WIN32)
    (void)argv0;
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
#else
    char path[4096];
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // Without /proc the name the program was started by has to do. It must then work as a path,
    // because posix_spawn does not search PATH.
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
#endif
}

// A child process with its standard input and output on pipes to us (a
// null `in` leaves both alone).
class Child {
public:
    // args[0] is the path of the program. There is no destructor, so a started child has to be
    // given to Wait, which reaps it and closes the pipes.
    bool Start(const std::vector<std::string> &args, bool piped) {
#if defined(_WIN32)
        std::string line;
        // Windows passes one command line, so quotes keep a path with spaces in one piece. The
        // arguments themselves must not contain a double quote.
        for (const std::string &a : args) line += (line.empty() ? "\"" : " \"") + a + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        HANDLE childIn = nullptr, childOut = nullptr;
        if (piped) {
            // TRUE makes both ends of each pipe inheritable, which the child's ends need.
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            if (!CreatePipe(&childIn, &toChild_, &sa, 0) || !CreatePipe(&fromChild_, &childOut, &sa, 0))
                return false;
            // Our own ends are taken out of the inheritance again. A child holding the write end
            // of its own input would not see that input end.
            SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
            SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = childIn;
            si.hStdOutput = childOut;
            si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        }
        PROCESS_INFORMATION pi{};
        const BOOL ok = CreateProcessA(nullptr, &line[0], nullptr, nullptr, piped, 0, nullptr, nullptr, &si, &pi);
        // The child has its own copies by now. Ours must go, or ReadFile would wait on instead of
        // failing once the child is gone.
        if (piped) {
            CloseHandle(childIn);
            CloseHandle(childOut);
        }
        if (!ok) return false;
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        return true;
#else
        // down carries bytes from parent to child, up from child to parent; index 0 is the read
        // end and 1 the write end.
        int down[2] = {-1, -1}, up[2] = {-1, -1};
        if (piped && (pipe(down) != 0 || pipe(up) != 0)) return false;
        // posix_spawn, not fork: a child's start must not cost more as this
        // process grows (fork copies its page tables).
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (piped) {
            posix_spawn_file_actions_adddup2(&actions, down[0], 0);
            posix_spawn_file_actions_adddup2(&actions, up[1], 1);
            // Runs after the two dup2 actions, when the child has what it needs as descriptors 0
            // and 1.
            for (int fd : {down[0], down[1], up[0], up[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        } else {
            // As xargs leaves it: the children's output is not ours to read.
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        // The pointers refer into args, which lives until the spawn has returned. The list must
        // end with a null.
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself, so 0 means success.
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) return false;
        if (piped) {
            // With our copy of up[1] closed, a child that dies gives Receive an end of file
            // instead of leaving it blocked.
            close(down[0]), close(up[1]);
            toChild_ = down[1];
            fromChild_ = up[0];
        }
        return true;
#endif
    }
    // One byte each way is all the parent and a worker say.
    bool Send(char c) {
#if defined(_WIN32)
        DWORD put = 0;
        return WriteFile(toChild_, &c, 1, &put, nullptr) && put == 1;
#else
        return write(toChild_, &c, 1) == 1;
#endif
    }
    // Returns 0 when the child has gone or the read fails. That equals neither 'r' nor 'd', so the
    // caller counts it as a failure.
    char Receive() {
        char c = 0;
#if defined(_WIN32)
        DWORD got = 0;
        if (!ReadFile(fromChild_, &c, 1, &got, nullptr) || got != 1) return 0;
#else
        if (read(fromChild_, &c, 1) != 1) return 0;
#endif
        return c;
    }
    // The exit status; -1 when it cannot be had.
    int Wait() {
#if defined(_WIN32)
        if (toChild_) CloseHandle(toChild_), CloseHandle(fromChild_);
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        return static_cast<int>(code);
#else
        if (toChild_ >= 0) close(toChild_), close(fromChild_);
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        // A child ended by a signal has no exit status and gives -1. The callers accept just 0, so
        // it counts as failed.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }

private:
#if defined(_WIN32)
    HANDLE process_ = nullptr, toChild_ = nullptr, fromChild_ = nullptr;
#else
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
#endif
};

// The worker end: 'r' when prepared, then after the parent's byte 'd' when
// done ('f' for any failure).
int WorkerMain(char **argv) {
    // main passes argv + 2, so argv[0] is the shape, followed by the module path, the directory,
    // the worker's index, the file count and the side.
    static Module module;
    if (!OpenModule(argv[1], &module)) return 1;
    const Shape shape = std::strcmp(argv[0], "save") == 0    ? Shape::kSave
                        : std::strcmp(argv[0], "calls") == 0 ? Shape::kCalls
                                                             : Shape::kLoad;
    Worker w{&module, argv[2], shape, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), {}};
    // Standard output is the pipe to the parent, so nothing else may be printed here. It is
    // buffered, and without the flush the parent would wait for a byte still held in this process.
    std::fputc(w.Prepare() ? 'r' : 'f', stdout);
    std::fflush(stdout);
    // Blocks until the parent's byte comes; its value is not looked at. End of file means no start
    // will come.
    if (std::fgetc(stdin) == EOF) return 1;
    // The byte carries the result; the exit status stays 0 even after an 'f'.
    std::fputc(w.Run() ? 'd' : 'f', stdout);
    std::fflush(stdout);
    return 0;
}

struct Setup {
    std::string self, modulePath, dir, flthost;
    Module module;
    // files counts per worker, so the work grows with K, while convertFiles is the total of a
    // round whatever K is.
    int files = 6, side = 2048, convertFiles = 96;
};

// Seconds for K workers, or a negative value on any failure.
const char *const kShapeNames[] = {"load", "save", "calls"};

// Starts the K workers, waits for each one's 'r', and only then starts the clock. The time runs
// from the first 'g' to the last 'd', so process exit is outside it. In these loops the call
// stands before "&& ok", so a failure does not skip the remaining children.
double AsProcesses(const Setup &s, Shape shape, int k) {
    std::vector<Child> children(static_cast<size_t>(k));
    bool ok = true;
    for (int i = 0; i < k; ++i)
        ok = children[static_cast<size_t>(i)].Start(
                 {s.self, "--worker", kShapeNames[static_cast<int>(shape)], s.modulePath, s.dir, std::to_string(i),
                  std::to_string(s.files), std::to_string(s.side)},
                 true) &&
             ok;
    for (Child &c : children) ok = c.Receive() == 'r' && ok;
    const auto start = Clock::now();
    for (Child &c : children) ok = c.Send('g') && ok;
    for (Child &c : children) ok = c.Receive() == 'd' && ok;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (Child &c : children) ok = c.Wait() == 0 && ok;
    return ok ? seconds : -1;
}

double AsThreads(const Setup &s, Shape shape, int k) {
    std::vector<Worker> workers;
    // The list is complete before any thread starts: the threads keep pointers to its elements,
    // which a growing vector would move.
    for (int i = 0; i < k; ++i) workers.push_back(Worker{&s.module, s.dir, shape, i, s.files, s.side, {}});
    std::atomic<int> ready{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (Worker &w : workers) {
        threads.emplace_back([&, w = &w] {
            // A failed Prepare still counts as ready. Otherwise the wait for k ready workers would
            // not end.
            if (!w->Prepare()) failed.fetch_add(1);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            if (!w->Run()) failed.fetch_add(1);
        });
    }
    while (ready.load() < k) std::this_thread::yield();
    // Taken before go is set, so no worker can begin ahead of the clock. The join puts the end of
    // the threads inside the time.
    const auto start = Clock::now();
    go.store(true);
    for (std::thread &t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return failed.load() == 0 ? seconds : -1;
}

// ---- flthost -------------------------------------------------------------------

std::string ConvertInput(const Setup &s, bool save, int f) {
    // Saves read PAM and loads read SGI. The folders must be those that MakeFiles fills and
    // FlthostConvert names on its command line.
    return s.dir + (save ? "/convert-pam/f" : "/convert-sgi/f") + std::to_string(f) + (save ? ".pam" : ".sgi");
}
std::string ConvertOutput(const Setup &s, int f, bool save) {
    return s.dir + "/convert-out/f" + std::to_string(f) + (save ? ".sgi" : ".pam");
}
// Loads and saves share one output folder, so both endings are removed; a missing file is no
// matter. The callers do this before they start the clock.
void ClearConvertOutput(const Setup &s) {
    for (int f = 0; f < s.convertFiles; ++f) {
        std::remove(ConvertOutput(s, f, false).c_str());
        std::remove(ConvertOutput(s, f, true).c_str());
    }
}

// One process with k jobs over the whole folder, timed from before its start until it has exited.
// Returns -1 on failure.
double FlthostConvert(const Setup &s, bool save, int k) {
    ClearConvertOutput(s);
    const auto start = Clock::now();
    Child c;
    std::vector<std::string> args{s.flthost, "convert", "-q", "-j", std::to_string(k), "--to", save ? "sgi" : "pam"};
    if (save) args.push_back("--rle");
    args.push_back(s.dir + (save ? "/convert-pam" : "/convert-sgi"));
    args.push_back("-o");
    args.push_back(s.dir + "/convert-out");
    if (!c.Start(args, false) || c.Wait() != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// K at a time, each started as soon as one ends; a round is over when the
// last has ended.
double FlthostProcesses(const Setup &s, bool save, int k) {
    ClearConvertOutput(s);
    const auto start = Clock::now();
    std::atomic<bool> ok{true};
    std::vector<std::thread> lanes;
    std::atomic<int> next{0};
    for (int lane = 0; lane < k; ++lane) {
        lanes.emplace_back([&] {
            // fetch_add gives each number to one lane alone, so no file is converted twice. A lane
            // leaves when it draws a number past the last file.
            for (int f; (f = next.fetch_add(1)) < s.convertFiles;) {
                Child c;
                std::vector<std::string> args{s.flthost, save ? "save" : "load", ConvertInput(s, save, f),
                                              ConvertOutput(s, f, save)};
                if (save) args.push_back("--rle");
                // A failure makes the round's result -1, but the other files are still run.
                if (!c.Start(args, false) || c.Wait() != 0) ok.store(false);
            }
        });
    }
    for (std::thread &t : lanes) t.join();
    return ok.load() ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// ---- Set-up and report -------------------------------------------------------

bool CopyFile(const std::string &from, const std::string &to) {
    std::FILE *in = std::fopen(from.c_str(), "rb");
    std::FILE *out = std::fopen(to.c_str(), "wb");
    bool ok = in != nullptr && out != nullptr;
    std::vector<char> buffer(1 << 20);
    while (ok) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n == 0) break;
        ok = std::fwrite(buffer.data(), 1, n, out) == n;
    }
    if (in) std::fclose(in);
    // Buffered data may be written as late as fclose, so a full disk can show up here first; a
    // failed close fails the copy.
    if (out) ok = std::fclose(out) == 0 && ok;
    return ok;
}

// The result is ignored, since the directory may exist already. One that could not be made shows
// when MakeFiles fails to write into it.
void MakeDir(const std::string &path) {
#if defined(_WIN32)
    CreateDirectoryA(path.c_str(), nullptr);
#else
    mkdir(path.c_str(), 0777);
#endif
}

// The photo as an RLE file through the module itself, and as PAM for
// flthost's saves; then each worker's own copies.
bool MakeFiles(const Setup &s, int workers, bool convert) {
    benchpic::Picture picture(benchpic::Kind::kPhoto, s.side, s.side, 3);
    Image image;
    image.width = image.height = s.side;
    image.pixels.resize(static_cast<size_t>(s.side) * static_cast<size_t>(s.side) * 3);
    for (int32_t y = 0; y < s.side; ++y)
        picture.Row(y, image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(s.side) * 3);
    const std::string master = s.dir + "/picture.sgi";
    // Written by the module under test, so a module that cannot save stops the benchmark here,
    // before any timing.
    if (!Save(s.module, master, &image)) return false;
    // workers is the largest K asked for; smaller K use the files of the first workers.
    for (int w = 0; w < workers; ++w)
        for (int f = 0; f < s.files; ++f)
            if (!CopyFile(master, InputName(s.dir, w, f))) return false;
    if (!convert) return true;
    const std::string pam = s.dir + "/picture.pam";
    std::FILE *out = std::fopen(pam.c_str(), "wb");
    if (out == nullptr) return false;
    // PAM wants rows from the top with no padding, which is how pixels is laid out, so the picture
    // follows this header in one write.
    std::fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", s.side, s.side);
    const bool written = std::fwrite(image.pixels.data(), 1, image.pixels.size(), out) == image.pixels.size();
    // fclose stands first so that the file is closed after a short write as well.
    if (std::fclose(out) != 0 || !written) return false;
    for (const char *sub : {"/convert-sgi", "/convert-pam", "/convert-out"}) MakeDir(s.dir + sub);
    for (int f = 0; f < s.convertFiles; ++f)
        if (!CopyFile(master, ConvertInput(s, false, f)) || !CopyFile(pam, ConvertInput(s, true, f))) return false;
    return true;
}

// Takes a copy, so sorting leaves the caller's rounds in order. Five values give the one at index
// 2, four the mean of those at 1 and 2.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One line of the report, for one shape and one K. The three vectors gain one entry per round, in
// step.
struct Row {
    std::string shape;
    int k;
    std::vector<double> threads, processes, ratios;  // seconds, and per-round ratios
};

}  // namespace

int main(int argc, char **argv) {
    // Comes before the ordinary parsing, as AsProcesses starts this same program with --worker.
    // The count of 8 is the program name, the flag and the six values WorkerMain reads.
    if (argc >= 8 && std::strcmp(argv[1], "--worker") == 0) return WorkerMain(argv + 2);
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: threads_vs_processes MODULE DIR [--rounds N] [--files N] [--side N] "
                     "[--jobs 1,2,4,...] [--only load|save|convert] [--flthost FLTHOST] [--convert-files N]\n");
        return 2;
    }
    Setup s;
    s.self = SelfPath(argv[0]);
    s.modulePath = argv[1];
    s.dir = argv[2];
    int rounds = 5;
    std::string only;
    std::vector<int> ks;
    // Options come in pairs of name and value. An unknown name is passed over with its value, and
    // a last name without a value is not read.
    for (int a = 3; a + 1 < argc; a += 2) {
        const std::string name = argv[a];
        const char *value = argv[a + 1];
        if (name == "--rounds") rounds = std::atoi(value);
        else if (name == "--files") s.files = std::atoi(value);
        else if (name == "--side") s.side = std::atoi(value);
        else if (name == "--convert-files") s.convertFiles = std::atoi(value);
        else if (name == "--only") only = value;
        else if (name == "--flthost") s.flthost = value;
        else if (name == "--jobs") {
            for (const char *p = value; *p;) {
                // atoi stops at the comma, and the loop then moves past it: "1,2,4" gives 1, 2 and
                // 4.
                ks.push_back(std::atoi(p));
                while (*p && *p != ',') ++p;
                if (*p == ',') ++p;
            }
        }
    }
    if (ks.empty()) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        ks = {1, 2, 4, 8};
        if (cores > 8) ks.push_back(cores);
    }
    if (!OpenModule(s.modulePath.c_str(), &s.module)) {
        std::fprintf(stderr, "threads_vs_processes: cannot load %s\n", s.modulePath.c_str());
        return 1;
    }
    // The convert shapes need --flthost; without it they are left out, even when --only asks for
    // them.
    const bool convert = !s.flthost.empty() && (only.empty() || only == "convert");
    MakeDir(s.dir);
    if (!MakeFiles(s, *std::max_element(ks.begin(), ks.end()), convert)) {
        std::fprintf(stderr, "threads_vs_processes: cannot write the files in %s\n", s.dir.c_str());
        return 1;
    }

    std::vector<Row> rows;
    for (const char *shape : {"load", "save", "calls", "convert-load", "convert-save"}) {
        const bool isConvert = std::strncmp(shape, "convert", 7) == 0;
        // "--only convert" selects both convert shapes, and as it equals none of the other three
        // names, it drops those.
        if (isConvert ? !convert : (!only.empty() && only != shape)) continue;
        for (int k : ks) rows.push_back(Row{shape, k, {}, {}, {}});
    }
    // A round visits every shape and K once, so a slow change in the machine's speed spreads over
    // the rows instead of falling on one.
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < rows.size(); ++i) {
            Row &row = rows[i];
            const bool save = row.shape.find("save") != std::string::npos;
            const bool isConvert = row.shape.compare(0, 7, "convert") == 0;
            const Shape shape = row.shape == "calls" ? Shape::kCalls : save ? Shape::kSave : Shape::kLoad;
            double t = 0, p = 0;
            for (int turn = 0; turn < 2; ++turn) {
                // The order alternates, so neither way always runs on a warmer machine.
                if ((turn == 0) == ((r + static_cast<int>(i)) % 2 == 0))
                    t = isConvert ? FlthostConvert(s, save, row.k) : AsThreads(s, shape, row.k);
                else
                    p = isConvert ? FlthostProcesses(s, save, row.k) : AsProcesses(s, shape, row.k);
            }
            // Failures come back as -1. Zero is refused too, because the times are divided by.
            if (t <= 0 || p <= 0) {
                std::fprintf(stderr, "threads_vs_processes: %s with %d workers failed\n", row.shape.c_str(), row.k);
                return 1;
            }
            row.threads.push_back(t);
            row.processes.push_back(p);
            // Processes' time over threads' time for the same work, so above 1 the threads were
            // faster.
            row.ratios.push_back(p / t);
        }
    }

    std::printf("%d rounds, %d x %d RGB, RLE; %d files per worker (convert: %d files; calls: %d pairs of calls\n"
                "per file, their throughput in thousands of pairs per second)\n",
                rounds, s.side, s.side, s.files, s.convertFiles, kPairsPerFile);
    std::printf("%-13s %3s %15s %15s %18s %14s\n", "shape", "K", "threads file/s", "procs file/s",
                "threads/processes", "(round range)");
    for (const Row &row : rows) {
        // Four workers with 6 files each make 24 files; a convert round handles convertFiles
        // whatever K is.
        double files = row.shape.compare(0, 7, "convert") == 0 ? s.convertFiles
                                                                : static_cast<double>(row.k) * s.files;
        // Turns files into thousands of pairs: 24 files become 24 x 100 = 2400.
        if (row.shape == "calls") files *= kPairsPerFile / 1000.0;
        // The ratio printed is that of the two medians, while the range beside it comes from the
        // ratios of single rounds.
        const double t = files / Median(row.threads), p = files / Median(row.processes);
        std::printf("%-13s %3d %15.1f %15.1f %18.2f %7.2f-%.2f\n", row.shape.c_str(), row.k, t, p, t / p,
                    *std::min_element(row.ratios.begin(), row.ratios.end()),
                    *std::max_element(row.ratios.begin(), row.ratios.end()));
    }
    return 0;
}
