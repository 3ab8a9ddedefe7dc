// What deckhost makes of a message from the engine before the scripts see it: the reply header,
// meter data, the engine's log lines, and messages that are not well formed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/runtime/comm.h"
#include "host/runtime/host_main.h"
#include "tests/host/comm_peer.h"

namespace {

using comm_peer::Bytes;
using comm_peer::Msg;
using comm_peer::Tag;

// The 32-bit tags of the stamp items. The header checks below show kTo landing in CommMsg::reply
// and kFrom in CommMsg::request, while a kOther value shows up in neither.
constexpr uint32_t kKind = 0xFFFFFFFD, kFrom = 0xFFFFFFFF, kTo = 0xFFFFFFFC, kOther = 0xFFFFFFFE;

// One inner vector per hook call, so its size counts the calls. It sits at namespace scope because
// the hook is a plain function pointer with no room for a fixture.
std::vector<std::vector<uint16_t>> g_meters;
void OnMeters(const uint16_t* values, uint16_t count) {
    // Copied, so that the checks can read the values after the hook has returned.
    g_meters.emplace_back(values, values + count);
}

// Calls the parser directly, with no host queue open. The base of CommRecv too, so the meter hook
// and the log capture serve both groups of tests.
class CommParse : public ::testing::Test {
protected:
    void SetUp() override {
        g_meters.clear();
        Comm_SetMdatHook(&OnMeters);
    }
    void TearDown() override { Comm_SetMdatHook(nullptr); }

