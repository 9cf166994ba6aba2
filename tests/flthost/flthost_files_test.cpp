// flthost and the files around a run: temporaries that never stay behind,
// long names, what a replaced file keeps, pipes and "-", messages that name
// the cause, and conversions between every kind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/flthost_support.h"

#if !defined(_WIN32)
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

using namespace flthost_test;

#if defined(_WIN32)
// This program also serves as the sender of a Ctrl-C: started with
// FLTHOST_TEST_CTRL_C=PID and no console of its own, it attaches to that
// process's console, sends the event there and exits, so the test itself
// never leaves its own console.
const bool kSentCtrlC = [] {
    char pid[32] = {};
    if (!GetEnvironmentVariableA("FLTHOST_TEST_CTRL_C", pid, sizeof pid)) return false;
    bool sent = AttachConsole(static_cast<DWORD>(std::strtoul(pid, nullptr, 10))) &&
                SetConsoleCtrlHandler(nullptr, TRUE) && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    ExitProcess(sent ? 0 : 1);
}();

bool SendCtrlC(DWORD pid) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    SetEnvironmentVariableA("FLTHOST_TEST_CTRL_C", std::to_string(pid).c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION sender{};
    bool started = CreateProcessA(self, self, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                                  nullptr, &startup, &sender);
    SetEnvironmentVariableA("FLTHOST_TEST_CTRL_C", nullptr);
    if (!started) return false;
    WaitForSingleObject(sender.hProcess, 30000);
    DWORD code = 1;
    GetExitCodeProcess(sender.hProcess, &code);
    CloseHandle(sender.hThread);
    CloseHandle(sender.hProcess);
    return code == 0;
}
#endif

#if defined(_WIN32)
// Starts flthost with these standard handles (inheritable ones); `flags`
// for CreateProcess, such as CREATE_NEW_CONSOLE for a console of its own.
bool StartFlthost(const std::vector<std::string> &args, HANDLE in, HANDLE out, HANDLE err,
                  DWORD flags, PROCESS_INFORMATION *process) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::string line = "\"" + std::string(FLTHOST_PATH) + "\"";
    for (const std::string &arg : args) line += " \"" + arg + "\"";
    return CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &startup, process) != 0;
}
#endif

class FlthostFilesTest : public ScratchTest {};

