// The host link in-process: the routing table of host messages, frames written and read at their
// size limits, the log lines as SLOG messages, the end of the process when the link fails (through
// the exit hook), and the link inside a running supervisor: the reader, stamped replies, dropped
// messages, the GPIO side and the start-up show. The test host's end is read and written with
// the test host's own codec (tools/fake_host), never with the engine's.
#include "mixlogic/runtime/uis.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "common/platform/child_link.h"
#include "common/platform/log.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/trace.h"
#include "mixlogic/runtime/txn.h"
#include "tests/engine/engine_msg.h"
#include "tests/engine/txn_support.h"
#include "tests/support/scratch.h"
#include "tools/fake_host/host_link.h"
#include "tools/peer_common/host_msg.h"

namespace {

using txn_test::TestLayer;
using txn_test::WaitFor;

std::atomic<int> g_exit_calls{0};
std::atomic<int> g_exit_status{-1};
void RecordExit(int status) {
    g_exit_status = status;
    ++g_exit_calls;
}

std::vector<uint8_t> WireOf(const std::string& text) {
    fakehost::Msg msg;
    std::string error;
    EXPECT_TRUE(fakehost::ParseMsgText(text, &msg, &error)) << text << ": " << error;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(fakehost::EncodeMsg(msg, &bytes, &error)) << text << ": " << error;
    return bytes;
}

// The next frame the engine wrote, as the test host's text; "" when none came in time.
std::string NextText(int fd, int timeout_ms = 5000) {
    std::vector<uint8_t> body;
    if (fakehost::ReadFrame(fd, &body, timeout_ms) != fakehost::ReadResult::kFrame) return "";
    fakehost::Msg msg;
    if (!fakehost::DecodeMsg(body.data(), body.size(), &msg)) return "?";
    return fakehost::MsgToText(msg);
}

// The next frame that is not a log line.
std::string NextNonLog(int fd, int timeout_ms = 5000) {
    for (;;) {
        std::string text = NextText(fd, timeout_ms);
        if (text.rfind("SLOG{", 0) != 0) return text;
    }
}

bool NothingPending(int fd) {
    uint8_t b;
    return recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// A DATA message whose serialised size is exactly `size` bytes.
std::unique_ptr<CMsg2> MessageOfSize(size_t size) {
    auto msg = std::make_unique<CMsg2>();
    msg->SetTag(FCC("DATA"));
    std::vector<uint8_t> blob(size - 13, 0x5A);  // header 6, item header 5, count 2
    msg->SetBytes(FCC("BLOB"), static_cast<uint16_t>(blob.size()), blob.data());
    EXPECT_EQ(msg->GetSize(), size);
    return msg;
}

// --- routing ---

TEST(UisRouting, FirstMatchingItemInListOrderPicksTheLayer) {
    const struct {
        const char* text;
        uint16_t layer;
    } cases[] = {
        {"WRIN{CH01=01}", kLayerAcl},
        {"READ{}", kLayerAcl},
        {"WRIN{SRLV=01,SHOW=01}", kLayerSsc},
        {"WRIN{SHOW=01,SRLV=01}", kLayerShc},
        {"WRIN{CH01=01,CONF=WRIN{NTPO=01}}", kLayerSvsr},
        {"WRIN{CONF=01,SHLE=01}", kLayerSvsr},
        {"READ{SHLE=01}", kLayerShc},
        {"READ{SHTB=01}", kLayerShc},
        {"READ{SRLE=01}", kLayerSsc},
        {"READ{SRTB=01}", kLayerSsc},
        {"WRNI{GPIO=WRNI{LPID=00000001}}", kLayerUil},
        {"CONF{CH01=01}", kLayerAcl},             // the message's own tag does not count
        {"WRIN{CH01=NEST{CONF=01}}", kLayerAcl},  // nor do nested items
    };
    for (const auto& c : cases) {
        auto msg = EngineMsg(c.text);
        EXPECT_EQ(c_uis::target_layer_id(msg.get()), c.layer) << c.text;
    }
}

TEST(UisHexDump, BytesAsBlankAndTwoDigitsUpTo255Characters) {
    char out[kHexDumpSize];
    EXPECT_STREQ(hex_dump("x", 0, out), "");
    const uint8_t three[] = {0x01, 0xAB, 0xFF};
    EXPECT_STREQ(hex_dump(three, 3, out), " 01 ab ff");
    std::vector<uint8_t> many(100, 0x7e);
    hex_dump(many.data(), many.size(), out);
    EXPECT_EQ(std::strlen(out), 255u);  // 85 bytes: the 86th would reach 256 characters
    EXPECT_EQ(std::string(out).substr(252), " 7e");
}

// --- the link on a pool that is not open ---

class UisLink : public ::testing::Test {
protected:
    void SetUp() override {
        // Threads the link starts (the trace writer) log their start; on stderr that line could
        // land inside a check's capture of stderr.
        Log_SetSink(txn_test::QuietSink);
        // The link's per-frame traces, which some tests read, are Debug-level lines.
        engine_set_log_level(quenda::kLogDebug);
        g_exit_calls = 0;
        g_exit_status = -1;
        uis_set_exit_hook(&RecordExit);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
        ASSERT_TRUE(uis_.attach_link(fds_[0]));
        host_log_attach(&uis_);
    }
    void TearDown() override {
        Log_SetSink(nullptr);
        engine_set_log_level(quenda::kLogInfo);
        host_log_attach(nullptr);
        uis_.close();  // closes fds_[0]
        if (host_ >= 0) close(host_);
        uis_set_exit_hook(nullptr);
    }

    c_txn_pool pool_;  // never opened: the link is driven from the test thread
    c_uis uis_{pool_};
    int fds_[2] = {-1, -1};
    int& host_ = fds_[1];
};

TEST_F(UisLink, LogLinesGoOutAsSlogWithOneTagPerLevel) {
    const char* tags[] = {"LOGX", "LOGA", "LOGC", "LOGE", "LOGW", "LOGN", "LOGI", "LOGD"};
    for (int level = 0; level < 8; ++level) {
        host_log_msg(level, "x");
        EXPECT_EQ(NextText(host_), std::string("SLOG{") + tags[level] + "=\"x\"}");
    }
    host_log_msg(8, "dropped");
    host_log_msg(-1, "dropped");
    EXPECT_TRUE(NothingPending(host_));

    host_log(quenda::kLogInfo, "Ver. %s started", "1.0.9");
    EXPECT_EQ(NextText(host_), "SLOG{LOGI=\"Ver. 1.0.9 started\"}");
    // A formatted line is cut to 1023 characters.
    host_log(quenda::kLogDebug, "%s", std::string(2000, 'a').c_str());
    EXPECT_EQ(NextText(host_), "SLOG{LOGD=\"" + std::string(1023, 'a') + "\"}");
}

TEST_F(UisLink, AtTheDefaultLevelDebugLinesAndPerFrameTracesAreNotWritten) {
    engine_set_log_level(quenda::kLogInfo);
    host_log_sink(quenda::kLogDebug, "sys: thread 1 started \"txn 01\"");
    host_log_sink(quenda::kLogInfo, "shown");
    EXPECT_EQ(NextText(host_), "SLOG{LOGI=\"shown\"}");
    EXPECT_TRUE(NothingPending(host_));
    auto msg = EngineMsg("INDI{CH01=01}");
    engine_trace_flush();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(uis_.send_msg(msg.get()));
    engine_trace_flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The level's text, as QUENDA_ENGINE_LOG_LEVEL gives it.
    const std::pair<const char*, int> levels[] = {{"0", 0},   {"7", 7}, {"6", 6},   {"8", -1},
                                                  {"-1", -1}, {"", -1}, {"6x", -1}, {nullptr, -1}};
    for (const auto& [text, level] : levels) EXPECT_EQ(engine_parse_log_level(text), level);
}

TEST_F(UisLink, TheLogSinkWritesToTheHostWhileTheLinkIsUpElseToStderr) {
    host_log_sink(quenda::kLogWarning, "y");
    EXPECT_EQ(NextText(host_), "SLOG{LOGW=\"y\"}");
    uis_.close();
    testing::internal::CaptureStderr();
    host_log_sink(quenda::kLogError, "z");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<3> z\n");
    std::vector<uint8_t> body;
    EXPECT_EQ(fakehost::ReadFrame(host_, &body, 1000), fakehost::ReadResult::kClosed);
}

TEST_F(UisLink, ThePerFrameTracesAreWrittenOnlyAtDebugLevel) {
    auto msg = MessageOfSize(20);
    std::vector<uint8_t> body;
    for (const bool on : {false, true}) {
        engine_set_log_level(on ? quenda::kLogDebug : quenda::kLogInfo);
        engine_trace_flush();  // earlier traces must not land in the capture
        testing::internal::CaptureStdout();
        EXPECT_TRUE(uis_.send_msg(msg.get()));
        engine_trace_flush();
        const std::string traces = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::regex_match(traces, std::regex("[0-9]+ sending 20 bytes\nOK!\n")), on)
            << traces;
        if (!on) {
            EXPECT_EQ(traces, "");
        }
        ASSERT_EQ(fakehost::ReadFrame(host_, &body, 5000), fakehost::ReadResult::kFrame);
    }
}

TEST_F(UisLink, The0xFFF8ByteMessageIsWrittenAndOneMoreIsRefusedWithoutTouchingTheLink) {
    auto biggest = MessageOfSize(kUisMaxBody);
    engine_trace_flush();  // earlier traces must not land in the capture
    testing::internal::CaptureStdout();
    EXPECT_TRUE(uis_.send_msg(biggest.get()));
    engine_trace_flush();
    const std::string traces = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(traces, std::regex("[0-9]+ sending 65528 bytes\nOK!\n")))
        << traces;
    std::vector<uint8_t> body;
    ASSERT_EQ(fakehost::ReadFrame(host_, &body, 5000), fakehost::ReadResult::kFrame);
    EXPECT_EQ(body.size(), kUisMaxBody);

