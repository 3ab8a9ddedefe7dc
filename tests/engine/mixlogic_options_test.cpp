// How mixlogic meets a person who starts it by hand: --help, -h and --version answer on stdout
// with exit code 0, anything else gets the usage on stderr and exit code 2, and none of them
// creates a file or folder where it runs. Without options and without its link it still says
// that deckhost starts it. Both programs print the one project version.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace {

const std::string kBin = QUENDA_TEST_BIN_DIR;

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Said {
    int exit_code = -1;  // -1: it did not end by itself
    std::string out;
    std::string err;
};

// Runs bin/<program> with args in dir (the engine-link variable left out of its environment).
Said RunProgram(const std::string& program, const std::filesystem::path& dir,
                const std::filesystem::path& output, const std::vector<std::string>& args) {
    quenda_test::ChildSpec spec;
    spec.argv = {kBin + "/" + program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir.string();
    spec.output_path = (output / "out.txt").string();
    spec.stderr_path = (output / "err.txt").string();
    spec.env = quenda_test::EnvironmentWith({}, {"QUENDA_PIPE_FD"});
    Said said;
    said.exit_code = quenda_test::RunChild(spec, std::chrono::seconds(20));
    said.out = ReadAll(output / "out.txt");
    said.err = ReadAll(output / "err.txt");
    return said;
}

TEST(MixlogicOptions, HelpAndVersionGoToStdoutOthersToStderrAndNothingIsCreated) {
    ScratchDir empty("mixlogic_options");
    ScratchDir output("mixlogic_options_out");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string on_stdout;  // empty: nothing there
        std::string on_stderr;
    };
    const Case cases[] = {
        {{"--help"}, 0, "deckhost starts it", ""},
        {{"-h"}, 0, "log/mixlogic.log", ""},
        {{"--version"}, 0, "mixlogic ", ""},
        {{"--bogus"}, 2, "", "mixlogic: unknown option '--bogus'\n\nusage: mixlogic"},
        {{"--help", "extra"}, 2, "", "unexpected argument 'extra'"},
        {{"start"}, 2, "", "usage: mixlogic"},
        {{}, 2, "", "mixlogic: no engine link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        const Said said = RunProgram("mixlogic", empty.path(), output.path(), c.args);
        EXPECT_EQ(said.exit_code, c.exit_code) << said.out << said.err;
        if (c.on_stdout.empty()) {
            EXPECT_EQ(said.out, "");
        } else {
            EXPECT_NE(said.out.find(c.on_stdout), std::string::npos) << said.out;
        }
        if (c.on_stderr.empty()) {
            EXPECT_EQ(said.err, "");
        } else {
            EXPECT_NE(said.err.find(c.on_stderr), std::string::npos) << said.err;
        }
        EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
    }
}

TEST(MixlogicOptions, BothProgramsPrintTheOneProjectVersion) {
    ScratchDir empty("mixlogic_version");
    ScratchDir output("mixlogic_version_out");
    const Said engine = RunProgram("mixlogic", empty.path(), output.path(), {"--version"});
    const Said host = RunProgram("deckhost", empty.path(), output.path(), {"--version"});
    ASSERT_EQ(engine.out.rfind("mixlogic ", 0), 0u) << engine.out;
    ASSERT_EQ(host.out.rfind("deckhost ", 0), 0u) << host.out;
    EXPECT_EQ(engine.out.substr(9), host.out.substr(9));
    EXPECT_NE(engine.out, "mixlogic \n");
}

}  // namespace
