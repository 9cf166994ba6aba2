// flthost with standard error on a terminal: the progress line, and what
// stays off a terminal.
#include <gtest/gtest.h>

#include "support/flthost_support.h"

#if !defined(_WIN32)
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace flthost_test;

class FlthostTerminalTest : public ScratchTest {
protected:
    // Runs flthost with standard error (and, with `allOnTerminal`, standard
    // output) on a new pseudo-terminal; returns what the terminal got. With
    // `interruptAfter`, SIGINT as soon as the terminal shows that text.
    RunResult OnTerminal(const std::vector<std::string> &args, bool allOnTerminal = false,
                         const std::string &interruptAfter = "") const {
        RunResult run;
#if !defined(_WIN32)
        int master = -1, slave = -1;
        winsize size{24, 80, 0, 0};
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return run;
        const std::string outPath = Path("terminal.out");
        pid_t child = fork();
        if (child == 0) {
            setenv("FLTHOST_PROGRESS_DELAY", "0", 1);
            setenv("TERM", "xterm-256color", 1);
            unsetenv("NO_COLOR");
            // A signal that finds nothing to stop fails the test, not hangs it.
            if (!interruptAfter.empty()) alarm(60);
            int none = open("/dev/null", O_RDONLY);
            int out = allOnTerminal ? slave : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(none, 0);
            dup2(out, 1);
            dup2(slave, 2);
            close(master);
            std::vector<char *> argv{const_cast<char *>(FLTHOST_PATH)};
            for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(FLTHOST_PATH, argv.data());
            _exit(127);
        }
        close(slave);
        char buffer[4096];
        bool interrupted = interruptAfter.empty();
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) {
            run.err.append(buffer, static_cast<size_t>(got));  // EIO once the child is gone
            if (!interrupted && run.err.find(interruptAfter) != std::string::npos)
                interrupted = kill(child, SIGINT) == 0;
        }
        close(master);
        int status = 0;
        waitpid(child, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#else
        (void)args;
        (void)allOnTerminal;
        (void)interruptAfter;
#endif
        return run;
    }
};

#if defined(_WIN32)
#define POSIX_TERMINAL_ONLY() GTEST_SKIP() << "pseudo-terminals are POSIX"
#else
#define POSIX_TERMINAL_ONLY() (void)0
#endif

TEST_F(FlthostTerminalTest, ProgressShowsOnATerminalOnly) {
    POSIX_TERMINAL_ONLY();
    Image picture = TestPicture(300, 200, 3);
    std::string sgi = Put("in.sgi", EncodeSgiVerbatim(picture));
    std::string ppm = Put("in.ppm", EncodePnm(picture));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;  // empty: nothing at all on the terminal
    } cases[] = {
        {{"load", sgi, Path("out.pam")}, {"in.sgi: ", "row 200 of 200", "rows/s", "left"}},
        {{"save", ppm, Path("out.sgi"), "--rle"}, {"in.ppm: ", "row 200 of 200", "100%"}},
        {{"convert", sgi, ppm, "-j", "1", "-o", Path("out")},
         {"converted 0 of 2 files", "converted 2 of 2 files", "in.ppm: ", "files done"}},
        {{"load", "-q", sgi, Path("out.pam")}, {}},
        {{"convert", "-q", sgi, "-o", Path("quiet")}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult run = OnTerminal(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        if (c.says.empty()) {
            EXPECT_EQ(run.err, "");
        }
        for (const std::string &text : c.says)
            EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    }
    // A PNG is decoded whole before the save, often the longer part of the
    // work: its rows show as they decode, then the save's.
    const std::string png = Put("in.png", EncodePngStored(picture, 2));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"convert", png, "-o", Path("png")},
          {"save", png, Path("png.sgi")}}) {
        RunResult run = OnTerminal(args);
        EXPECT_EQ(run.status, 0) << run.err;
        size_t lines = 0;
        for (size_t at = run.err.find("in.png: 100%, row 200 of 200"); at != std::string::npos;
             at = run.err.find("in.png: 100%, row 200 of 200", at + 1))
            ++lines;
        EXPECT_EQ(lines, 2u) << run.err;
    }

    // Off a terminal, nothing but the batch's summary.
    RunResult load = Flt({"load", sgi, Path("out.pam")});
    EXPECT_EQ(load.err, "");
    RunResult batch = Flt({"convert", sgi, "-o", Path("again")});
    EXPECT_EQ(batch.err.find("row "), std::string::npos) << batch.err;
    EXPECT_EQ(batch.err.find("converted"), std::string::npos) << batch.err;
}