    auto too_big = MessageOfSize(kUisMaxBody + 1);
    engine_trace_flush();  // earlier traces must not land in the capture
    testing::internal::CaptureStdout();
    EXPECT_FALSE(uis_.send_msg(too_big.get()));
    engine_trace_flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // not even a trace line
    EXPECT_TRUE(NothingPending(host_));
    // Beyond what a message can hold at all: refused the same way.
    auto huge = std::make_unique<CMsg2>(*too_big);
    std::vector<uint8_t> more(1000, 1);
    huge->SetBytes(FCC("MORE"), static_cast<uint16_t>(more.size()), more.data());
    EXPECT_FALSE(uis_.send_msg(huge.get()));
    EXPECT_TRUE(NothingPending(host_));

    EXPECT_TRUE(uis_.link_valid());
    EXPECT_EQ(g_exit_calls, 0);
    host_log_msg(quenda::kLogNotice, "still here");
    EXPECT_EQ(NextText(host_), "SLOG{LOGN=\"still here\"}");
}

TEST_F(UisLink, AWriteToAClosedHostEndsTheProcessWithZeroOnce) {
    close(host_);
    host_ = -1;
    auto msg = EngineMsg("INDI{CH01=01}");
    engine_trace_flush();  // earlier traces must not land in the capture
    testing::internal::CaptureStdout();
    EXPECT_FALSE(uis_.send_msg(msg.get()));
    engine_trace_flush();
    const std::string traces = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(traces, std::regex("[0-9]+ sending 12 bytes\n"))) << traces;
    EXPECT_EQ(g_exit_calls, 1);
    EXPECT_EQ(g_exit_status, 0);
    EXPECT_FALSE(uis_.link_valid());
    // A link that failed is not written again.
    EXPECT_FALSE(uis_.send_msg(msg.get()));
    host_log_msg(quenda::kLogError, "lost");
    EXPECT_EQ(g_exit_calls, 1);
}