#if defined(_WIN32)
// An RLE SGI file of one gray level in every channel, small whatever its
// size: every row's table entries point at the same packets.
std::string FlatRleSgi(int width, int height, int channels) {
    std::string packets;
    for (int left = width; left > 0; left -= 127)
        packets += {static_cast<char>(std::min(left, 127)), '\x40'};
    packets.push_back('\0');
    const size_t rows = static_cast<size_t>(height) * static_cast<size_t>(channels);
    std::string file(512, '\0');
    auto put = [&file](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            file[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
    };
    put(0, 0x01DA, 2);
    file[2] = 1;  // RLE
    file[3] = 1;
    put(4, 3, 2);
    put(6, static_cast<uint32_t>(width), 2);
    put(8, static_cast<uint32_t>(height), 2);
    put(10, static_cast<uint32_t>(channels), 2);
    put(16, 255, 4);
    const uint32_t data = static_cast<uint32_t>(512 + rows * 8);
    file.resize(data);
    for (size_t i = 0; i < rows; ++i) {
        put(512 + i * 4, data, 4);
        put(512 + rows * 4 + i * 4, static_cast<uint32_t>(packets.size()), 4);
    }
    return file + packets;
}
#endif

#if !defined(_WIN32)
// Runs a shell command line in the scratch directory, with $FLTHOST set.
RunResult Shell(const std::string &line, const fs::path &dir) {
    return RunProgram("/bin/sh", {"-c", "cd '" + dir.string() + "' && FLTHOST='" +
                                            std::string(FLTHOST_PATH) + "' && " + line},
                      dir);
}

struct Stopped {
    bool exited = false;  // by its own exit, not killed by the signal
    int status = -1;
    std::string err;
    std::vector<std::string> whileBlocked;  // temporaries seen before the signal
};
#endif

// Each signal while flthost waits for a FIFO's bytes, with the output's
// temporary and the input's spool both open: the handler removes them,
// names the file cut short and exits 128 + the signal.
TEST_F(FlthostFilesTest, SignalsLeaveNothingBehind) {
#if defined(_WIN32)
    // Ctrl-C while flthost waits for standard input's next bytes, and while
    // it decodes a 10000 x 10000 PNG (which flthost makes first from a small
    // RLE file). The event travels through a console: flthost gets one of
    // its own, and the test attaches to it to send the event.
    Image picture = TestPicture(300, 200, 3);
    const std::string big = Path("big.png");
    ASSERT_EQ(Flt({"load", Put("flat.sgi", FlatRleSgi(10000, 10000, 3)), big}).status, 0);
    fs::remove(Path("flat.sgi"));
    struct Case {
        std::vector<std::string> args;
        std::string input;       // for standard input; none when empty
        size_t temporaries;      // made before flthost waits or decodes
        std::string output;
    } cases[] = {
        {{"save", "-", Path("out.sgi"), "--rle"}, EncodePnm(picture, true), 2, Path("out.sgi")},
        {{"load", "-", Path("out.pam")}, EncodeSgiVerbatim(picture), 2, Path("out.pam")},
        {{"save", big, Path("big.sgi"), "--rle"}, "", 1, Path("big.sgi")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
        SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
        // Its own name each time: the console's host may hold it a moment longer.
        std::string errPath = Path("stopped-" + std::to_string(&c - cases) + ".err");
        HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(StartFlthost(c.args, readEnd, err, err, CREATE_NEW_CONSOLE, &process));
        CloseHandle(readEnd);
        CloseHandle(err);
        DWORD put = 0;
        if (!c.input.empty()) WriteFile(writeEnd, c.input.data(), 1000, &put, nullptr);
        // The output's temporary (and the spool): then flthost waits for
        // us, or decodes.
        for (int i = 0; i < 2000 && Leftovers().size() < c.temporaries; ++i) Sleep(5);
        EXPECT_EQ(Leftovers().size(), c.temporaries);
        Sleep(200);
        const ULONGLONG sent = GetTickCount64();
        EXPECT_TRUE(SendCtrlC(process.dwProcessId));
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
        // For the record, not a limit: how long the stop took.
        std::printf("stopped %lu ms after the Ctrl-C was sent\n",
                    static_cast<unsigned long>(GetTickCount64() - sent));
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        if (code == STILL_ACTIVE) TerminateProcess(process.hProcess, 1);
        CloseHandle(writeEnd);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        EXPECT_EQ(code, 130u);
        std::string said = ReadFile(errPath);
        EXPECT_NE(said.find(c.output + ": cut short by Ctrl-C"), std::string::npos) << said;
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(c.output));
    }
#else
    Image picture = TestPicture(300, 200, 3);
    const std::string pam = EncodePnm(picture, true);
    const std::string sgi = EncodeSgiVerbatim(picture);
    struct Case {
        std::vector<std::string> args;  // IN is the FIFO
        std::string input;
        std::string output;             // as the message names it
    } cases[] = {
        {{"save", "IN", Path("out.sgi"), "--rle"}, pam, Path("out.sgi")},
        {{"load", "IN", Path("out.png")}, sgi, Path("out.png")},
        {{"convert", "--to", "sgi", "IN", "-o", Path("dir")}, pam, Path("dir/in.sgi")},
    };
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
    const char *const names[] = {"SIGINT", "SIGTERM", "SIGHUP", "SIGXFSZ"};
    fs::create_directories(Path("dir"));
    const std::string fifo = Path("in");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The parent writes into a FIFO whose reader may be gone.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    for (bool named : {false, true}) {
        for (const Case &c : cases) {
            for (size_t s = 0; s < 4; ++s) {
                const int sig = signals[s];
                SCOPED_TRACE(c.args[0] + " " + names[s] + (named ? " named" : " nameless"));
                fs::path err = dir_ / "stopped.err";
                pid_t child = fork();
                if (child == 0) {
                    if (named) setenv("FLTHOST_TEMPORARIES", "named", 1);
                    else unsetenv("FLTHOST_TEMPORARIES");
                    // SIGXFSZ: a limit the spool passes with the first large write.
                    rlimit limit{64 * 1024, 64 * 1024};
                    if (sig == SIGXFSZ) setrlimit(RLIMIT_FSIZE, &limit);
                    signal(SIGPIPE, SIG_DFL);
                    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    int none = open("/dev/null", O_RDWR);
                    dup2(none, 0);
                    dup2(none, 1);
                    dup2(e, 2);
                    std::vector<std::string> args = c.args;
                    std::vector<char *> argv{const_cast<char *>(FLTHOST_PATH)};
                    for (std::string &arg : args) {
                        if (arg == "IN") arg = fifo;
                        argv.push_back(const_cast<char *>(arg.c_str()));
                    }
                    argv.push_back(nullptr);
                    execv(FLTHOST_PATH, argv.data());
                    _exit(127);
                }
                ASSERT_GT(child, 0);
                // Opening returns once flthost opened the FIFO: by then its
                // temporaries exist, and it waits for our bytes.
                int fd = open(fifo.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                Stopped stopped;
                stopped.whileBlocked = Leftovers();
                if (sig == SIGXFSZ) {
                    std::string bytes = c.input + std::string(512 * 1024, '\0');
                    for (size_t at = 0; at < bytes.size();) {
                        ssize_t put = write(fd, bytes.data() + at, bytes.size() - at);
                        if (put <= 0) break;
                        at += static_cast<size_t>(put);
                    }
                } else {
                    ASSERT_EQ(write(fd, c.input.data(), 1000), 1000);
                    kill(child, sig);
                }
                int wstatus = 0;
                ASSERT_EQ(waitpid(child, &wstatus, 0), child);
                close(fd);
                stopped.exited = WIFEXITED(wstatus);
                stopped.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
                stopped.err = ReadFile(err);
                fs::remove(err);

                EXPECT_TRUE(stopped.exited) << "killed by signal " << -stopped.status;
                EXPECT_EQ(stopped.status, 128 + sig);
                EXPECT_NE(stopped.err.find(c.output + ": cut short by " + names[s]),
                          std::string::npos)
                    << stopped.err;
                // Named temporaries were there to remove (output and spool).
                EXPECT_EQ(stopped.whileBlocked.size(), named ? 2u : 0u);
                EXPECT_EQ(Leftovers(), std::vector<std::string>{});
                EXPECT_FALSE(fs::exists(c.output));
            }
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
#endif
}

// The temporary's name does not grow with the target's: names up to the
// file system's 255 bytes work for every command.
// A reader that closes the pipe early (`flthost load x.sgi - | head -c 10`)
// ends the run quietly with 141 on both builds: by SIGPIPE on POSIX
// systems, by the write's own error on Windows.
TEST_F(FlthostFilesTest, AClosedPipeEndsTheRunQuietly) {
    const std::string sgi = Put("in.sgi", EncodeSgiVerbatim(TestPicture(300, 200, 3)));
    const std::string errPath = Path("closed.err");
    int status = -1;
#if defined(_WIN32)
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    CloseHandle(readEnd);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(StartFlthost({"load", sgi, "-"}, INVALID_HANDLE_VALUE, writeEnd, err, 0, &process));
    CloseHandle(writeEnd);
    CloseHandle(err);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    status = static_cast<int>(code);
#else
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(ends[1], 1);
        dup2(e, 2);
        execl(FLTHOST_PATH, FLTHOST_PATH, "load", sgi.c_str(), "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
#endif
    EXPECT_EQ(status, 141);
    EXPECT_EQ(ReadFile(errPath), "");
}

TEST_F(FlthostFilesTest, LongNamesWork) {
#if defined(_WIN32)
    GTEST_SKIP() << "paths past MAX_PATH need a long-path-aware build";
#else
    Image picture = TestPicture(30, 5, 3);
    for (size_t length : {236u, 245u, 255u}) {
        SCOPED_TRACE(length);
        std::string stem(length - 4, 'n');
        std::string pam = Put(stem + ".pam", EncodePnm(picture, true));
        std::string sgi = Path(stem + ".sgi");
        std::string back = Path(std::string(length - 4, 'b') + ".ppm");
        RunResult save = Flt({"save", pam, sgi, "--rle"});
        EXPECT_EQ(save.status, 0) << save.err;
        RunResult load = Flt({"load", sgi, back});
        EXPECT_EQ(load.status, 0) << load.err;
        EXPECT_EQ(DecodePnm(ReadFile(back)), picture);
        RunResult convert = Flt({"convert", "--to", "sgi", pam, "-o", Path("out")});
        EXPECT_EQ(convert.status, 0) << convert.err;
        EXPECT_EQ(LoadPam(Path("out/" + stem + ".sgi")), picture);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        fs::remove_all(Path("out"));
        fs::remove(pam);
        fs::remove(sgi);
        fs::remove(back);
    }
#endif
}

// A replaced file keeps its permission bits; a symbolic link is followed
// (the file it names is replaced); a hard link's other names keep the old
// file, as with sed -i; an output that is the input itself is refused.
TEST_F(FlthostFilesTest, ReplacingAFileKeepsWhatTheUserSet) {
    Image oldPicture = TestPicture(20, 4, 3, 1), newPicture = TestPicture(20, 4, 3, 2);
    const std::string oldSgi = EncodeSgiVerbatim(oldPicture);
    const std::string in = Put("in.pam", EncodePnm(newPicture, true));
#if !defined(_WIN32)
    for (int mode : {0600, 0640, 0755, 0444}) {
        SCOPED_TRACE(mode);
        std::string target = Put("moded.sgi", oldSgi);
        ASSERT_EQ(chmod(target.c_str(), static_cast<mode_t>(mode)), 0);
        RunResult run = Flt({"save", in, target});
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode));
        EXPECT_EQ(ReadFile(target), EncodeSgiVerbatim(newPicture));
        fs::remove(target);
    }

    std::string real = Put("real.sgi", oldSgi);
    fs::create_symlink("real.sgi", Path("link.sgi"));
    RunResult viaLink = Flt({"save", in, Path("link.sgi")});
    ASSERT_EQ(viaLink.status, 0) << viaLink.err;
    EXPECT_TRUE(fs::is_symlink(Path("link.sgi")));
    EXPECT_EQ(ReadFile(real), EncodeSgiVerbatim(newPicture));

    std::string first = Put("first.sgi", oldSgi);
    fs::create_hard_link(first, Path("second.sgi"));
    RunResult viaHardLink = Flt({"save", in, first});
    ASSERT_EQ(viaHardLink.status, 0) << viaHardLink.err;
    EXPECT_EQ(ReadFile(first), EncodeSgiVerbatim(newPicture));
    EXPECT_EQ(ReadFile(Path("second.sgi")), oldSgi);
    fs::create_hard_link(Path("second.sgi"), Path("alias.pam"));
#else
    // Windows' one permission bit: a read-only file is replaced and stays read-only.
    std::string target = Put("readonly.sgi", oldSgi);
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY));
    RunResult overReadOnly = Flt({"save", in, target});
    ASSERT_EQ(overReadOnly.status, 0) << overReadOnly.err;
    EXPECT_NE(GetFileAttributesA(target.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(ReadFile(target), EncodeSgiVerbatim(newPicture));
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
#endif

    // x.png that is really SGI: loading it onto itself would destroy it.
    // (save and convert may write over their input: see InPlace below.)
    std::string disguised = Put("x.png", oldSgi);
    struct Case {
        std::vector<std::string> args;
        std::string victim;
    } cases[] = {
        {{"load", disguised, disguised}, disguised},
#if !defined(_WIN32)
        {{"load", Path("second.sgi"), Path("alias.pam")}, Path("second.sgi")},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " onto " + c.victim);
        RunResult run = Flt(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("is the input file"), std::string::npos) << run.err;
        EXPECT_EQ(ReadFile(c.victim), oldSgi);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Standard input, /dev/stdin and FIFOs as inputs of load, save and
// convert: spooled beside the output and gone afterwards.
#if !defined(_WIN32)
// A second user's id for files planted by someone else: "flthost-peer",
// made where this runs as root (CI) and it is missing; -1 elsewhere.
int SecondUser() {
    if (geteuid() != 0) return -1;
    if (!getpwnam("flthost-peer") &&
        std::system("useradd --system --no-create-home --shell /usr/sbin/nologin flthost-peer "
                    ">/dev/null 2>&1") != 0)
        return -1;
    const passwd *peer = getpwnam("flthost-peer");
    return peer ? static_cast<int>(peer->pw_uid) : -1;
}

// In a sticky folder everyone may write to, a name planted by another user
// is neither followed nor replaced, whoever runs flthost; the caller's own
// links, and the folder owner's, still are.
TEST_F(FlthostFilesTest, SharedStickyFoldersKeepOtherUsersPlantsOut) {
    const int peer = SecondUser();
    if (peer < 0) GTEST_SKIP() << "needs root, to make files owned by a second user";
    const uid_t me = geteuid();
    const Image picture = TestPicture(6, 3, 3);
    fs::create_directories(dir_ / "src");
    Put("src/in.sgi", EncodeSgiVerbatim(picture));
    Put("src/in.png", EncodePngStored(picture, 2));
    fs::create_directories(dir_ / "private");
    ASSERT_EQ(chmod(Path("private").c_str(), 0755), 0);
    const std::string secret = Path("private/secret");
    const std::string fifo = Path("private/fifo");
    struct Case {
        const char *what;
        int folderOwner;  // of the sticky folder
        int nameOwner;    // of what stands at the output name
        bool fifo;        // a link to a FIFO, or else to `secret`; planted: a file there
        bool link;
        bool refused;
    } cases[] = {
        {"another user's link", 0, peer, false, true, true},
        {"another user's link to a FIFO", 0, peer, true, true, true},
        {"another user's planted file", 0, peer, false, false, true},
        {"the caller's own link", 0, static_cast<int>(me), false, true, false},
        {"the folder owner's link", peer, peer, false, true, false},
    };
    struct Command {
        std::vector<std::string> args;
        const char *name;
    } commands[] = {
        {{"load", Path("src/in.sgi"), Path("shared/out.png")}, "out.png"},
        {{"save", Path("src/in.png"), Path("shared/out.sgi")}, "out.sgi"},
        {{"convert", "-q", Path("src/in.sgi"), "-o", Path("shared")}, "in.png"},
    };
    for (const Case &c : cases) {
        for (const Command &command : commands) {
            SCOPED_TRACE(std::string(c.what) + ", " + command.args[0]);
            fs::remove_all(dir_ / "shared");
            fs::create_directories(dir_ / "shared");
            ASSERT_EQ(chown(Path("shared").c_str(), static_cast<uid_t>(c.folderOwner), 0), 0);
            ASSERT_EQ(chmod(Path("shared").c_str(), 01777), 0);
            Put("private/secret", "root's own");
            ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
            fs::remove(fifo);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
            ASSERT_EQ(chown(fifo.c_str(), static_cast<uid_t>(peer), 0), 0);
            // A reader held open: were the FIFO written to, the bytes would wait here.
            const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            const std::string name = Path(std::string("shared/") + command.name);
            if (c.link) {
                fs::create_symlink(c.fifo ? fifo : secret, name);
            } else {
                Put(std::string("shared/") + command.name, "planted");
                ASSERT_EQ(chmod(name.c_str(), 0666), 0);
            }
            ASSERT_EQ(lchown(name.c_str(), static_cast<uid_t>(c.nameOwner), 0), 0);

            RunResult run = Flt(command.args);
            char byte = 0;
            const bool fifoWritten = read(reader, &byte, 1) > 0;
            close(reader);
            EXPECT_FALSE(fifoWritten);
            if (c.refused) {
                EXPECT_EQ(run.status, 1);
                EXPECT_NE(run.err.find("shared folder"), std::string::npos) << run.err;
                EXPECT_EQ(ReadFile(secret), "root's own");
                if (!c.link) {
                    EXPECT_EQ(ReadFile(name), "planted");
                    struct stat st {};
                    ASSERT_EQ(stat(name.c_str(), &st), 0);
                    EXPECT_EQ(st.st_uid, static_cast<uid_t>(peer));
                }
            } else {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_TRUE(fs::is_symlink(name));
                EXPECT_NE(ReadFile(secret), "root's own");  // the link's target was replaced
            }
        }
    }
}

// A replaced file keeps its mode and owner only where they stay its
// owner's: another user's mode on the caller's file would let that user
// rewrite it. Root gives the file back to its owner; anyone else gets a
// file of their own with a new file's mode.
TEST_F(FlthostFilesTest, AReplacedFileKeepsItsModeOnlyForItsOwner) {
    const int peer = SecondUser();
    if (peer < 0 || std::system("runuser --help >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and runuser, to run as a second user";
    const mode_t umaskNow = umask(022);
    umask(umaskNow);
    const Image picture = TestPicture(6, 3, 3);
    fs::create_directories(dir_ / "open");
    ASSERT_EQ(chmod(Path("open").c_str(), 0777), 0);  // writable by all, not sticky
    const std::string in = Put("open/in.pam", EncodePnm(picture, true));
    const std::string out = Path("open/out.sgi");
    // The peer runs a copy of flthost and its module: the build tree may lie
    // in a folder only its owner may enter (a checkout in mktemp -d).
    const fs::path bin = dir_ / "bin", built = fs::path(FLTHOST_PATH).parent_path();
    fs::create_directories(bin);
    for (const fs::directory_entry &entry : fs::directory_iterator(built)) {
        const std::string name = entry.path().filename().string();
        if (name == "flthost" || name.rfind("libsgiflt.so", 0) == 0)
            fs::copy(entry.path(), bin / name, fs::copy_options::copy_symlinks);
    }
    const std::string peerFlthost = (bin / "flthost").string();
    struct Case {
        bool asPeer;   // who runs flthost (else root)
        int owner;     // of the file replaced
        mode_t mode;   // its mode
        int newOwner;  // afterwards
        mode_t newMode;
    } cases[] = {
        {true, 0, 0646, peer, 0666 & ~umaskNow},  // root's file, replaced by the peer
        {true, peer, 0640, peer, 0640},           // the peer's own
        {false, peer, 0606, peer, 0606},          // root hands it back
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.asPeer ? "peer" : "root") + " over a file of " +
                     std::to_string(c.owner));
        Put("open/out.sgi", "old");
        ASSERT_EQ(chown(out.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(0)), 0);
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        RunResult run = c.asPeer ? RunProgram("/usr/sbin/runuser",
                                              {"-u", "flthost-peer", "--", peerFlthost, "save", in, out},
                                              dir_)
                                 : Flt({"save", in, out});
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(c.newOwner));
        EXPECT_EQ(st.st_mode & 07777, c.newMode);
        EXPECT_EQ(LoadPam(out), picture);
    }
}
#endif

#if !defined(_WIN32)
// load to PNG reads its input twice (the colours, then the rows). While
// another program keeps renaming one of two pictures over the name, every
// run gives one of them exactly, or says the file changed: never a mixture,
// such as one file's palette indexing the other's rows.
TEST_F(FlthostFilesTest, AnInputReplacedDuringALoadIsNeverMixed) {
    // Same size, different colours: left red, right green; or all blue.
    Image halves{512, 512, 3, std::vector<uint8_t>(512 * 512 * 3, 0)};
    Image blue = halves;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            halves.pixels[halves.At(x, y, x < 256 ? 0 : 1)] = 255;
            blue.pixels[blue.At(x, y, 2)] = 255;
        }
    const std::string a = Put("a.sgi", EncodeSgiVerbatim(halves));
    const std::string b = Put("b.sgi", EncodeSgiVerbatim(blue));
    const std::string in = Path("in.sgi"), spare = Path("spare.sgi");
    fs::copy_file(a, in);
    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        for (int i = 0; !stop.load(); ++i) {
            fs::remove(spare);
            if (link((i % 2 ? a : b).c_str(), spare.c_str()) == 0) rename(spare.c_str(), in.c_str());
            usleep(100);
        }
    });
    int mixed = 0, changed = 0, whole = 0;
    for (int run = 0; run < 60; ++run) {
        RunResult load = Flt({"load", in, Path("out.png")});
        if (load.status == 1 && load.err.find("changed while it was read") != std::string::npos) {
            ++changed;
            continue;
        }
        EXPECT_EQ(load.status, 0) << load.err;
        RunResult back = Flt({"save", Path("out.png"), Path("back.sgi")});
        ASSERT_EQ(back.status, 0) << back.err;
        const std::string picture = ReadFile(Path("back.sgi"));
        if (picture == ReadFile(a) || picture == ReadFile(b))
            ++whole;
        else
            ++mixed;
    }
    stop = true;
    renamer.join();
    EXPECT_EQ(mixed, 0) << whole << " whole, " << changed << " refused";
}
#endif

