// host.sendCmsg and host.sendInitCmsg against an engine of the test's own on 127.0.0.1 (the TCP
// form of the engine link): what goes out on the wire, and that the scripts learn whether it
// went out. The link runs its own client thread.
#include <gtest/gtest.h>

#include <string>

#include "host/runtime/comm.h"
#include "host/scripting/js_internal.h"
#include "tests/host/comm_peer.h"
#include "tests/scripting/js_context.h"

namespace {

using comm_peer::Bytes;

class HostObjLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(js_.ready());
        ASSERT_TRUE(Js_DefineHost(js_.cx(), js_.global()));
        ASSERT_TRUE(engine_.ok());
        Comm_Init();
    }
    void TearDown() override {
        Comm_Close();
        Comm_SetInitMsg(0, nullptr);
    }
    // Opens the link from a script and waits until the engine has it.
    void Connect() {
        ASSERT_EQ(js_.EvalString("host.connect('" + engine_.Address() + "')"), "true");
        ASSERT_TRUE(engine_.Accept());
        ASSERT_TRUE(log_.WaitFor("comm_tcp: connection to ACL established")) << log_.All();
    }

    js_test::JsContext js_;
    comm_peer::LogCapture log_;
    comm_peer::TcpEngine engine_;
    // A message without "id" and without items: tag 0, count 0.
    const Bytes empty_message_ = Bytes(6, 0);
};

TEST_F(HostObjLink, AnEmptyObjectGoesOutAsTheSixByteMessage) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(js_.EvalString("host.sendCmsg({})"), "true");
    EXPECT_EQ(engine_.ReadFrame(), empty_message_);
}

TEST_F(HostObjLink, AMessageWithoutALinkIsNotReportedAsSent) {
    EXPECT_EQ(js_.EvalString("host.sendCmsg({})"), "false");
}

TEST_F(HostObjLink, TheInitialMessageIsKeptAndGoesFirstOnTheNextConnection) {
    // Nothing is open yet: the message is stored, which is what gets it to the engine.
    EXPECT_EQ(js_.EvalString("host.sendInitCmsg({})"), "true");
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(engine_.ReadFrame(), empty_message_);
    // Once the link is up, a new one goes out at once.
    EXPECT_EQ(js_.EvalString("host.sendInitCmsg({})"), "true");
    EXPECT_EQ(engine_.ReadFrame(), empty_message_);
}

}  // namespace