TEST_F(UisLink, FramesThatHoldNoSingleMessageAreSkippedAndTheLinkStays) {
    const std::vector<uint8_t> good = WireOf("WRIN{CH01=INDI{LABL=\"01\"}}");
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    const std::vector<uint8_t> garbage = {0x01, 0x02, 0x03};
    std::vector<uint8_t> short_count = good;
    short_count[5] = 2;  // claims two items

    CMsg2 msg;
    ASSERT_TRUE(fakehost::SendLength(host_, 0));  // a length-0 frame
    EXPECT_FALSE(uis_.recv_msg(&msg));
    const std::vector<uint8_t>* frames[] = {&garbage, &trailing, &short_count};
    for (const std::vector<uint8_t>* bytes : frames) {
        ASSERT_TRUE(fakehost::SendFrame(host_, bytes->data(), bytes->size()));
        EXPECT_FALSE(uis_.recv_msg(&msg));
    }
    ASSERT_TRUE(fakehost::SendFrame(host_, good.data(), good.size()));
    ASSERT_TRUE(uis_.recv_msg(&msg));
    EXPECT_EQ(msg_to_text(&msg), "WRIN{CH01=INDI{LABL=\"01\"}}");
    // The largest body a frame can announce is read whole.
    auto biggest = MessageOfSize(0xFFFF);
    std::vector<uint8_t> bytes(0xFFFF);
    ASSERT_EQ(biggest->Serialize(bytes.data()), 0xFFFF);
    ASSERT_TRUE(fakehost::SendFrame(host_, bytes.data(), bytes.size()));
    ASSERT_TRUE(uis_.recv_msg(&msg));
    EXPECT_EQ(msg.GetSize(), 0xFFFF);
    EXPECT_TRUE(uis_.link_valid());
    EXPECT_EQ(g_exit_calls, 0);
}

