// flthost with standard error on a terminal: the progress line, and what
// stays off a terminal.
#include <gtest/gtest.h>

#include "flthost_support.h"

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
        // Where `openpty` fails, and on Windows, the caller gets this result with nothing filled
        // in.
        RunResult run;
#if !defined(_WIN32)
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
        const std::string outPath = Path("terminal.out");
        pid_t child = fork();
        if (child == 0) {
            // Set after the fork, so the variable reaches the child alone and the later `Flt` runs
            // of this process do not inherit it.
            setenv("FLTHOST_PROGRESS_DELAY", "0", 1);
            int none = open("/dev/null", O_RDONLY);
            // By default standard output goes to a scratch file, which keeps it out of the text
            // collected in `run.err`.
            int out = allOnTerminal ? slave : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(none, 0);
            dup2(out, 1);
            dup2(slave, 2);
            close(master);
            std::vector<char *> argv{const_cast<char *>(FLTHOST_PATH)};
            for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(FLTHOST_PATH, argv.data());
            // `_exit` skips the exit handlers and stdio buffers copied from the test process; 127
            // then arrives in `run.status` as the sign that `execv` failed.
            _exit(127);
        }
        // The parent must drop its own copy of the slave: while one stays open, the read loop
        // below would wait for more output after the child has ended.
        close(slave);
        char buffer[4096];
        // Reading comes before `waitpid` because a child that fills the terminal's buffer blocks
        // until someone drains it, and waiting first could hang both.
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
            run.err.append(buffer, static_cast<size_t>(got));  // EIO once the child is gone
        close(master);
        int status = 0;
        waitpid(child, &status, 0);
        // Death by a signal maps above 128, as in a shell: SIGSEGV, 11 on Linux, gives 139.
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
// GTEST_SKIP returns from the function it stands in, so this has to be a macro: inside a helper
// function it would leave only the helper.
#define POSIX_TERMINAL_ONLY() (void)0
#endif

TEST_F(FlthostTerminalTest, ProgressShowsOnATerminalOnly) {
    POSIX_TERMINAL_ONLY();
    // The 200 rows here are the ones the cases expect in "row 200 of 200".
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
        // `run.err` keeps everything written, redrawn lines included, so an early text such as
        // "converted 0 of 2 files" is still found after the last one.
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

}  // namespace
