// flthost with standard error on a terminal: the progress line, and what
// stays off a terminal.
#include <gtest/gtest.h>

#include "support/flthost_support.h"

#if !defined(_WIN32)
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace flthost_test;

class FlthostTerminalTest : public ScratchTest {
protected:
    // Runs flthost with standard error (and, with `allOnTerminal`, standard
    // output) on a new pseudo-terminal; returns what the terminal got.
    RunResult OnTerminal(const std::vector<std::string> &args, bool allOnTerminal = false) const {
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
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
            run.err.append(buffer, static_cast<size_t>(got));  // EIO once the child is gone
        close(master);
        int status = 0;
        waitpid(child, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#else
        (void)args;
        (void)allOnTerminal;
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
    // Off a terminal, nothing but the batch's summary.
    RunResult load = Flt({"load", sgi, Path("out.pam")});
    EXPECT_EQ(load.err, "");
    RunResult batch = Flt({"convert", sgi, "-o", Path("again")});
    EXPECT_EQ(batch.err.find("row "), std::string::npos) << batch.err;
    EXPECT_EQ(batch.err.find("converted"), std::string::npos) << batch.err;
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

    // Off a terminal: one character a cell, no escapes.
    RunResult plain = Flt({"view", sgi});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 3);
    EXPECT_EQ(TrimLine(plain.out.substr(0, plain.out.find('\n'))).size(), 3u) << plain.out;
}

}  // namespace