TEST_F(UisLink, AnAnnouncedLengthAboveTheLimitIsABrokenLink) {
    for (uint32_t announced : {0x10000u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(announced);
        g_exit_calls = 0;
        ASSERT_TRUE(fakehost::SendLength(host_, announced));
        CMsg2 msg;
        EXPECT_FALSE(uis_.recv_msg(&msg));
        EXPECT_EQ(g_exit_calls, 1);
        EXPECT_EQ(g_exit_status, 0);
        EXPECT_FALSE(uis_.link_valid());
        // A fresh link for the next case.
        uis_.close();
        close(host_);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
        ASSERT_TRUE(uis_.attach_link(fds_[0]));
    }
}

TEST_F(UisLink, TheHostClosingItsEndFailsTheNextRead) {
    close(host_);
    host_ = -1;
    CMsg2 msg;
    EXPECT_FALSE(uis_.recv_msg(&msg));
    EXPECT_EQ(g_exit_calls, 1);
    EXPECT_EQ(g_exit_status, 0);
}

// --- the link inside a running supervisor ---

class UisEngine : public ::testing::Test {
protected:
    void SetUp() override {
        Log_SetSink(txn_test::QuietSink);
        // The link's per-frame traces, which some tests read, are Debug-level lines.
        engine_set_log_level(quenda::kLogDebug);
        g_exit_calls = 0;
        g_exit_status = -1;
        uis_set_exit_hook(&RecordExit);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
        setenv(kPipeFdEnv, std::to_string(fds_[1]).c_str(), 1);
        acl_.handler = [](c_txn_dscr*, CMsg2* msg) {
            auto copy = std::make_unique<CMsg2>(*msg);
            copy->SetTag(FCC("INDI"));
            return txn_reply(std::move(copy));
        };
        ASSERT_TRUE(pool_.set_layer(&uis_));
        ASSERT_TRUE(pool_.set_layer(&acl_));
        ASSERT_TRUE(pool_.set_layer(&shc_));
        ASSERT_TRUE(pool_.set_layer(&gpio_));
        ASSERT_TRUE(pool_.open());
        ASSERT_TRUE(uis_.link_valid());
        host_log_attach(&uis_);
    }
    void TearDown() override {
        Log_SetSink(txn_test::QuietSink);
        // The host goes away: the reader's read fails and it ends, as the process would.
        if (host_ >= 0) close(host_);
        EXPECT_TRUE(WaitFor([] { return g_exit_calls > 0; }));
        EXPECT_TRUE(WaitFor([this] { return pool_.busy_count() == 1; }));
        pool_.close();
        host_log_attach(nullptr);
        for (uint16_t id : {kLayerUil, kLayerAcl, kLayerShc, kLayerGpioSvc}) pool_.clear_layer(id);
        Log_SetSink(nullptr);
        uis_set_exit_hook(nullptr);
    }
    void Send(const std::string& text) {
        const std::vector<uint8_t> bytes = WireOf(text);
        ASSERT_TRUE(fakehost::SendFrame(host_, bytes.data(), bytes.size()));
    }
    uint32_t SlotId(unsigned slot) {
        c_txn_dscr* txn = pool_.get_txn_dscr(slot);
        std::lock_guard lock(txn->m_mutex);
        return txn->m_id;
    }

    SavedEnv env_{kPipeFdEnv};
    int fds_[2] = {-1, -1};
    int& host_ = fds_[0];  // the engine's end, fds_[1], belongs to uis_ once it is open
    // The test's own engine: the slot pool, its supervisor, the host link and three test layers.
    c_txn_pool pool_;
    c_svsr svsr_{pool_};
    c_uis uis_{pool_};
    TestLayer acl_{kLayerAcl};
    TestLayer shc_{kLayerShc};
    TestLayer gpio_{kLayerGpioSvc};
};

TEST_F(UisEngine, AStampedRequestIsAnsweredWithTheHostsAddressUnchanged) {
    // As deckhost stamps: -3 = 1 and -1 = eight bytes of its own (thread and counter, each
    // little-endian); with and without a -4 of the same value.
    Send("WRIN{CH01=01,FFFFFFFD=01,FFFFFFFF=0100000007000000}");
    EXPECT_EQ(NextNonLog(host_),
              "INDI{CH01=01,FFFFFFFD=02,FFFFFFFF=0100000007000000,FFFFFFFC=0100000007000000}");
    Send("WRIN{CH02=02,FFFFFFFD=01,FFFFFFFC=0100000008000000,FFFFFFFF=0100000008000000}");
    EXPECT_EQ(NextNonLog(host_),
              "INDI{CH02=02,FFFFFFFD=02,FFFFFFFC=0100000008000000,FFFFFFFF=0100000008000000}");
}

TEST_F(UisEngine, RepliesOfOneRequestReachTheHostInTheOrderMade) {
    acl_.handler = [](c_txn_dscr*, CMsg2*) {
        for (uint32_t n = 1; n <= 5; ++n) {
            auto reply = std::make_unique<CMsg2>();
            reply->SetTag(FCC("INDI"));
            reply->SetLong(FCC("NUMB"), n);
            txn_reply(std::move(reply));
        }
        return true;
    };
    Send("READ{CH01=01,FFFFFFFD=01,FFFFFFFF=0100000001000000}");
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(NextNonLog(host_), "INDI{NUMB=0000000" + std::to_string(n) +
                                         ",FFFFFFFD=02,FFFFFFFC=0100000001000000}");
    }
}

