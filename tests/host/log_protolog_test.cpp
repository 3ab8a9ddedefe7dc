// Protocol log tests over loopback: the line format, the fan-out to clients that never block
// (a stalled client is dropped, the 17th is closed), the per-protocol syslog path, the settings
// write-back and the masking of passwords in traces. The listener runs on an ephemeral port
// (ProtoLog_InitOn(0)) with the line clock fixed at 4 March 2015 09:05:03.007.
#include "common/platform/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cmsg/wire.h"
#include "host/runtime/config.h"
#include "host/runtime/protolog.h"
#include "host/runtime/syslog.h"
#include "tests/host/udp_sink.h"
#include "tests/support/loopback_client.h"
#include "tests/support/scratch.h"

namespace {

// Installed as the log's clock by SetUp, so every stamp is the same and the tests can compare
// whole lines. The fields run from year down to milliseconds and must agree with kPrefix below.
void FixedTime(LocalTime* t) {
    *t = LocalTime{2015, 3, 4, 9, 5, 3, 7};
}

// The stamp with the colon on each side of it, as it stands between tag and text: {2015, 3, 4, 9,
// 5, 3, 7} is written 04.03.2015 09:05:03.007.
constexpr char kPrefix[] = ":04.03.2015 09:05:03.007:";

// One protocol-log client, reading whole lines.
class Client : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;

    // The next line without its CRLF; false at the end of the stream or after timeout_ms.
    bool NextLine(std::string* line, int timeout_ms = 5000) {
        for (;;) {
            // The buffer is searched before the socket is polled: one recv can bring several
            // lines, and those after the first would otherwise wait for data that may never come.
            const size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return true;
            }
            pollfd p{fd(), POLLIN, 0};
            // The wait starts afresh after each chunk, so timeout_ms bounds the silence and not
            // the whole call. A partial line stays in buffer_ after a timeout and a later call can
            // complete it, which Join relies on with its 10 ms waits.
            if (poll(&p, 1, timeout_ms) != 1) return false;
            char buf[65536];
            const ssize_t n = recv(fd(), buf, sizeof buf, 0);
            if (n <= 0) return false;
            buffer_.append(buf, size_t(n));
        }
    }
    // Skips lines until one that starts with start; that line, or "" when none came.
    std::string LineStarting(const std::string& start) {
        std::string line;
        // Lines that do not match are consumed for good, so a test has to ask for its lines in the
        // order they were sent.
        while (NextLine(&line))
            if (line.rfind(start, 0) == 0) return line;
        return "";
    }
    // Whether the server closed the connection (EOF) within timeout_ms, reading what is left.
    bool ClosedWithin(int timeout_ms, size_t* bytes = nullptr) {
        // One deadline for the whole call: unlike in NextLine, arriving data does not extend it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        size_t total = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // This also keeps a negative value from poll, which would take it as a wait without
            // end.
            if (left.count() <= 0) return false;
            pollfd p{fd(), POLLIN, 0};
            if (poll(&p, 1, int(left.count())) != 1) return false;
            char buf[65536];
            const ssize_t n = recv(fd(), buf, sizeof buf, 0);
            // A reset counts as closed just like an orderly end of stream. The byte count is
            // stored only here, so after a timeout *bytes is unchanged, and it leaves out what
            // NextLine had already buffered.
            if (n <= 0) {
                if (bytes) *bytes = total;
                return true;
            }
            total += size_t(n);
        }
    }

private:
    std::string buffer_;
};

using log_test::UdpSink;

// The host name as this log's datagrams carry it.
std::string HostName() {
    return log_test::HostName(63);
}