// A stop while a progress line is up says so on a line of its own: the
// batch's line stays, the message below it.
TEST_F(FlthostTerminalTest, TheStopMessageStartsOnItsOwnLine) {
    POSIX_TERMINAL_ONLY();
#if !defined(_WIN32)
    const std::string ppm = Put("a.ppm", EncodePnm(TestPicture(30, 20, 3)));
    const std::string fifo = Path("b.ppm");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The second file waits for a writer that never comes (--to: its
    // bytes are not needed to name the output).
    RunResult run = OnTerminal({"convert", "--to", "sgi", "-j", "1", ppm, fifo, "-o", Path("out")}, false,
                               "converted 1 of 2 files");
    EXPECT_EQ(run.status, 130) << run.err;
    const size_t cut = run.err.find("b.sgi: cut short by SIGINT");
    ASSERT_NE(cut, std::string::npos) << run.err;
    const size_t start = run.err.rfind("flthost: ", cut);
    ASSERT_NE(start, std::string::npos) << run.err;
    EXPECT_GT(start, 0u);
    EXPECT_EQ(run.err.substr(0, start).back(), '\n') << run.err;
#endif
}

// view draws two pixels a cell, top over bottom, alpha over a gray
// checkerboard, fitted to the terminal's 80 columns; plain text elsewhere.
TEST_F(FlthostTerminalTest, ViewDrawsTheCellsColours) {
    POSIX_TERMINAL_ONLY();
    const Image picture{3, 3, 4, {255, 0, 0, 255,   0, 0, 0, 0,       0, 0, 255, 255,
                                  255, 255, 255, 255, 0, 0, 0, 255,   0, 255, 0, 128,
                                  100, 100, 100, 255, 9, 9, 9, 255,   7, 7, 7, 255}};
    const std::string sgi = Put("small.sgi", EncodeSgiVerbatim(picture));
    RunResult run = OnTerminal({"view", sgi}, true);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string half = "\xE2\x96\x80";
    // Top red over white; a transparent pixel is the checkerboard's light
    // gray over black; half-transparent green over the checkerboard.
    EXPECT_NE(run.err.find("\x1b[38;2;255;0;0m\x1b[48;2;255;255;255m" + half +
                           "\x1b[38;2;204;204;204m\x1b[48;2;0;0;0m" + half +
                           "\x1b[38;2;0;0;255m\x1b[48;2;102;230;102m" + half + "\x1b[0m"),
              std::string::npos)
        << run.err;
    // An odd last row has the terminal's own background below it.
    EXPECT_NE(run.err.find("\x1b[38;2;100;100;100m\x1b[49m" + half), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("small.sgi: 3 x 3, RGBA"), std::string::npos) << run.err;

    // Wider than the terminal: fitted to its width.
    Put("wide.ppm", EncodePnm(TestPicture(200, 20, 3)));
    RunResult wide = OnTerminal({"view", Path("wide.ppm")}, true);
    ASSERT_EQ(wide.status, 0) << wide.err;
    const std::string first = wide.err.substr(0, wide.err.find('\n'));
    size_t cells = 0;
    for (size_t at = first.find(half); at != std::string::npos; at = first.find(half, at + 1)) ++cells;
    EXPECT_EQ(cells, 80u);

    // Taller than the terminal's 24 lines at full width: fitted to its
    // height, the caption on the last line, the aspect kept (267 x 200
    // fills 46 pixel rows, 61 across).
    Put("tall.ppm", EncodePnm(TestPicture(267, 200, 3)));
    RunResult tall = OnTerminal({"view", Path("tall.ppm")}, true);
    ASSERT_EQ(tall.status, 0) << tall.err;
    EXPECT_EQ(std::count(tall.err.begin(), tall.err.end(), '\n'), 24) << tall.err;
    const std::string top = tall.err.substr(0, tall.err.find('\n'));
    size_t across = 0;
    for (size_t at = top.find(half); at != std::string::npos; at = top.find(half, at + 1)) ++across;
    EXPECT_EQ(across, 61u);

    // Off a terminal: one character a cell, no escapes.
    RunResult plain = Flt({"view", sgi});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 3);
    EXPECT_EQ(TrimLine(plain.out.substr(0, plain.out.find('\n'))).size(), 3u) << plain.out;
}

}  // namespace