TEST_F(UisEngine, AReplyStampedHostMessageIsDroppedWithoutStartingATransaction) {
    // The first reader runs on slot 1; slot 2 has never been started.
    ASSERT_TRUE(WaitFor([&] { return pool_.busy_count() == 2; }));
    ASSERT_EQ(SlotId(1), 1u + kTxnIdStep);
    ASSERT_EQ(SlotId(2), 2u);
    Send("INDI{CH01=01,FFFFFFFD=02,FFFFFFFC=0100000001000000}");
    Send("WRIN{CH09=09}");  // read after it, by the same reader
    EXPECT_EQ(NextNonLog(host_).rfind("INDI{CH09=09,", 0), 0u);
    EXPECT_EQ(acl_.handled, 1);
    // Only the second message started a transaction (the replacement reader on slot 2).
    EXPECT_EQ(SlotId(2), 2u + kTxnIdStep);
    EXPECT_EQ(SlotId(3), 3u);
}

TEST_F(UisEngine, EmptyAndUnparsableFramesAreSkippedAndLaterRequestsServed) {
    ASSERT_TRUE(fakehost::SendLength(host_, 0));
    const uint8_t garbage[] = {0xDE, 0xAD};
    ASSERT_TRUE(fakehost::SendFrame(host_, garbage, sizeof garbage));
    Send("WRIN{CH03=03,FFFFFFFD=01,FFFFFFFF=0100000003000000}");
    EXPECT_EQ(NextNonLog(host_).rfind("INDI{CH03=03,FFFFFFFD=02,", 0), 0u);
    EXPECT_EQ(acl_.handled, 1);
}

TEST_F(UisEngine, AMessageForALayerNotThereIsAnsweredByALogLineOnly) {
    Log_SetSink(&host_log_sink);
    Send("READ{SRLE=01,FFFFFFFD=01,FFFFFFFF=0100000004000000}");
    // Thread lines may come first; the answer is the log line, and nothing else follows.
    std::string text;
    do {
        text = NextText(host_);
    } while (!text.empty() && text.find("uis: no layer") == std::string::npos);
    EXPECT_EQ(text, "SLOG{LOGN=\"uis: no layer ssc for message READ\"}");
    Log_SetSink(txn_test::QuietSink);
    Send("WRIN{CH04=04}");
    EXPECT_EQ(NextNonLog(host_).rfind("INDI{CH04=04", 0), 0u);
}