// Tagged-message bytes by hand (type-2 strings included), so the traces see real wire input.
class Msg {
public:
    // A message starts with six bytes: the tag and a 16-bit item count, which is zero here and
    // raised by Count() for each item appended.
    explicit Msg(uint32_t tag) {
        Put32(tag);
        Put16(0);
    }
    Msg& Str(const char* tag, const std::string& text) {
        Item(tag, 2);
        // The length includes the terminating zero: "pw123" is written as length 6 followed by six
        // bytes.
        Put16(uint16_t(text.size() + 1));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        return Count();
    }
    Msg& U32(const char* tag, uint32_t value) {
        Item(tag, 1);
        Put32(value);
        return Count();
    }
    // Copies inner as it is now, with its own tag and count, so inner must be complete before it
    // is nested; items added to it later do not show up here.
    Msg& Nested(const char* tag, const Msg& inner) {
        Item(tag, 6);
        Put16(uint16_t(inner.bytes_.size()));
        bytes_.insert(bytes_.end(), inner.bytes_.begin(), inner.bytes_.end());
        return Count();
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // Reads exactly four bytes, so t needs at least four characters.
    static uint32_t Tag(const char* t) { return Cmsg_GetBe32(reinterpret_cast<const uint8_t*>(t)); }

private:
    void Item(const char* tag, uint8_t type) {
        Put32(Tag(tag));
        bytes_.push_back(type);
    }
    Msg& Count() {
        // The count sits at offset 4, behind the tag, in big-endian order. It is updated in place
        // after the item's bytes are appended, through a freshly taken data() because the append
        // may have moved the buffer.
        Cmsg_PutBe16(bytes_.data() + 4, uint16_t(Cmsg_GetBe16(bytes_.data() + 4) + 1));
        return *this;
    }
    void Put16(uint16_t v) {
        bytes_.push_back(uint8_t(v >> 8));
        bytes_.push_back(uint8_t(v));
    }
    void Put32(uint32_t v) {
        Put16(uint16_t(v >> 16));
        Put16(uint16_t(v));
    }
    std::vector<uint8_t> bytes_;
};

// The fixture leaves starting the log to each test, since some must change settings or log a line
// before the listener exists.
class ProtoLogTest : public ::testing::Test {
protected:
    // The settings outlive a single test, so the ones these tests change are put back to known
    // values before each.
    void SetUp() override {
        ProtoLog_SetTimeSource(&FixedTime);
        Cfg_SetString("log.syslogIP", "0.0.0.0");
        Cfg_SetInt("log.syslogFilter", 6);
        Cfg_SetInt("log.protoLogAny", 0);
        for (const char* tag : {"PUS", "PEU", "COM", "CAN"})
            Cfg_SetInt(("log.syslog.proto." + std::string(tag)).c_str(), 0);
    }
    void TearDown() override {
        ProtoLog_Close();
        ProtoLog_SetTimeSource(nullptr);
    }
    // A failed ASSERT in here leaves only this function; the calling test goes on, with port_
    // possibly still 0.
    void Start() {
        ASSERT_TRUE(ProtoLog_InitOn(0));
        port_ = ProtoLog_Port();
        ASSERT_NE(port_, 0);
    }
    // A client that the accept thread has taken: sync lines go out until one reaches it.
    std::unique_ptr<Client> Join(int rcvbuf = 0) {
        // The kernel completes a connect before the server accepts it, so a connected client could
        // still miss lines. Seeing a sync line proves that the server now sends to this one. With
        // 500 tries of 10 ms each, it gives up after about five seconds.
        auto client = std::make_unique<Client>(port_, rcvbuf);
        EXPECT_TRUE(client->connected());
        const std::string mark = "SYN:" + std::to_string(++joins_);
        std::string line;
        for (int i = 0; i < 500; ++i) {
            ProtoLog_Line(mark.c_str(), "sync");
            if (client->NextLine(&line, 10)) break;
        }
        EXPECT_EQ(line.rfind(mark, 0), 0u) << "the client was never taken";
        // Drain the sync lines still on their way with a marker line.
        ProtoLog_Line("SYN:END", mark.c_str());
        // Once this line is read, nothing of the joining is left in the client's stream, so a test
        // may take the very next line as its own. Clients that joined earlier do receive these
        // sync lines and have to skip them.
        EXPECT_EQ(client->LineStarting("SYN:END"), "SYN:END" + std::string(kPrefix) + mark);
        return client;
    }

