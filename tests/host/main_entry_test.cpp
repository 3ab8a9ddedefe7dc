// The deckhost program: SIGINT or SIGTERM ends it with exit code 0 through host message 62, also
// when the signal comes before its host queue exists. deckhost runs in a scratch folder (its data
// folder there is the working folder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/deckhost_child.h"
#include "tests/support/scratch.h"

namespace {

using namespace std::chrono_literals;

class Deckhost : public ::testing::Test {
protected:
    // Stop signals blocked from the start: one sent at once waits for deckhost to take it.
    void Start() { ASSERT_TRUE(deckhost_.Start(dir_.str(), nullptr, true)); }
    int WaitExit() { return deckhost_.WaitExit(); }

    ScratchDir dir_{"deckhost_entry"};
    deckhost_test::DeckhostChild deckhost_;
};

TEST_F(Deckhost, SigtermOrSigintWhileRunningEndsItWithExitCode0) {
    for (int sig : {SIGTERM, SIGINT}) {
        Start();
        std::this_thread::sleep_for(1s);  // past start-up, in the loop
        deckhost_.Signal(sig);
        const int status = WaitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "signal " << sig << ": " << status;
    }
}

TEST_F(Deckhost, ASignalBeforeTheQueueExistsIsKeptUntilItCanBePosted) {
    Start();
    deckhost_.Signal(SIGTERM);
    const int status = WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