TEST_F(UisEngine, OnlyIndicationsFromTheGpioSideAreTakenAndNoneReachTheHost) {
    // Each message is posted to the host link from a transaction of the given layer, as that
    // layer's receive loop or logic would.
    auto post_from = [this](TestLayer* layer, const std::string& text) {
        auto msg = EngineMsg(text);
        layer->body = [&, this](c_txn_dscr*) { uis_.post_msg(msg.get()); };
        ASSERT_TRUE(pool_.start_txn(layer, nullptr, nullptr));
        // Slot 0 and the reader are left once the poster's transaction has ended.
        ASSERT_TRUE(WaitFor([this] { return pool_.busy_count() == 2; }));
        layer->body = nullptr;
    };
    post_from(&gpio_, "INDI{00000109=01}");
    post_from(&gpio_, "NEST{CH01=INDI{LEVL=0100}}");
    post_from(&acl_, "NEST{CH01=INDI{LEVL=0200}}");
    EXPECT_EQ(NextNonLog(host_), "NEST{CH01=INDI{LEVL=0200}}");
    EXPECT_TRUE(NothingPending(host_));
}

TEST_F(UisEngine, TheStartUpShowFallsBackToMinus3ThenMinus2) {
    std::vector<uint32_t> asked;
    bool answer = false;
    shc_.handler = [&](c_txn_dscr*, CMsg2* msg) {
        CMsg2* show = msg->GetMsg(FCC("SHOW"));
        if (!show) return false;
        const uint32_t id = show->GetLong(FCC("SHWI"));
        asked.push_back(id);
        if (!answer || id != 0xFFFFFFFEu) return true;  // no such show: no answer
        CMsg2 indi;
        indi.SetTag(FCC("INDI"));
        indi.SetLong(FCC("SHWI"), id);
        indi.SetString(FCC("SHWN"), "last");
        return txn_reply_nested(FCC("SHOW"), &indi);
    };
    // The test thread is slot 0, which has a frame to send from.
    EXPECT_FALSE(uis_.request_startup_show(5));
    EXPECT_EQ(asked, (std::vector<uint32_t>{5, 0xFFFFFFFDu, 0xFFFFFFFEu}));
    asked.clear();
    EXPECT_FALSE(uis_.request_startup_show(-3));
    EXPECT_EQ(asked, (std::vector<uint32_t>{0xFFFFFFFDu, 0xFFFFFFFEu}));
    asked.clear();
    EXPECT_FALSE(uis_.request_startup_show(-2));
    EXPECT_EQ(asked, (std::vector<uint32_t>{0xFFFFFFFEu}));
    asked.clear();
    // Without a configured show (the store's -4) the answer of -2 goes to the host.
    answer = true;
    EXPECT_TRUE(uis_.send_startup_show());
    EXPECT_EQ(asked, (std::vector<uint32_t>{0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu}));
    EXPECT_EQ(NextNonLog(host_), "NEST{SHOW=INDI{SHWI=FFFFFFFE,SHWN=\"last\"}}");
}

TEST_F(UisEngine, FramesOfConcurrentWritersNeverInterleave) {
    constexpr int kWriters = 8;
    constexpr int kEach = 50;
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_TRUE(pool_.start_txn(&acl_, txn_test::Task([this, w](c_txn_dscr* txn) {
            txn_notify_started(txn);
            for (int n = 0; n < kEach; ++n) {
                CMsg2 msg;
                msg.SetTag(FCC("INDI"));
                msg.SetLong(FCC("WRTR"), uint32_t(w));
                msg.SetLong(FCC("NUMB"), uint32_t(n));
                // Sizes differ by writer, so a torn frame could not parse as another's.
                std::vector<uint8_t> pad(size_t(w) * 500 + 1, uint8_t(w));
                msg.SetBytes(FCC("PADD"), uint16_t(pad.size()), pad.data());
                uis_.send_msg(&msg);
            }
        }),
                                    nullptr));
    }
    std::map<uint32_t, uint32_t> next;  // writer -> the number it must send next
    for (int i = 0; i < kWriters * kEach; ++i) {
        std::vector<uint8_t> body;
        ASSERT_EQ(fakehost::ReadFrame(host_, &body, 10000), fakehost::ReadResult::kFrame) << i;
        fakehost::Msg msg;
        ASSERT_TRUE(fakehost::DecodeMsg(body.data(), body.size(), &msg)) << i;
        const fakehost::Item* writer = fakehost::FindItem(msg, fakehost::Tag("WRTR"));
        const fakehost::Item* number = fakehost::FindItem(msg, fakehost::Tag("NUMB"));
        ASSERT_TRUE(writer && number);
        EXPECT_EQ(number->number, next[uint32_t(writer->number)]++);
    }
    EXPECT_EQ(next.size(), size_t(kWriters));
}