    uint16_t port_ = 0;
    int joins_ = 0;
};

// The local address of the socket listening on port, as /proc/net/tcp shows it ("" if none).
std::string ListenAddress(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[8];
    // The table shows ports as four hex digits: port 8080 is looked for as ":1F90".
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        char local[64], remote[64], state[8];
        // The first column is skipped. The table's heading also yields three words, but its state
        // column reads "st" and fails the test below.
        if (std::sscanf(line.c_str(), " %*s %63s %63s %7s", local, remote, state) != 3) continue;
        const std::string l = local;
        // State 0A is a listening socket. Accepted connections have the same local port and must
        // not be taken for the listener. The size check keeps the subtraction from going below
        // zero.
        if (std::string(state) == "0A" && l.size() > 5 && l.substr(l.size() - 5) == want)
            return l.substr(0, l.size() - 5);
    }
    return "";
}

TEST_F(ProtoLogTest, NothingBeforeInitAndLoopbackOnlyByDefault) {
    ProtoLog_Line("COM:RCV", "dropped");  // must not crash or block
    EXPECT_EQ(ProtoLog_Port(), 0);
    Start();
    EXPECT_EQ(ListenAddress(port_), "0100007F");  // 127.0.0.1, not every interface
    EXPECT_EQ(Cfg_GetInt(-1, "log.protoLogAny"), 0);
}

TEST_F(ProtoLogTest, SettingOpensTheListenerToEveryInterface) {
    // Set before Start(), because that is where the listener is opened.
    Cfg_SetInt("log.protoLogAny", 1);
    Start();
    EXPECT_EQ(ListenAddress(port_), "00000000");
}

TEST_F(ProtoLogTest, LineHasTheStampedPrefixAndEndsWithCrLf) {
    Start();
    auto client = Join();
    ProtoLog_Line("COM:RCV", "WRNI{FA01=0000}");
    std::string line;
    // NextLine returns a line only once it has found CRLF, so this checks the line ending as well.
    ASSERT_TRUE(client->NextLine(&line));
    EXPECT_EQ(line, "COM:RCV:04.03.2015 09:05:03.007:WRNI{FA01=0000}");
}