    bool Parse(const Bytes& m, CommMsg* header = nullptr) {
        // The result is true when the message is to be forwarded to the scripts.
        return Host_ParseAclMsg(m.data(), uint32_t(m.size()), header);
    }
    // Holds the process's one log sink for the length of a test, so no test here may create a
    // second capture.
    comm_peer::LogCapture log_;
};

struct Case {
    const char* name;
    Bytes msg;
    bool forwarded;
    size_t meter_calls;
    // With null, the case demands that no line is added at all, and the level goes unchecked.
    const char* logged;  // the "acl: ..." line expected, or null for none
    int level;
};

TEST_F(CommParse, MeterDataAndEngineLogLinesAreTakenOutOfTheWay) {
    // The Msg calls return a reference to a temporary; storing the result as Bytes copies it
    // before the temporary goes away.
    const Bytes slog_w = Msg(Tag("SLOG")).Text(Tag("LOGW"), "fader 3 timed out");
    // Meter data ends the walk and drops the message. A log line ends it too, but the message is
    // still forwarded when the line's item is exactly its end. That is why LOGI followed by LOGE
    // gives false with one line, while TEXT followed by LOGE gives true. The last case announces
    // one item whose length is 3, so X and Y lie outside it: they must not be logged, and as bytes
    // after the line they cause the drop.
    const Case cases[] = {
        {"MDAT in an INDI goes to the meters only",
         Msg(Tag("INDI")).U16Array(Tag("MDAT"), {1, 0x8000, 0xFFFF}), false, 1, nullptr, 0},
        {"MDAT after other items still ends the walk",
         Msg(Tag("INDI")).U8(Tag("CH01"), 1).U16Array(Tag("MDAT"), {5}).U8(Tag("CH02"), 2), false,
         1, nullptr, 0},
        {"MDAT in a STAT is only an item", Msg(Tag("STAT")).U16Array(Tag("MDAT"), {1, 2}), true, 0,
         nullptr, 0},
        {"MDAT of another type is only an item", Msg(Tag("INDI")).U32(Tag("MDAT"), 7), true, 0,
         nullptr, 0},
        {"MDAT inside a nested message is only an item",
         Msg(Tag("INDI")).Nested(Tag("CH01"), Msg(Tag("INDI")).U16Array(Tag("MDAT"), {1})), true, 0,
         nullptr, 0},
        {"another array in an INDI is only an item", Msg(Tag("INDI")).U16Array(Tag("LEVL"), {1, 2}),
         true, 0, nullptr, 0},
        {"an SLOG line as the last item is logged and forwarded", slog_w, true, 0,
         "acl: fader 3 timed out", 4},
        {"an SLOG line followed by another item is logged and dropped",
         Msg(Tag("SLOG")).Text(Tag("LOGW"), "first").U8(Tag("CH01"), 1), false, 0, "acl: first", 4},
        {"texts with other tags are passed over",
         Msg(Tag("SLOG")).Text(Tag("TEXT"), "not a line").Text(Tag("LOGE"), "an error"), true, 0,
         "acl: an error", 3},
        {"only the first line of an SLOG is logged",
         Msg(Tag("SLOG")).Text(Tag("LOGI"), "one").Text(Tag("LOGE"), "two"), false, 0, "acl: one",
         6},
        {"a level tag of another type is no line", Msg(Tag("SLOG")).U8(Tag("LOGW"), 1), true, 0,
         nullptr, 0},
        {"a log line outside an SLOG is only an item", Msg(Tag("INDI")).Text(Tag("LOGW"), "x"),
         true, 0, nullptr, 0},
        {"a text without its NUL is logged up to the item's end, never beyond",
         Msg(Tag("SLOG")).Item(Tag("LOGN"), 2, {0, 3, 'a', 'b', 'c'}).Raw({'X', 'Y'}), false, 0,
         "acl: abc", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_meters.clear();
        // The capture keeps the lines of earlier cases, so each case is judged by how many it
        // adds.
        const size_t lines_before = log_.Lines().size();
        EXPECT_EQ(Parse(c.msg), c.forwarded);
        EXPECT_EQ(g_meters.size(), c.meter_calls);
        const std::vector<comm_peer::LogLine> lines = log_.Lines();
        if (c.logged) {
            // Fatal, because back() on an empty list would be undefined; it also ends the
            // remaining cases.
            ASSERT_EQ(lines.size(), lines_before + 1);
            EXPECT_EQ(lines.back().text, c.logged);
            EXPECT_EQ(lines.back().level, c.level);
        } else {
            EXPECT_EQ(lines.size(), lines_before);
        }
    }
    // The meters get the values as numbers, in order.
    g_meters.clear();
    // Values travel high byte first: 0x8000 is sent as 80 00, and one read in the wrong byte order
    // would arrive as 0x0080.
    Parse(Msg(Tag("INDI")).U16Array(Tag("MDAT"), {1, 0x8000, 0xFFFF}));
    ASSERT_EQ(g_meters.size(), 1u);
    EXPECT_EQ(g_meters[0], (std::vector<uint16_t>{1, 0x8000, 0xFFFF}));
}

TEST_F(CommParse, EveryLevelTagLogsAtItsLevel) {
    // The position in the array is the expected level: LOGX is 0, LOGE is 3 and LOGD is 7.
    const uint32_t tags[] = {Tag("LOGX"), Tag("LOGA"), Tag("LOGC"), Tag("LOGE"),
                             Tag("LOGW"), Tag("LOGN"), Tag("LOGI"), Tag("LOGD")};
    for (int level = 0; level < 8; ++level) {
        EXPECT_TRUE(Parse(Msg(Tag("SLOG")).Text(tags[level], "line")));
        ASSERT_FALSE(log_.Lines().empty());
        // The text is the same in each round, so it is the level that shows a new line was added.
        EXPECT_EQ(log_.Lines().back().level, level);
        EXPECT_EQ(log_.Lines().back().text, "acl: line");
    }
}

TEST_F(CommParse, ReplyStampsFillTheHeaderAtTheTopLevelOnly) {
    CommMsg header;
    EXPECT_TRUE(Parse(Msg(Tag("INDI"))
                          .U8(Tag("CH01"), 1)
                          .U8(kKind, 2)
                          .U64(kTo, 0x0102030405060708ull)
                          .U64(kFrom, 0x1112131415161718ull)
                          .U64(kOther, 0x2122232425262728ull),
                      &header));
    EXPECT_EQ(header.kind, 2);
    // The stamp keeps its wire order, high byte first, so 0x01 of the 64-bit value becomes
    // reply[0].
    EXPECT_EQ(Bytes(header.reply, header.reply + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(header.request, header.request + 8),
              Bytes({0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}));

    // Inside a nested message, and with other types, they are ordinary items.
    CommMsg untouched;
    // Three near misses: both stamps with the right types but one level down, then at the top
    // level the kind as 16 bits instead of 8 and kTo as 32 bits instead of 64.
    EXPECT_TRUE(Parse(
        Msg(Tag("NEST"))
            .Nested(Tag("CH01"), Msg(Tag("INDI")).U8(kKind, 2).U64(kTo, 0x0102030405060708ull))
            .U16(kKind, 2)
            .U32(kTo, 5),
        &untouched));
    EXPECT_EQ(untouched.kind, 0);
    EXPECT_EQ(Bytes(untouched.reply, untouched.reply + 8), Bytes(8, 0));
    EXPECT_EQ(Bytes(untouched.request, untouched.request + 8), Bytes(8, 0));

    // Without a header to fill, the stamps are still read past.
    EXPECT_TRUE(Parse(Msg(Tag("INDI")).U8(kKind, 2).U64(kTo, 1)));
}

TEST_F(CommParse, AMessageThatIsNotWellFormedAtAnyDepthIsDroppedSilently) {
    const Bytes inner = Msg(Tag("INDI")).U8(Tag("CH01"), 1);
    // Nested n levels deep: NEST{N000=NEST{...{INDI{CH01=01}}}}.
    auto nested = [&](int n) {
        Bytes m = inner;
        for (int i = 0; i < n; ++i) m = Msg(Tag("NEST")).Nested(Tag("N000"), m);
        return m;
    };
    Bytes count_too_high = inner;
    // Bytes 4 and 5 hold the item count, high byte first. The message now announces two items and
    // ends after one.
    count_too_high[5] = 2;
    Bytes count_too_low = Msg(Tag("INDI")).U8(Tag("CH01"), 1).U8(Tag("CH02"), 2);
    // One item is announced, so the 6 bytes of the second are left over.
    count_too_low[5] = 1;

    // The header takes 6 bytes, so 5 are too few and 6 alone make a valid empty message. The item
    // cut short has type 1, which needs 4 value bytes and gets 3. The 32 and 33 level cases pin
    // the nesting limit from both sides.
    const struct {
        const char* name;
        Bytes msg;
        bool forwarded;
    } cases[] = {
        {"a well-formed message", Msg(Tag("NEST")).Nested(Tag("CH01"), inner), true},
        {"a header and nothing else", Msg(Tag("INDI")), true},
        {"5 bytes", Bytes({'I', 'N', 'D', 'I', 0}), false},
        {"a byte left over at the end", Msg(Tag("INDI")).U8(Tag("CH01"), 1).Raw({0}), false},
        {"more items announced than there are", count_too_high, false},
        {"fewer items announced than there are", count_too_low, false},
        {"an item cut short", Msg(Tag("INDI")).Item(Tag("CH01"), 1, {0, 0, 1}), false},
        {"an unknown type", Msg(Tag("INDI")).Item(Tag("CH01"), 11, {0, 0}), false},
        {"a nested message that is too short",
         Msg(Tag("NEST")).Nested(Tag("CH01"), Bytes({'I', 'N', 'D', 'I', 0})), false},
        {"a nested message with an item too many announced",
         Msg(Tag("NEST")).Nested(Tag("CH01"), count_too_high), false},
        {"a nested message with a byte left over",
         Msg(Tag("NEST")).Nested(Tag("CH01"), Msg(Tag("INDI")).U8(Tag("CH01"), 1).Raw({0})), false},
        {"damage two levels down",
         Msg(Tag("NEST")).Nested(Tag("CH01"), Msg(Tag("NEST")).Nested(Tag("CH02"), count_too_low)),
         false},
        {"32 nested levels", nested(32), true},
        {"33 nested levels", nested(33), false},
        {"an SLOG line after damage is never reached",
         Msg(Tag("SLOG")).Nested(Tag("CH01"), count_too_high).Text(Tag("LOGW"), "x"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.msg), c.forwarded);
    }
    // A null pointer has to be turned down before the length of 10 is believed.
    EXPECT_FALSE(Host_ParseAclMsg(nullptr, 10, nullptr));
    // Covers the whole test, including the SLOG case, whose line stands behind the damage.
    EXPECT_EQ(log_.Lines().size(), 0u) << log_.All();
}

// ---- the receive handler ----

class CommRecv : public CommParse {
protected:
    // Plays the part of a link's reader: wraps the bytes in a CommMsg and hands it over. A failed
    // ASSERT leaves this helper but not the calling test.
    void Give(const Bytes& m) {
        std::unique_ptr<CommMsg> msg = CommMsg::Make(uint32_t(m.size()));
        ASSERT_TRUE(msg);
        std::memcpy(msg->bytes.get(), m.data(), m.size());
        // Whatever a reader left in the header is cleared before the walk.
        msg->kind = 9;
        std::memset(msg->reply, 0xEE, sizeof msg->reply);
        // Ownership passes to the handler, so msg must not be touched afterwards.
        Host_OnAclRecv(std::move(msg));
    }
};

TEST_F(CommRecv, AForwardedMessageIsPostedAs53WithItsHeaderAndOthersAreNot) {
    comm_peer::HostQueue queue;
    ASSERT_TRUE(queue.ok());
    // This and the next two must not be posted: meter data, a log line with an item behind it, and
    // 3 bytes that cannot hold a header.
    Give(Msg(Tag("INDI")).U16Array(Tag("MDAT"), {3}));
    Give(Msg(Tag("SLOG")).Text(Tag("LOGW"), "dropped").U8(Tag("CH01"), 1));
    Give(Bytes({1, 2, 3}));
    const Bytes reply =
        Msg(Tag("INDI")).U8(Tag("CH01"), 1).U8(kKind, 2).U64(kTo, 0x0A0B0C0D0E0F1011ull);
    Give(reply);
    const Bytes plain = Msg(Tag("STAT")).U8(Tag("CH02"), 0);
    Give(plain);

    std::unique_ptr<CommMsg> first = queue.Next(1000);
    ASSERT_TRUE(first);
    // The stamps are copied to the header but stay in the bytes, which are forwarded unchanged. As
    // this is the first message out, none of the three before it was posted.
    EXPECT_EQ(comm_peer::BytesOf(*first), reply);
    EXPECT_EQ(first->kind, 2);
    EXPECT_EQ(Bytes(first->reply, first->reply + 8),
              Bytes({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11}));
    std::unique_ptr<CommMsg> second = queue.Next(1000);
    ASSERT_TRUE(second);
    EXPECT_EQ(comm_peer::BytesOf(*second), plain);
    // Give had set kind to 9 and filled reply with 0xEE, so zeros here show that the header was
    // cleared.
    EXPECT_EQ(second->kind, 0);
    EXPECT_EQ(Bytes(second->reply, second->reply + 8), Bytes(8, 0));
    EXPECT_FALSE(queue.Next(50));
    EXPECT_EQ(g_meters.size(), 1u);
}

TEST_F(CommRecv, AFullHostQueueIsLoggedAndTheMessageFreed) {
    // The size has to be set before the queue is opened below.
    Host_SetQueueSlots(2, kFaderQueueSlots);
    {
        comm_peer::HostQueue queue;
        // Put back straight after opening, so that a failed check further on cannot leave the
        // small size to later tests.
        Host_SetQueueSlots(kHostQueueSlots, kFaderQueueSlots);
        ASSERT_TRUE(queue.ok());
        const Bytes m = Msg(Tag("INDI")).U8(Tag("CH01"), 1);
        // More than the queue holds: the ones that find it full are logged and freed (ASan
        // would report them otherwise).
        for (int i = 0; i < 5; ++i) Give(m);
        size_t taken = 0;
        while (queue.Next(10)) ++taken;
        // No waiting: the lines have to be there by the time Give returns.
        const auto line =
            log_.WaitFor("host: unable to send host message; probably queue is full", 0);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, 4);
        EXPECT_GE(taken, 1u);
        // Each message is either taken or logged, with none lost or counted twice: 2 taken would
        // need 3 lines.
        EXPECT_EQ(taken + log_.Count("probably queue is full"), 5u);
    }
    // Without a host queue at all, the same.
    const size_t before = log_.Count("probably queue is full");
    // The end of the block above has closed the queue, so this one has nowhere to go.
    Give(Msg(Tag("INDI")).U8(Tag("CH01"), 1));
    EXPECT_EQ(log_.Count("probably queue is full"), before + 1);
}

}  // namespace