// --- back-pressure and held-back fader levels ---

// Slow serves: every free slot taken by a transaction of one layer that keeps it until released
// (at the latest when this goes, so that a check that fails early leaves no slot taken). The
// flag is shared with the transactions, which may look at it after this is gone.
class SlowServes {
public:
    ~SlowServes() { release(); }
    // Takes every free slot of pool; how many it took.
    int Occupy(c_txn_pool& pool, c_layer* layer) {
        int taken = 0;
        while (pool.try_start_txn(layer, txn_test::Task([flag = released_](c_txn_dscr* txn) {
            txn_notify_started(txn);
            while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }),
                                  nullptr))
            ++taken;
        return taken;
    }
    void release() { *released_ = true; }

private:
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// The next log line the engine wrote that holds part, skipping every other frame; "" when none
// came in time.
std::string NextLogWith(int fd, const std::string& part) {
    for (;;) {
        std::string text = NextText(fd);
        if (text.empty() || (text.rfind("SLOG{", 0) == 0 && text.find(part) != std::string::npos))
            return text;
    }
}

std::string Hex4(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", n);
    return text;
}

TEST_F(UisEngine, WithNoFreeSlotTheReaderWaitsForOneSaysSoOnceAndServesEveryFrame) {
    Log_SetSink(&host_log_sink);
    ASSERT_TRUE(WaitFor([&] { return pool_.busy_count() == 2; }));  // slot 0 and the reader
    SlowServes slow;
    ASSERT_EQ(slow.Occupy(pool_, &acl_), int(kTxnSlots) - 2);
    for (int n = 1; n <= 5; ++n) Send("WRIN{CH0" + std::to_string(n) + "=01}");
    EXPECT_EQ(NextLogWith(host_, "uis:"), "SLOG{LOGW=\"uis: no free slot, waiting\"}");
    slow.release();
    std::set<std::string> answered;
    std::string came_free;
    while (answered.size() < 5 || came_free.empty()) {
        const std::string text = NextText(host_);
        ASSERT_FALSE(text.empty()) << answered.size() << " answered";
        if (text.rfind("INDI{CH0", 0) == 0) {
            answered.insert(text.substr(0, 12));
        } else if (text.find("uis: slots free again after ") != std::string::npos) {
            came_free = text;
        } else {
            EXPECT_EQ(text.find("uis: no free slot"), std::string::npos) << "once: " << text;
        }
    }
    EXPECT_EQ(uis_.frames_dropped(), 0u);
    EXPECT_EQ(acl_.handled.load(), 5);
    Log_SetSink(txn_test::QuietSink);
}

TEST_F(UisEngine, AFrameThatFindsNoSlotForTheWholeBoundIsDroppedWithALineNamingIt) {
    Log_SetSink(&host_log_sink);
    ASSERT_TRUE(WaitFor([&] { return pool_.busy_count() == 2; }));
    SlowServes slow;
    ASSERT_GT(slow.Occupy(pool_, &acl_), 0);
    Send("WRIN{CH07=01,FFFFFFFD=01,FFFFFFFF=0100000007000000}");
    EXPECT_EQ(NextLogWith(host_, "uis:"), "SLOG{LOGW=\"uis: no free slot, waiting\"}");
    const std::string dropped = NextLogWith(host_, "dropped");
    EXPECT_TRUE(std::regex_search(dropped, std::regex("no free slot for 1[0-9]{3} ms, dropped "
                                                      "the host's WRIN\\{CH07,\\.\\.\\.\\}")))
        << dropped;
    EXPECT_EQ(uis_.frames_dropped(), 1u);
    slow.release();
    // The link is read on: the next frame is served.
    Send("WRIN{CH08=01}");
    EXPECT_EQ(NextNonLog(host_).rfind("INDI{CH08=01", 0), 0u);
    EXPECT_EQ(acl_.handled.load(), 1);
    Log_SetSink(txn_test::QuietSink);
}

TEST_F(UisEngine, HeldBackFaderLevelsGiveWayToTheNewestOfTheirChannelAndNothingElseMerges) {
    struct served_msg {
        uint64_t seq;
        uint32_t tag;
        uint32_t item;
        uint32_t value;
    };
    std::mutex mutex;
    std::vector<served_msg> served;
    acl_.handler = [&](c_txn_dscr* txn, CMsg2* msg) {
        std::lock_guard lock(mutex);
        served.push_back({txn_arrival_seq(txn), msg->Tag(), msg->ItemAt(0)->tag,
                          uint32_t(msg->ItemAt(0)->value.num)});
        return true;
    };
    ASSERT_TRUE(WaitFor([&] { return pool_.busy_count() == 2; }));
    SlowServes slow;
    ASSERT_GT(slow.Occupy(pool_, &acl_), 0);
    // From a thread of its own: the burst may fill the link until the reader takes it off.
    std::thread host([this] {
        for (int n = 1; n <= 100; ++n) {
            Send("WRNI{FA01=" + Hex4(n) + ",FFFFFFFD=01,FFFFFFFF=0100000001000000}");
            if (n % 25 == 0) {
                Send("WRNI{FA02=" + Hex4(n / 25) + "}");
                Send("WRIN{CH05=0" + std::to_string(n / 25) + "}");
            }
        }
    });
    host.join();
    ASSERT_TRUE(WaitFor([&] { return uis_.frames_superseded() > 0; }));
    slow.release();
    auto last_of = [&](uint32_t item) {
        std::lock_guard lock(mutex);
        const served_msg* last = nullptr;
        for (const served_msg& m : served)
            if (m.item == item && (!last || m.seq > last->seq)) last = &m;
        return last ? last->value : 0u;
    };
    auto count_of = [&](uint32_t item) {
        std::lock_guard lock(mutex);
        return std::count_if(served.begin(), served.end(),
                             [&](const served_msg& m) { return m.item == item; });
    };
    ASSERT_TRUE(WaitFor([&] {
        return last_of(FCC("FA01")) == 100 && last_of(FCC("FA02")) == 4 && count_of(FCC("CH05")) == 4;
    })) << count_of(FCC("FA01")) << " FA01, " << count_of(FCC("FA02")) << " FA02 served";
    EXPECT_LT(count_of(FCC("FA01")), 100);
    EXPECT_EQ(uis_.frames_dropped(), 0u);
    // Every other frame was served once, in the order read.
    std::lock_guard lock(mutex);
    std::vector<served_msg> others;
    for (const served_msg& m : served)
        if (m.item == FCC("CH05")) others.push_back(m);
    std::sort(others.begin(), others.end(),
              [](const served_msg& a, const served_msg& b) { return a.seq < b.seq; });
    for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i].value, i + 1);
}