TEST_F(ProtoLogTest, StalledClientIsDroppedWhileAnotherKeepsReceiving) {
    Start();
    auto reader = Join();
    auto stalled = Join(4096);

    // The reader reads on its own thread; the sender waits for it after every batch, so only the
    // stalled client's window and the server's send buffer fill up.
    std::atomic<int> received{0};
    std::atomic<bool> in_order{true};
    // Until this thread is joined the test uses EXPECT only: an ASSERT would return with the
    // thread still joinable, and its destructor would end the program.
    std::thread reading([&] {
        std::string line;
        while (reader->NextLine(&line)) {
            // The reader also gets the sync lines of the stalled client's Join.
            if (line.rfind("TST:SND", 0) != 0) continue;
            const int n = received.load();
            // The text starts after 7 characters of tag and 25 of stamp, so the number runs from
            // position 32 to the next space.
            const size_t at = std::strlen("TST:SND") + std::strlen(kPrefix);
            if (line.substr(at, line.find(' ', at) - at) != std::to_string(n)) in_order = false;
            // Stored after in_order, so that once the sender sees the final count it also sees any
            // order failure.
            received = n + 1;
        }
    });
    // More than the largest send buffer the kernel allows plus the stalled window.
    const int lines = int((4u << 20) / 8000u) * 2 + 100;
    // With 4194304 / 8000 = 524, lines is 524 * 2 + 100 = 1148, which makes over 9 MB of text.
    const std::string pad(8000, 'p');
    for (int i = 0; i < lines; ++i) {
        ProtoLog_Line("TST:SND", (std::to_string(i) + " " + pad).c_str());
        if (i % 8 == 7) {
            for (int w = 0; w < 5000 && received.load() < i + 1; ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // 1148 is not a multiple of 8, so the last four lines have had no wait of their own yet.
    for (int w = 0; w < 5000 && received.load() < lines; ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(received.load(), lines);
    EXPECT_TRUE(in_order.load());

    size_t got = 0;
    EXPECT_TRUE(stalled->ClosedWithin(10000, &got)) << "the stalled client was not dropped";
    // Fewer bytes than the padding alone adds up to: the client was cut off before the end and did
    // not simply get everything late.
    EXPECT_LT(got, size_t(lines) * pad.size());
    // Ends the reader's stream so that its NextLine returns false at once; without this the join
    // would wait for the read timeout.
    shutdown(reader->fd(), SHUT_RDWR);
    reading.join();
}

TEST_F(ProtoLogTest, SeventeenthClientIsClosedAtOnce) {
    Start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(Join());
    // A plain Client and not Join, which would wait for a sync line that a refused client does not
    // get. The connect itself still succeeds, as the kernel completes it before the server closes
    // it.
    Client extra(port_);
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.ClosedWithin(5000));
    ProtoLog_Line("CAN:RCV", "all sixteen");
    for (auto& c : clients)
        EXPECT_EQ(c->LineStarting("CAN:RCV"), "CAN:RCV" + std::string(kPrefix) + "all sixteen");
    // A slot freed by a client that went away is taken again.
    clients.pop_back();
    ProtoLog_Line("CAN:RCV", "notices the gone one");  // the failed send frees the slot
    // A send to a peer that has closed can still succeed and merely draw a reset, so a second line
    // gives the server another send that can fail.
    ProtoLog_Line("CAN:RCV", "again");
    // Join reports a failure by itself if no sync line reaches the new client.
    auto again = Join();
    EXPECT_NE(again, nullptr);
}

TEST_F(ProtoLogTest, ProtocolsReachSyslogOnlyAtDebugFilterAndWhenSwitchedOn) {
    Cfg_SetInt("log.syslog.proto.CAN", 1);
    Start();
    UdpSink sink;
    Cfg_SetString("log.syslogIP", sink.Address().c_str());
    Cfg_SetInt("log.syslogFilter", 6);
    ProtoLog_LoadConfig();
    ProtoLog_Line("CAN:SND", "at filter 6");

    Cfg_SetString("log.syslogIP", sink.Address().c_str());  // the loader dropped the port
    Cfg_SetInt("log.syslogFilter", 7);
    ProtoLog_LoadConfig();
    ProtoLog_Line("COM:RCV", "not switched on");
    ProtoLog_Line("LOG:ERR", "system log lines never go this way");
    ProtoLog_Line("CA", "short tag");
    // The one line that meets both conditions. It is expected with priority 15, which is facility
    // 1 * 8 + severity 7, and without the time stamp that clients see.
    ProtoLog_Line("CAN:SND", "3:1 [0x10] 2 [01 02 00 00 00 00 00 00]");
    // Loopback keeps the order, so the first datagram shows that none of the others was sent.
    EXPECT_EQ(sink.Next(),
              "<15>" + HostName() + ": CAN:SND:3:1 [0x10] 2 [01 02 00 00 00 00 00 00]\n");
    EXPECT_EQ(sink.Next(200), "");
}

TEST_F(ProtoLogTest, ProtocolsRegisterInReverseAndSettingsAreRewrittenAsOneOrZero) {
    // Neither value is 0 or 1, so the checks below show that any nonzero setting, even a negative
    // one, is written back as 1.
    Cfg_SetInt("log.syslog.proto.COM", 5);
    Cfg_SetString("log.syslog.proto.CAN", "-2");
    Start();
    const std::vector<ProtoTagInfo> protocols = ProtoLog_Protocols();
    ASSERT_EQ(protocols.size(), 4u);
    EXPECT_EQ(protocols[0].tag, "CAN");
    EXPECT_EQ(protocols[0].description, "Module messages");
    EXPECT_EQ(protocols[1].tag, "COM");
    EXPECT_NE(protocols[1].enabled, 0);
    EXPECT_EQ(protocols[2].tag, "PEU");
    EXPECT_EQ(protocols[3].tag, "PUS");
    EXPECT_EQ(protocols[3].description, "US Phone server communication");
    EXPECT_EQ(protocols[3].enabled, 0);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.COM"), 1);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.CAN"), 1);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.PUS"), 0);

    // Tags are cut to three characters and descriptions to 31. The new entry comes first in the
    // list, in front of the four built in.
    ProtoLog_AddProto("MTRX", "Meters and more than thirty-one characters of text");
    EXPECT_EQ(ProtoLog_Protocols()[0].tag, "MTR");
    EXPECT_EQ(ProtoLog_Protocols()[0].description, "Meters and more than thirty-one");
    ProtoLog_AddProto("", "ignored");
    ProtoLog_AddProto(nullptr, "ignored");
    // Four built in plus MTR: the empty and the null tag added nothing.
    EXPECT_EQ(ProtoLog_Protocols().size(), 5u);
}

TEST_F(ProtoLogTest, SyslogFormSaveStoresTheFieldsAndApplies) {
    Start();
    UdpSink sink;
    // The callback stands for the form's check boxes and is asked by field name, "syslog_proto_"
    // plus the tag; here only PUS is ticked.
    ProtoLog_SaveSyslogForm(sink.Address().c_str(), "7", [](const char* field) {
        return std::strcmp(field, "syslog_proto_PUS") == 0;
    });
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.PUS"), 1);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.COM"), 0);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslogFilter"), 7);
    char ip[64];
    // The stored setting has lost the port, yet the datagram below reaches the sink on it: the
    // full address is applied to the running log without a reload.
    EXPECT_STREQ(Cfg_GetString(ip, "", "log.syslogIP", sizeof ip), "127.0.0.1");
    ProtoLog_Line("PUS:RCV", "{RET_=00000001}");
    EXPECT_EQ(sink.Next(), "<15>" + HostName() + ": PUS:RCV:{RET_=00000001}\n");

    // Fields left out keep their settings; the check boxes are all off now.
    ProtoLog_SaveSyslogForm(nullptr, nullptr, [](const char*) { return false; });
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslogFilter"), 7);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.PUS"), 0);
}

