// Shared by the flthost tests: run flthost as a process, and small PAM/PNM
// files to feed it and read back. Header-only; tests include it directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace flthost_test {

// Sets `name` for the programs the test starts; "" removes it.
inline void SetEnvironment(const char *name, const std::string &value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
#endif
}

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    uint64_t peakBytes = 0;  // the child's largest resident set (0: not known)
};

inline std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The program beside flthost in the build's bin directory ("host_example").
inline std::string SiblingProgram(const std::string &name) {
    fs::path flthost(FLTHOST_PATH);
    return (flthost.parent_path() / (name + flthost.extension().string())).string();
}

// Runs `program` with `args`, standard output and error captured in files
// under `scratch`, standard input from `input` (nothing when empty);
// standard output to `output` instead where one is named (/dev/full).
inline RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                      const fs::path &scratch, const std::string &input = "",
                      const std::string &output = "") {
    static int counter = 0;
    fs::path outPath = output.empty() ? scratch / ("run" + std::to_string(++counter) + ".out")
                                      : fs::path(output);
    fs::path errPath = scratch / ("run" + std::to_string(counter) + ".err");
    RunResult run;
#if defined(_WIN32)
    // Quoting by the rules CommandLineToArgvW and the C runtime undo.
    auto quote = [](const std::string &arg) {
        if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
        std::string q = "\"";
        size_t slashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
            slashes = 0;
            q.push_back(c);
        }
        q.append(slashes * 2, '\\');
        return q + "\"";
    };
    std::string line = quote(program);
    for (const std::string &arg : args) line += " " + quote(arg);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             output.empty() ? CREATE_ALWAYS : OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileA(errPath.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE in = input.empty() ? INVALID_HANDLE_VALUE
                              : CreateFileA(input.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                            nullptr);
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // Arguments are UTF-8 (file names with any character); the child gets
    // them as UTF-16, whatever this process's code page.
    std::vector<wchar_t> wideLine(line.size() + 1);
    int length = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, wideLine.data(),
                                     static_cast<int>(wideLine.size()));
    if (length > 0 && CreateProcessW(nullptr, wideLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                     nullptr, &startup, &process)) {
        // The peak while it runs: Wine has no figures for a process that ended.
        auto sample = [&] {
            PROCESS_MEMORY_COUNTERS memory{};
            memory.cb = sizeof memory;
            if (K32GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory))
                run.peakBytes = std::max<uint64_t>(run.peakBytes, memory.PeakWorkingSetSize);
        };
        do sample();
        while (WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT);
        sample();
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        run.status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
#else
    pid_t child = fork();
    if (child == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int none = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        dup2(none, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    struct rusage usage {};
    if (child > 0 && wait4(child, &wstatus, 0, &usage) == child) {
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        run.peakBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kB on Linux
    }
#endif
    if (output.empty()) run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

inline RunResult Flthost(const std::vector<std::string> &args, const fs::path &scratch,
                         const std::string &input = "") {
    return RunProgram(FLTHOST_PATH, args, scratch, input);
}

// Flthost with peakBytes flthost's own. A forked child's peak counts the
// forking process's (exec records the old memory's high-water mark), so
// natively GNU time, a small process, forks flthost and reports it; without
// it, the figure is at most that much too high.
inline RunResult FlthostMeasured(const std::vector<std::string> &args, const fs::path &scratch,
                                 const std::string &input = "") {
#if !defined(_WIN32)
    if (access("/usr/bin/time", X_OK) == 0) {
        const fs::path figure = scratch / "peak.kB";
        std::vector<std::string> timed{"-f", "%M", "-o", figure.string(), FLTHOST_PATH};
        timed.insert(timed.end(), args.begin(), args.end());
        RunResult run = RunProgram("/usr/bin/time", timed, scratch, input);
        // The last line is the figure; one before it may say how flthost exited.
        std::istringstream lines(ReadFile(figure));
        std::string line, last;
        while (std::getline(lines, line))
            if (!line.empty()) last = line;
        run.peakBytes = last.empty() ? 0 : std::stoull(last) * 1024;
        return run;
    }
#endif
    return Flthost(args, scratch, input);
}

// A fresh, empty directory for one test.
inline fs::path ScratchDir(const std::string &name) {
    fs::path dir = fs::temp_directory_path() /
                   ("flthost-" + name + "-" + std::to_string(
#if defined(_WIN32)
                                                 GetCurrentProcessId()
#else
                                                 getpid()
#endif
                                                     ));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// An image in memory: 8-bit samples, rows top first, channels interleaved.
struct Image {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;

    // Offsets into `pixels` in the type that indexes it; the row past the
    // last starts at the sample count.
    size_t At(int x, int y, int c = 0) const {
        auto index = [](int value) { return static_cast<size_t>(value); };
        return (index(y) * index(width) + index(x)) * index(channels) + index(c);
    }
    size_t SampleCount() const { return At(0, height); }

    bool operator==(const Image &other) const {
        return width == other.width && height == other.height && channels == other.channels &&
               pixels == other.pixels;
    }
};

// A picture with what both storages must get right: flat runs longer than
// a packet, pairs, noise, and distinct values in every channel.
inline Image TestPicture(int width, int height, int channels, int seed = 1) {
    Image image{width, height, channels, {}};
    image.pixels.resize(image.SampleCount());
    uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 12345u;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                uint8_t value;
                if (y % 4 == 0) value = static_cast<uint8_t>(40 * c + 7);          // flat rows
                else if (x % 9 < 2) value = static_cast<uint8_t>(x / 9 + 60 * c);  // pairs
                else value = static_cast<uint8_t>(state >> 24);                    // noise
                image.pixels[image.At(x, y, c)] = value;
            }
    return image;
}

// PGM for one channel, PPM for three, PAM otherwise (or when asked).
inline std::string EncodePnm(const Image &image, bool pam = false) {
    std::string header;
    if (pam || (image.channels != 1 && image.channels != 3)) {
        static const char *const kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        header = "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " +
                 std::to_string(image.height) + "\nDEPTH " + std::to_string(image.channels) +
                 "\nMAXVAL 255\nTUPLTYPE " + kTypes[image.channels - 1] + "\nENDHDR\n";
    } else {
        header = std::string(image.channels == 1 ? "P5" : "P6") + "\n" +
                 std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    }
    return header + std::string(image.pixels.begin(), image.pixels.end());
}

// Reads binary PGM, PPM and PAM with MAXVAL 255; channels 0 when it cannot.
inline Image DecodePnm(const std::string &bytes) {
    Image image;
    std::istringstream in(bytes);
    std::string magic;
    in >> magic;
    int maxval = 0;
    if (magic == "P5" || magic == "P6") {
        in >> image.width >> image.height >> maxval;
        image.channels = magic == "P5" ? 1 : 3;
        in.get();
    } else if (magic == "P7") {
        std::string key;
        while (in >> key && key != "ENDHDR") {
            if (key == "WIDTH") in >> image.width;
            else if (key == "HEIGHT") in >> image.height;
            else if (key == "DEPTH") in >> image.channels;
            else if (key == "MAXVAL") in >> maxval;
            else std::getline(in, key);
        }
        in.get();
    }
    size_t size = image.SampleCount();
    size_t at = static_cast<size_t>(in.tellg());
    if (maxval != 255 || !in || bytes.size() != at + size) return Image{};
    image.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return image;
}

// A verbatim SGI file, written here independently of the module: header,
// then each channel's plane, bottom row first.
inline std::string EncodeSgiVerbatim(const Image &image) {
    std::string file(512, '\0');
    auto put16 = [&](size_t at, int value) {
        file[at] = static_cast<char>(value >> 8);
        file[at + 1] = static_cast<char>(value);
    };
    file[0] = '\x01';
    file[1] = '\xDA';
    file[3] = 1;
    put16(4, image.channels == 1 ? 2 : 3);
    put16(6, image.width);
    put16(8, image.height);
    put16(10, image.channels);
    file[19] = '\xFF';
    for (int c = 0; c < image.channels; ++c)
        for (int y = image.height - 1; y >= 0; --y)
            for (int x = 0; x < image.width; ++x)
                file.push_back(static_cast<char>(image.pixels[image.At(x, y, c)]));
    return file;
}

// A PNG written here independently of libpng: filter 0 and stored
// (uncompressed) deflate blocks around `raw`, the scanlines with their
// filter bytes. `palette` (RGB triples) goes in PLTE, `extra` (tRNS) before
// IDAT.
inline std::string PngFile(int width, int height, int bitDepth, int colourType,
                           const std::string &raw, const std::string &palette = "",
                           const std::string &extra = "", bool interlaced = false) {
    auto crc32 = [](const std::string &bytes) {
        uint32_t crc = 0xFFFFFFFFu;
        for (char c : bytes) {
            crc ^= static_cast<uint8_t>(c);
            for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return crc ^ 0xFFFFFFFFu;
    };
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto chunk = [&](const char *type, const std::string &data) {
        std::string body = type + data;
        return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32(body));
    };
    std::string zlib = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (char c : raw) {
        a = (a + static_cast<uint8_t>(c)) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        zlib.push_back(at + n >= raw.size() ? '\1' : '\0');
        zlib += {char(n), char(n >> 8), char(~n), char(~n >> 8)};
        zlib += raw.substr(at, n);
        if (n == 0) break;
    }
    zlib += be32(b << 16 | a);
    std::string header = be32(static_cast<uint32_t>(width)) + be32(static_cast<uint32_t>(height)) +
                         std::string{char(bitDepth), char(colourType), 0, 0, char(interlaced)};
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", header);
    if (!palette.empty()) png += chunk("PLTE", palette);
    return png + extra + chunk("IDAT", zlib) + chunk("IEND", "");
}

// An 8-bit PNG of `image`: colourType 0 gray, 2 RGB, 3 palette (image
// samples are indices), 4 gray + alpha, 6 RGBA; `interlaced` for Adam7's
// seven passes.
inline std::string EncodePngStored(const Image &image, int colourType,
                                   const std::string &palette = "",
                                   const std::string &extra = "", bool interlaced = false) {
    // Passes as {x0, y0, dx, dy}; a plain image is one pass over everything.
    static const int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static const int kWhole[1][4] = {{0, 0, 1, 1}};
    std::string raw;
    std::vector<const int *> passes;
    for (int i = 0; i < (interlaced ? 7 : 1); ++i)
        passes.push_back(interlaced ? kAdam7[i] : kWhole[i]);
    for (const int *p : passes) {
        if (p[0] >= image.width || p[1] >= image.height) continue;  // an empty pass has no rows
        for (int y = p[1]; y < image.height; y += p[3]) {
            raw.push_back('\0');
            for (int x = p[0]; x < image.width; x += p[2]) {
                raw.append(reinterpret_cast<const char *>(&image.pixels[image.At(x, y)]),
                           static_cast<size_t>(image.channels));
            }
        }
    }
    return PngFile(image.width, image.height, 8, colourType, raw, palette, extra, interlaced);
}

inline std::string TrimLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A test with its own scratch folder, removed afterwards, and flthost run
// inside it.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        std::error_code ec;  // a console's host may still hold a file (Wine)
        fs::remove_all(dir_, ec);
    }

    std::string Path(const std::string &name) const { return (dir_ / name).string(); }
    std::string Put(const std::string &name, const std::string &bytes) const {
        WriteFile(dir_ / name, bytes);
        return Path(name);
    }
    RunResult Flt(const std::vector<std::string> &args, const std::string &input = "") const {
        return Flthost(args, dir_, input);
    }
    RunResult FltMeasured(const std::vector<std::string> &args, const std::string &input = "") const {
        return FlthostMeasured(args, dir_, input);
    }
    // With standard output to `output`, such as /dev/full.
    RunResult FltTo(const std::string &output, const std::vector<std::string> &args) const {
        return RunProgram(FLTHOST_PATH, args, dir_, "", output);
    }

    // Loads an SGI file to PAM through flthost.
    Image LoadPam(const std::string &sgi) const {
        std::string pam = Path("loaded.pam");
        RunResult run = Flt({"load", sgi, pam});
        EXPECT_EQ(run.status, 0) << run.err;
        return DecodePnm(ReadFile(pam));
    }

    // Temporaries flthost may have left anywhere under the scratch folder.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(dir_)) {
            std::string name = entry.path().filename().string();
            if (name.find(".flthost-") != std::string::npos) names.push_back(name);
        }
        return names;
    }

    fs::path dir_;
};

}  // namespace flthost_test