#if !defined(_WIN32)
// Writing to standard output makes its temporaries in TMPDIR, never in the
// current folder, which may be one nobody can write to (here: removed).
TEST_F(FlthostFilesTest, StandardOutputNeedsNoWritableCurrentFolder) {
    const Image picture = TestPicture(30, 5, 3);
    const std::string sgi = Put("in.sgi", EncodeSgiVerbatim(picture));
    const std::string png = Put("in.png", EncodePngStored(picture, 2));
    fs::create_directories(dir_ / "tmp");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"save", sgi, "-"}, {"save", png, "-"}, {"load", sgi, "-"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        RunResult run = RunProgram(
            "/bin/sh",
            {"-c", "mkdir \"$0/gone\" && cd \"$0/gone\" && rmdir \"$0/gone\" && TMPDIR=\"$0/tmp\" exec \"$@\"",
             dir_.string(), FLTHOST_PATH, args[0], args[1], args[2]},
            dir_);
        EXPECT_EQ(run.status, 0) << run.err;
        if (args[0] == "save")
            EXPECT_EQ(run.out, EncodeSgiVerbatim(picture));
        else
            EXPECT_EQ(DecodePnm(run.out), picture);
    }
}
#endif

TEST_F(FlthostFilesTest, PipesAndDashAreInputs) {
    Image picture = TestPicture(301, 9, 4);
    Put("in.pam", EncodePnm(picture, true));
    Put("in.sgi", EncodeSgiVerbatim(picture));
    ASSERT_EQ(Flt({"save", Path("in.sgi"), Path("rle.sgi"), "--rle"}).status, 0);
#if defined(_WIN32)
    // Standard input from a file: "-" is spooled all the same.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string output;
    } cases[] = {
        {{"save", "-", Path("out.sgi")}, Path("in.pam"), Path("out.sgi")},
        {{"load", "-", Path("out.pam")}, Path("in.sgi"), Path("out.pam")},
        {{"load", "-", Path("out.pam")}, Path("rle.sgi"), Path("out.pam")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " from " + c.input);
        RunResult run = Flt(c.args, c.input);
        ASSERT_EQ(run.status, 0) << run.err;
        Image got = c.args[0] == "save" ? LoadPam(c.output) : DecodePnm(ReadFile(c.output));
        EXPECT_EQ(got, picture);
        fs::remove(c.output);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
#else
    struct Case {
        std::string line;    // run by sh in the scratch directory
        std::string output;  // what it writes
    } cases[] = {
        {"cat in.pam | $FLTHOST save - out.sgi", "out.sgi"},
        {"cat in.pam | $FLTHOST save /dev/stdin out.sgi --rle", "out.sgi"},
        {"$FLTHOST save - out.sgi < in.pam", "out.sgi"},
        {"mkfifo f && (cat in.pam > f &) && $FLTHOST save f out.sgi", "out.sgi"},
        {"cat in.sgi | $FLTHOST load - out.pam", "out.pam"},
        {"cat rle.sgi | $FLTHOST load /dev/stdin out.pam", "out.pam"},
        {"mkfifo f && (cat in.sgi > f &) && $FLTHOST load f out.pam", "out.pam"},
        {"cat rle.sgi | $FLTHOST load - - > out.pam", "out.pam"},
        {"mkfifo f && (cat in.pam > f &) && $FLTHOST convert --to sgi f -o o && mv o/f.sgi out.sgi",
         "out.sgi"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        RunResult run = Shell(c.line, dir_);
        ASSERT_EQ(run.status, 0) << run.err;
        Image got = c.output == "out.sgi" ? LoadPam(Path(c.output)) : DecodePnm(ReadFile(Path(c.output)));
        EXPECT_EQ(got, picture);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        fs::remove(Path(c.output));
        fs::remove(Path("f"));
    }

    // What went wrong names the pipe.
    RunResult empty = Shell("printf '' | $FLTHOST save - out.sgi", dir_);
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("standard input: "), std::string::npos) << empty.err;
    EXPECT_NE(empty.err.find("reading from a pipe: it was empty"), std::string::npos) << empty.err;
    RunResult cut = Shell("head -c 700 in.sgi | $FLTHOST load - out.pam", dir_);
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("reading from a pipe"), std::string::npos) << cut.err;
    EXPECT_FALSE(fs::exists(Path("out.pam")) || fs::exists(Path("out.sgi")));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