TEST_F(ProtoLogTest, PasswordsAreMaskedInDumpText) {
    Start();
    auto client = Join();
    // String values of PASS and PSWD are masked up to their real end, past escaped quotes, and a
    // byte list is replaced as a whole. In PHON the password is everything after the second comma,
    // so "pa,ss" goes entirely, while an entry with fewer fields stays. The same text outside
    // PHON, and PASS= inside another string, are left alone. A string cut off before its closing
    // quote is masked to the end.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({USER="op",PASS="pw"})", R"({USER="op",PASS="***"})"},
        {R"(X{PSWD="a\"b,c",HOST="h"})", R"(X{PSWD="***",HOST="h"})"},
        {R"(NEST{CONF=WRNI{PHON={CH01="srv:9998,user,pa,ss",CH02="only,two"}}})",
         R"(NEST{CONF=WRNI{PHON={CH01="srv:9998,user,***",CH02="only,two"}}})"},
        {R"({PASS=[70,77],LINE=00000001})", R"({PASS="***",LINE=00000001})"},
        {R"({PASS=00000001})", R"({PASS=00000001})"},  // the server's "password needed" flag
        {R"({NAME="PASS=\"x\""})", R"({NAME="PASS=\"x\""})"},
        {R"({CH01="a,b,c"})", R"({CH01="a,b,c"})"},
        {R"(acl: refused {PASS="abc)", R"(acl: refused {PASS="***)"},
    };
    for (const Case& c : cases) {
        ProtoLog_Line("LOG:WRN", c.in);
        EXPECT_EQ(client->LineStarting("LOG:WRN"), "LOG:WRN" + std::string(kPrefix) + c.out)
            << c.in;
    }
}

TEST_F(ProtoLogTest, TracedMessagesHidePasswords) {
    Start();
    auto client = Join();
    // Tag 0 is shown as no name at all, so the dump starts with the brace.
    Msg login(0);
    login.Str("USER", "operator").Str("PASS", "pw123");
    ProtoLog_Hex(uint32_t(login.bytes().size()), "PUS:SND", login.bytes().data());
    EXPECT_EQ(client->LineStarting("PUS:SND"),
              "PUS:SND" + std::string(kPrefix) + R"({USER="operator",PASS="***"})");

    Msg phones(0);
    // The third field is the password; CH02 has no commas and must come through unchanged.
    phones.Str("CH01", "10.0.0.5:9998,studio,s3cret").Str("CH02", "10.0.0.6");
    Msg write(Msg::Tag("WRNI"));
    write.Nested("PHON", phones);
    Msg conf(Msg::Tag("NEST"));
    conf.Nested("CONF", write);
    ProtoLog_Hex(uint32_t(conf.bytes().size()), "COM:SND", conf.bytes().data());
    EXPECT_EQ(client->LineStarting("COM:SND"),
              "COM:SND" + std::string(kPrefix) +
                  R"(NEST{CONF=WRNI{PHON={CH01="10.0.0.5:9998,studio,***",CH02="10.0.0.6"}}})");
}

