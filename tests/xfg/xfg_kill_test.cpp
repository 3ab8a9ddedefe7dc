// Crash safety of file-node writes: a child process rewrites a large file node in a loop and is
// killed at random moments; every time, the file on disk must parse to its end and hold one whole
// generation of the content, never a mix and never nothing.
#include <expat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "mixlogic/profiles/xfg.h"
#include "tests/support/scratch.h"

namespace {

constexpr int kValues = 1000;

void WriteGeneration(int gen) {
    xfg_handle_t h = xfg_open("sources", 0x52);
    for (int i = 0; i < kValues; ++i) {
        char name[16];
        snprintf(name, sizeof name, "v%05d", i);
        xfg_set_int(h, name, gen);
    }
    xfg_close(h);
}

struct Check {
    std::set<std::string> gens;
    int count = 0;
};

void XMLCALL OnStart(void* data, const XML_Char*, const XML_Char** attrs) {
    auto& c = *static_cast<Check*>(data);
    for (; attrs[0] != nullptr; attrs += 2)
        if (std::string(attrs[0]) == "v") {
            c.gens.insert(attrs[1]);
            ++c.count;
        }
}

// Parses the whole file; true when it is complete and of one generation.
bool WholeAndConsistent(const std::string& path, std::string* why, std::string* gen) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    XML_Parser p = XML_ParserCreate(nullptr);
    Check c;
    XML_SetUserData(p, &c);
    XML_SetStartElementHandler(p, OnStart);
    const bool parsed =
        XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    *why = "parsed " + std::to_string(parsed) + ", values " + std::to_string(c.count) +
           ", generations " + std::to_string(c.gens.size()) + ", bytes " +
           std::to_string(text.size());
    if (!c.gens.empty()) *gen = *c.gens.begin();
    return parsed && c.count == kValues && c.gens.size() == 1;
}

TEST(XfgKill, FileIsAlwaysOldOrNewAfterSigkill) {
    ScratchDir dir("xfgkill");
    xfg_init_in(dir.str().c_str());
    WriteGeneration(0);
    xfg_exit();
    const std::string file = dir.str() + "/config/sources.xml";

    std::mt19937 rng(12345);
    std::set<std::string> seen;
    std::string last = "0";
    for (int round = 0; round < 30; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            xfg_init_in(dir.str().c_str());
            for (int gen = round * 1000 + 1;; ++gen) WriteGeneration(gen);
        }
        // Kill only once the writer has replaced the file at least once this round, however slow
        // the machine, then at a random moment of a later rewrite.
        std::string why, gen = last;
        bool consistent = true;
        for (int waited = 0; consistent && gen == last && waited < 60000; waited += 5) {
            usleep(5000);
            consistent = WholeAndConsistent(file, &why, &gen);
        }
        usleep(std::uniform_int_distribution<int>(0, 60000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(consistent) << "round " << round << ", while writing: " << why;
        ASSERT_TRUE(WholeAndConsistent(file, &why, &gen)) << "round " << round << ": " << why;
        ASSERT_NE(gen, last) << "round " << round << ": the writer never replaced the file";
        seen.insert(gen);
        last = gen;
    }
    // Every round met real writes: each left a generation of its own.
    EXPECT_EQ(seen.size(), 30u);
}

}  // namespace