#endif
}

#if !defined(_WIN32)
// convert chooses the output by the input's bytes, whatever the input is
// and whatever its name says: SGI to PNG, others to SGI, a FIFO as a
// regular file (spooled beside its output, not in the system's folder),
// and the summary counts the bytes it read.
TEST_F(FlthostFilesTest, ConvertTellsEveryInputByItsContent) {
    Image picture = TestPicture(31, 9, 3);
    Put("in.sgi", EncodeSgiVerbatim(picture));
    Put("in.pam", EncodePnm(picture, true));
    struct Case {
        std::string line;    // run by sh in the scratch directory
        std::string output;  // what it writes
        std::string input;   // whose bytes it reads
    } cases[] = {
        {"mkfifo f && (cat in.sgi > f &) && TMPDIR=/nonexistent $FLTHOST convert f -o o", "o/f.png", "in.sgi"},
        {"mkfifo f && (cat in.pam > f &) && TMPDIR=/nonexistent $FLTHOST convert f -o o", "o/f.sgi", "in.pam"},
        {"cp in.sgi f && $FLTHOST convert f -o o", "o/f.png", "in.sgi"},
        {"cp in.pam f && $FLTHOST convert f -o o", "o/f.sgi", "in.pam"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        RunResult run = Shell(c.line, dir_);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(fs::exists(Path(c.output))) << run.err;
        const std::string read = std::to_string(fs::file_size(Path(c.input))) + " bytes read";
        EXPECT_NE(run.err.find("1 of 1 files done, " + read), std::string::npos) << run.err;
        if (c.output.back() == 'i')
            EXPECT_EQ(LoadPam(Path(c.output)), picture);
        else
            EXPECT_EQ(ReadFile(Path(c.output)).substr(0, 4), "\x89PNG");
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        fs::remove_all(Path("o"));
        fs::remove(Path("f"));
    }
}
#endif

// Standard input and output both ways, on both builds: info -, save to -
// (the module writes a nameless temporary first), load to - or
// /dev/stdout as the kind --to names (PAM by default).
#if !defined(_WIN32)
// The saver seeks in what it writes: a FIFO's reader gets the complete
// file, as a regular file holds it, and a device (or a link to one) takes
// it as well, in both storages.
TEST_F(FlthostFilesTest, SgiOutputsThatCannotSeekGetTheWholeFile) {
    const std::string pam = Put("in.pam", EncodePnm(TestPicture(301, 9, 3), true));
    fs::create_symlink("/dev/null", Path("null.sgi"));
    ASSERT_EQ(mkfifo(Path("fifo.sgi").c_str(), 0600), 0);
    for (const char *storage : {"--rle", "-q"}) {
        SCOPED_TRACE(storage);
        RunResult regular = Flt({"save", pam, Path("regular.sgi"), storage});
        ASSERT_EQ(regular.status, 0) << regular.err;
        std::string received;
        std::thread reader([&] { received = ReadFile(Path("fifo.sgi")); });
        RunResult toFifo = Flt({"save", pam, Path("fifo.sgi"), storage});
        reader.join();
        EXPECT_EQ(toFifo.status, 0) << toFifo.err;
        EXPECT_EQ(received, ReadFile(Path("regular.sgi")));
        RunResult toNull = Flt({"save", pam, Path("null.sgi"), storage});
        EXPECT_EQ(toNull.status, 0) << toNull.err;
        EXPECT_TRUE(fs::is_symlink(Path("null.sgi")));
    }
}
#endif

TEST_F(FlthostFilesTest, PipesGoBothWays) {
    Image picture = TestPicture(301, 9, 3);
    const std::string pam = Put("in.pam", EncodePnm(picture, true));
    const std::string sgi = Put("in.sgi", EncodeSgiVerbatim(picture));
    struct Case {
        std::vector<std::string> args;
        std::string input;  // standard input's file, or none
        const char *gives;  // what standard output holds: sgi, pam, ppm, png or info
    } cases[] = {
        {{"info", "-"}, sgi, "info"},
        {{"save", pam, "-"}, "", "sgi"},
        {{"save", "-", "-", "--rle"}, pam, "sgi"},
        {{"save", pam, "/dev/stdout"}, "", "sgi"},
        {{"load", sgi, "-"}, "", "pam"},
        {{"load", "-", "-", "--to", "ppm"}, sgi, "ppm"},
        {{"load", sgi, "/dev/stdout", "--to=png"}, "", "png"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        RunResult run = Flt(c.args, c.input);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string gives = c.gives;
        if (gives == "info") {
            EXPECT_EQ(TrimLine(run.out),
                      "standard input: 301 x 9, 24 bits per pixel, verbatim, 3 channels, 1 byte per sample");
        } else if (gives == "pam" || gives == "ppm") {
            EXPECT_EQ(run.out.substr(0, 2), gives == "pam" ? "P7" : "P6");
            EXPECT_EQ(DecodePnm(run.out), picture);
        } else {
            // SGI and PNG go through save to be read back.
            EXPECT_EQ(run.out.substr(0, gives == "sgi" ? 2 : 4),
                      gives == "sgi" ? std::string("\x01\xDA", 2) : "\x89PNG");
            const std::string back = Put("back." + gives, run.out);
            if (gives == "png") {
                ASSERT_EQ(Flt({"save", back, Path("back.sgi")}).status, 0);
            }
            EXPECT_EQ(LoadPam(Path("back.sgi")), picture);
        }
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
    // load writes no SGI; convert has no name for standard input's output.
    RunResult toSgi = Flt({"load", sgi, "-", "--to", "sgi"});
    EXPECT_EQ(toSgi.status, 2);
    EXPECT_NE(toSgi.err.find("save"), std::string::npos) << toSgi.err;
    RunResult convert = Flt({"convert", "-", "-o", Path("o")}, pam);
    EXPECT_EQ(convert.status, 2);
    EXPECT_NE(convert.err.find("standard input has no name"), std::string::npos) << convert.err;
}

// The output may be the input itself, as with sed -i: the result goes to
// a temporary put in place once the input is read through. Only a target
// written directly (a FIFO) is refused.
#if !defined(_WIN32)
// In place, the new file is on the disk before it takes the input's name:
// a crash then leaves the old file or the new one. Seen in the system
// calls: an fsync before the rename onto the input, and none for a new file.
TEST_F(FlthostFilesTest, InPlaceSavesReachTheDiskBeforeTheRename) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
    const std::string sgi = Put("x.sgi", EncodeSgiVerbatim(TestPicture(130, 7, 4)));
    struct Case {
        std::vector<std::string> args;
        bool synced;
    } cases[] = {
        {{"save", sgi, sgi, "--rle"}, true},
        {{"convert", "-q", "--to", "sgi", sgi, "-o", dir_.string()}, true},
        {{"save", sgi, Path("other.sgi")}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " to " + c.args[2]);
        // LeakSanitizer cannot run under ptrace: off for a sanitized build.
        std::vector<std::string> args{"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                      "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
                                      Path("calls"), FLTHOST_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = RunProgram("/usr/bin/strace", args, dir_);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string calls = ReadFile(Path("calls"));
        const size_t sync = calls.find("fsync(");
        const size_t rename = calls.find("rename");
        ASSERT_NE(rename, std::string::npos) << calls;
        if (c.synced)
            EXPECT_LT(sync, rename) << calls;
        else
            EXPECT_EQ(sync, std::string::npos) << calls;
    }
}
#endif

TEST_F(FlthostFilesTest, InPlaceSaveAndConvertRecompress) {
    Image picture = TestPicture(130, 7, 4);
    const std::string sgi = Put("x.sgi", EncodeSgiVerbatim(picture));
#if !defined(_WIN32)
    fs::permissions(sgi, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    struct Case {
        std::vector<std::string> args;
        const char *storage;  // as info says it afterwards
    } cases[] = {
        {{"save", sgi, sgi, "--rle"}, ", RLE,"},
        {{"save", sgi, sgi}, ", verbatim,"},
        {{"convert", "--to", "sgi", "--rle", sgi, "-o", dir_.string()}, ", RLE,"},
        {{"convert", "-q", "--to", "sgi", sgi, "-o", dir_.string()}, ", verbatim,"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        RunResult run = Flt(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        RunResult info = Flt({"info", sgi});
        EXPECT_NE(info.out.find(c.storage), std::string::npos) << info.out;
        EXPECT_EQ(LoadPam(sgi), picture);
        fs::remove(Path("loaded.pam"));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
#if !defined(_WIN32)
        EXPECT_EQ(fs::status(sgi).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    }
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo(Path("f.sgi").c_str(), 0600), 0);
    RunResult fifo = Flt({"save", Path("f.sgi"), Path("f.sgi")});
    EXPECT_EQ(fifo.status, 1);
    EXPECT_NE(fifo.err.find("is the input file"), std::string::npos) << fifo.err;
#endif
}

// POSIX temporaries: the owner's alone (0600) while the run waits on its
// input, then the kept mode (or a new file's, by the umask); names with a
// random part, so that a leftover named with this run's PID, as a killed
// run leaves, neither blocks it nor is removed by its signal handler.
TEST_F(FlthostFilesTest, TemporariesAreTheOwnersAloneAndTheirOwn) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX modes and signals";
#else
    const std::string pam = EncodePnm(TestPicture(300, 20, 3), true);
    const std::string fifo = Path("in");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    // flthost save FIFO OUT with `umask`, named temporaries or not, and a
    // file ".flthost-PID-0" of its own PID made first; returns its PID.
    auto start = [&](const std::string &out, mode_t mask, bool named) {
        pid_t child = fork();
        if (child == 0) {
            if (named) setenv("FLTHOST_TEMPORARIES", "named", 1);
            else unsetenv("FLTHOST_TEMPORARIES");
            umask(mask);
            WriteFile(dir_ / (".flthost-" + std::to_string(getpid()) + "-0"), "foreign");
            int none = open("/dev/null", O_RDWR);
            dup2(none, 0);
            dup2(none, 1);
            dup2(none, 2);
            execl(FLTHOST_PATH, FLTHOST_PATH, "save", fifo.c_str(), out.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return child;
    };
    // The FIFO's writing end once flthost opened it for reading, by then
    // with its temporaries made; -1 if flthost ended first.
    auto feed = [&](pid_t child) {
        for (int i = 0; i < 4000; ++i) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, 0);
                return fd;
            }
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) return -1;
            usleep(5000);
        }
        return -1;
    };
    auto finish = [](pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    auto mode = [](const fs::path &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    const std::string kept = Put("kept.sgi", "old");
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    struct Case {
        std::string out;
        mode_t umask;
        mode_t expected;  // the finished file's
    } cases[] = {
        {kept, 022, 0640},
        {Path("new.sgi"), 027, 0640},
        {Path("open.sgi"), 002, 0664},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        pid_t child = start(c.out, c.umask, true);
        int fd = feed(child);
        ASSERT_GE(fd, 0) << "flthost ended before it read its input";
        const std::string foreign = ".flthost-" + std::to_string(child) + "-0";
        std::vector<std::string> temporaries = Leftovers();
        EXPECT_EQ(temporaries.size(), 3u);  // the output's, the spool and the foreign one
        for (const std::string &name : temporaries) {
            if (name == foreign) continue;
            EXPECT_EQ(mode(dir_ / name), 0600u) << name;
        }
        ASSERT_EQ(write(fd, pam.data(), pam.size()), static_cast<ssize_t>(pam.size()));
        close(fd);
        EXPECT_EQ(finish(child), 0);
        EXPECT_EQ(mode(c.out), c.expected);
        EXPECT_EQ(ReadFile(dir_ / foreign), "foreign");
        fs::remove(dir_ / foreign);
    }
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "nameless");
        pid_t child = start(Path("stopped.sgi"), 022, named);
        int fd = feed(child);
        ASSERT_GE(fd, 0) << "flthost ended before it read its input";
        ASSERT_EQ(write(fd, pam.data(), 1000), 1000);
        kill(child, SIGTERM);
        EXPECT_EQ(finish(child), 143);
        close(fd);
        const std::string foreign = ".flthost-" + std::to_string(child) + "-0";
        EXPECT_EQ(Leftovers(), std::vector<std::string>{foreign});
        EXPECT_EQ(ReadFile(dir_ / foreign), "foreign");
        fs::remove(dir_ / foreign);
    }
    sigaction(SIGPIPE, &old, nullptr);
#endif
}

// A message says what is wrong, not what that led to.
TEST_F(FlthostFilesTest, MessagesNameTheCause) {
    Image picture = TestPicture(40, 6, 3);
    std::string sgi = EncodeSgiVerbatim(picture);
    std::string good = Put("good.sgi", sgi);
    std::string ppm = Put("in.ppm", EncodePnm(picture));
    fs::create_directories(Path("folder.sgi"));
    auto withHeader = [&](const char *name, size_t at, int value) {
        std::string bytes = sgi;
        bytes[at] = static_cast<char>(value >> 8);
        bytes[at + 1] = static_cast<char>(value);
        return Put(name, bytes);
    };
    std::string negative = withHeader("negative.sgi", 6, 40000);  // the module reads -25536
    std::string noRows = withHeader("norows.sgi", 8, 0);
    std::string noChannels = withHeader("nochannels.sgi", 10, 0);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;
    } cases[] = {
        {{"info", Path("folder.sgi")}, {"folder.sgi: is a directory"}},
        {{"load", Path("folder.sgi"), Path("t.pam")}, {"folder.sgi: is a directory"}},
        {{"save", Path("folder.sgi"), Path("t.sgi")}, {"folder.sgi: is a directory"}},
        {{"save", ppm, Path("no-such-dir/t.sgi")}, {"t.sgi: ", "no folder ", "no-such-dir ("}},
        {{"load", good, Path("no-such-dir/t.pam")}, {"t.pam: ", "no folder ", "no-such-dir ("}},
        {{"save", ppm, ppm + "/t.sgi"}, {"t.sgi: ", "in.ppm (it is not a folder)"}},
        {{"info", ppm}, {"in.ppm: a PNM image, not SGI"}},
        {{"info", Put("x.png", EncodePngStored(picture, 2))}, {"x.png: a PNG image, not SGI"}},
        {{"load", Path("x.png"), Path("t.pam")}, {"x.png: a PNG image, not SGI"}},
        {{"info", negative}, {"negative.sgi: ", "40000 x 6 pixels", "1 to 32767 pixels a side"}},
        {{"load", negative, Path("t.pam")}, {"negative.sgi: ", "40000 x 6", "1 to 32767"}},
        {{"info", noRows}, {"norows.sgi: ", "40 x 0 pixels", "1 to 32767"}},
        {{"info", noChannels}, {"nochannels.sgi: ", ", 0 channels", "1 to 4 channels"}},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        RunResult run = Flt(c.args);
        EXPECT_EQ(run.status, 1) << run.err;
        for (const std::string &text : c.says)
            EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_FALSE(fs::exists(Path("t.pam")) || fs::exists(Path("t.sgi")));
    }
    ASSERT_EQ(Flt({"load", good, Path("whole.png")}).status, 0);
    std::string png = ReadFile(Path("whole.png"));
    for (size_t keep : {size_t{20}, size_t{60}, png.size() - 20}) {
        SCOPED_TRACE(keep);
        RunResult run = Flt({"save", Put("cut.png", png.substr(0, keep)), Path("t.sgi")});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("cut.png: truncated PNG: "), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(Path("t.sgi")));
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Every input kind to every output kind, SGI to SGI included, at the depth
// asked; info gives the channels and the bytes per sample.
TEST_F(FlthostFilesTest, ConvertAndSaveCompleteTheSet) {
    Image rgba = TestPicture(130, 7, 4);
    Image rgb{rgba.width, rgba.height, 3, {}}, gray{rgba.width, rgba.height, 1, {}};
    for (size_t p = 0; p < rgba.pixels.size(); p += 4) {
        const uint8_t *px = &rgba.pixels[p];
        rgb.pixels.insert(rgb.pixels.end(), px, px + 3);
        gray.pixels.push_back(
            static_cast<uint8_t>((299u * px[0] + 587u * px[1] + 114u * px[2] + 500u) / 1000u));
    }
    std::string sgi = Put("a.sgi", EncodeSgiVerbatim(rgba));
    std::string pam = Put("b.pam", EncodePnm(rgba, true));

    // SGI to SGI: verbatim to RLE and back, byte-exact; then the depth.
    ASSERT_EQ(Flt({"save", sgi, Path("rle.sgi"), "--rle"}).status, 0);
    RunResult back = Flt({"save", Path("rle.sgi"), Path("verbatim.sgi")});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(ReadFile(Path("verbatim.sgi")), EncodeSgiVerbatim(rgba));
    ASSERT_EQ(Flt({"save", Path("rle.sgi"), Path("rgb.sgi"), "--bpp", "24"}).status, 0);
    EXPECT_EQ(ReadFile(Path("rgb.sgi")), EncodeSgiVerbatim(rgb));

    struct Case {
        std::vector<std::string> options;
        std::string from;
        std::string made;  // under out/
        const Image *expected;
    } cases[] = {
        {{"--to", "sgi"}, sgi, "a.sgi", &rgba},
        {{"--to", "sgi", "--bpp", "8", "--rle"}, sgi, "a.sgi", &gray},
        {{"--to", "sgi", "--bpp", "24"}, pam, "b.sgi", &rgb},
        {{}, pam, "b.sgi", &rgba},
        {{"--to", "pam"}, sgi, "a.pam", &rgba},
        {{"--to", "ppm"}, sgi, "a.ppm", &rgb},
        {{"--to", "pgm"}, sgi, "a.pgm", &gray},
        {{"--to", "ppm"}, pam, "b.ppm", &rgb},
        {{"--to", "pgm"}, pam, "b.pgm", &gray},
        {{"--to", "png"}, sgi, "a.png", &rgba},
        {{"--to", "png"}, pam, "b.png", &rgba},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"convert"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {c.from, "-o", Path("out")});
        std::string line;
        for (const std::string &arg : args) line += " " + arg;
        SCOPED_TRACE(line);
        RunResult run = Flt(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::string made = Path("out/" + c.made);
        Image got;
        if (c.made.size() > 4 && c.made.substr(c.made.size() - 4) == ".sgi") {
            got = LoadPam(made);
        } else if (c.made.substr(c.made.size() - 4) == ".png") {
            ASSERT_EQ(Flt({"save", made, Path("png.sgi")}).status, 0);
            got = LoadPam(Path("png.sgi"));
        } else {
            got = DecodePnm(ReadFile(made));
        }
        EXPECT_EQ(got, *c.expected);
        fs::remove_all(Path("out"));
    }

    std::string wide = EncodeSgiVerbatim(gray);
    wide[3] = 2;  // two bytes per sample in the header
    struct Info {
        std::string file;
        std::string line;
    } infos[] = {
        {sgi, ": 130 x 7, 32 bits per pixel, verbatim, 4 channels, 1 byte per sample"},
        {Path("rle.sgi"), ": 130 x 7, 32 bits per pixel, RLE, 4 channels, 1 byte per sample"},
        {Put("gray.sgi", EncodeSgiVerbatim(gray)), ": 130 x 7, 8 bits per pixel, verbatim, 1 channel, 1 byte per sample"},
        {Put("wide.sgi", wide), ": 130 x 7, 16 bits per pixel (loaded as 8), verbatim, 1 channel, 2 bytes per sample"},
    };
    for (const Info &info : infos) {
        RunResult run = Flt({"info", info.file});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(TrimLine(run.out), info.file + info.line);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