TEST_F(ProtoLogTest, OversizedDumpIsCutAndRefusedMessageIsEmpty) {
    Start();
    auto client = Join();
    Msg big(Msg::Tag("DATA"));
    // Each item takes 14 characters as text ("S000=00000000,"), so the full dump would be about
    // 28000, far above the limit checked below.
    for (int i = 0; i < 2000; ++i) big.U32("S000", uint32_t(i));
    ProtoLog_Hex(uint32_t(big.bytes().size()), "COM:RCV", big.bytes().data());
    const std::string line = client->LineStarting("COM:RCV");
    const std::string text = line.substr(line.find(kPrefix) + std::strlen(kPrefix));
    EXPECT_EQ(text.rfind("DATA{S000=00000000,", 0), 0u);
    EXPECT_LT(text.size(), 8192u);
    // The lower bound shows that the dump was cut near the limit and not dropped or cut much too
    // early.
    EXPECT_GT(text.size(), 8000u);

    // Three bytes cannot even hold the six-byte message header.
    const uint8_t refused[3] = {'W', 'R', 'N'};
    ProtoLog_Hex(3, "COM:RCV", refused);
    ProtoLog_Hex(0, "COM:RCV", nullptr);
    // Each of the two refused calls still produces a line, with nothing after the stamp.
    EXPECT_EQ(client->LineStarting("COM:RCV"), "COM:RCV" + std::string(kPrefix));
    EXPECT_EQ(client->LineStarting("COM:RCV"), "COM:RCV" + std::string(kPrefix));
}

// System-log lines from several threads reach the client whole, under their level's tag,
// while the settings of both logs are reloaded alongside (the two locks and the configuration
// lock in their one order).
TEST_F(ProtoLogTest, SystemLogLinesFromManyThreadsArriveWhole) {
    ScratchWorkDir dir("quenda-plog");
    ASSERT_TRUE(Log_Init());
    Start();
    auto client = Join();

    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        while (!done) {
            // Reloads both logs' settings over and over while lines are being written, so that a
            // wrong lock order would have a chance to show up as a hang.
            ProtoLog_SaveSyslogForm("0.0.0.0", "7", [](const char*) { return true; });
            Log_LoadSyslogConfig();
        }
    });
    std::vector<std::thread> writers;
    // t is captured by value, since the loop changes it while the threads already run.
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) Log_Printf(i % 2 ? 4 : 6, "t: %d %d", t, i);
        });
    // A set, so that a line arriving twice counts once and cannot hide a missing one.
    std::set<std::string> seen;
    std::string line;
    while (seen.size() < size_t(kThreads * kLines) && client->NextLine(&line)) {
        // Skips sync lines and whatever else the system log writes; the search text is four
        // characters long, hence the offset of 4 to the two numbers.
        if (line.rfind("LOG:", 0) != 0 || line.find(":t: ") == std::string::npos) continue;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + line.find(":t: ") + 4, "%d %d", &t, &i), 2) << line;
        // Odd numbers were logged at level 4 and even ones at level 6, so the number read back
        // tells which tag the line must carry.
        EXPECT_EQ(line.substr(0, 7), i % 2 ? "LOG:WRN" : "LOG:INF") << line;
        EXPECT_EQ(line.substr(7, std::strlen(kPrefix)), kPrefix) << line;
        seen.insert(std::to_string(t) + " " + std::to_string(i));
    }
    // The writers are joined before the reloader is told to stop, so the reloading goes on for as
    // long as lines are written.
    for (auto& w : writers) w.join();
    done = true;
    reloader.join();
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
    Log_Close();
}

}  // namespace