TEST(UisFaderLevel, OnlyASingleFaderShortBesidesTheStampsIsALevel) {
    const struct {
        const char* text;
        int channel;
    } cases[] = {
        {"WRNI{FA01=0010}", 0},
        {"WRNI{FA64=0010,FFFFFFFD=01,FFFFFFFF=0100000001000000}", 63},
        {"WRNI{FA65=0010}", -1},
        {"WRNI{FA00=0010}", -1},
        {"WRNI{FA01=00000010}", -1},       // not a short
        {"WRNI{FA01=0010,FA02=0010}", -1},  // two channels in one frame
        {"WRNI{FA01=0010,ONSW=01}", -1},
        {"WRIN{FA01=0010}", -1},  // a confirmation, answered
        {"NEST{CH01=WRNI{FA01=0010}}", -1},
    };
    for (const auto& c : cases) {
        auto msg = EngineMsg(c.text);
        EXPECT_EQ(c_uis::fader_level_channel(msg.get()), c.channel) << c.text;
    }
}

TEST_F(UisEngine, TheHostClosingItsEndEndsTheReader) {
    close(host_);
    host_ = -1;
    EXPECT_TRUE(WaitFor([] { return g_exit_calls > 0; }));
    EXPECT_EQ(g_exit_status, 0);
    EXPECT_TRUE(WaitFor([this] { return pool_.busy_count() == 1; }));
}

}  // namespace
