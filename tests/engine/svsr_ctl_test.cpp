// The save-and-load service and the configuration web listener, over loopback: the 40-byte
// record exchange, saving and loading a store through the private exchange folder, the paths and
// files it refuses, and that both listeners are bound to 127.0.0.1 only. Also the page stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "mixlogic/profiles/xfg.h"
#include "mixlogic/runtime/engine_main.h"
#include "mixlogic/runtime/svsr_store.h"
#include "mixlogic/runtime/svsr_tasks.h"
#include "mixlogic/web/km_http_svc.h"
#include "tests/support/write_refusal.h"

namespace {

// Runs the save-and-load service on a thread of its own while the test thread acts as its client,
// one connection for each record. A record carries a command and a path; the answer is the same
// record with the result in its command field, 1 for done and 0 for refused. The in-memory store
// and the engine's own store are each put behind the same service through svsr_set_store, and a
// hook counts the reloads that follow a load. One test calls execute directly, without a
// connection. The web listener is driven by its blocking serve call on another thread, and the
// page stream needs neither thread nor socket.
int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Failure gives -1 with the descriptor closed; the web test uses this to show that a port no
    // longer accepts connections.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when /proc/net/tcp lists a listener on port bound to 127.0.0.1 and none on another
// address.
bool ListensOnLoopbackOnly(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    bool loopback = false, other = false;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (state != "0A") continue;  // LISTEN
        const auto colon = local.find(':');
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        (local.substr(0, colon) == "0100007F" ? loopback : other) = true;
    }
    // A port on which nothing listens gives false as well.
    return loopback && !other;
}

class CtlService : public ::testing::Test {
protected:
    void SetUp() override {
        svsr_set_store(&store);
        char templ[] = "/tmp/svsr_ctl_XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        parent = templ;
        // Port 0 lets the system pick a free one. The service is opened before the thread starts,
        // so port() is already valid when a test connects.
        ASSERT_TRUE(svc.open(parent, 0));
        // Set before the thread starts, since it is called from there; that is also why reloads is
        // atomic.
        svc.m_after_load = [this] { ++reloads; };
        server = std::thread([this] {
            while (!stop) svc.serve_one(20);
        });
    }
    // The thread must have ended before the service is closed, or serve_one could still be using
    // it. The store is detached last.
    void TearDown() override {
        stop = true;
        server.join();
        // Remove what the tests left in the exchange folder, then the folders.
        const std::string ex = svc.exchange_dir();
        svc.close();
        // The folders can be removed only when empty, so a test that leaves a file under another
        // name has to delete it itself.
        for (const char* name : {"a.cfg", "bad.cfg", "link.cfg", "b.cfg"})
            ::unlink((ex + "/" + name).c_str());
        ::rmdir(ex.c_str());
        ::unlink((parent + "/outside.cfg").c_str());
        ::rmdir(parent.c_str());
        svsr_set_store(nullptr);
    }

    // Sends one record and returns the answer; false when the connection closed unanswered.
    bool Exchange(int32_t command, const char* path, ctl_record* reply, uint32_t spare = 0) {
        const int fd = ConnectLoopback(svc.port());
        if (fd < 0) return false;
        // The record starts zeroed, so a short path is followed by zeros. A path that fills the
        // field is cut there and sent without a terminating zero.
        ctl_record rec{};
        rec.command = command;
        rec.spare = spare;
        std::memcpy(rec.path, path, std::min(std::strlen(path), sizeof rec.path));
        ::send(fd, &rec, sizeof rec, MSG_NOSIGNAL);
        // TCP may deliver the answer in pieces, so reading goes on until the record is full or the
        // connection ends. A partial answer counts as none.
        size_t got = 0;
        ssize_t n = 0;
        while (got < sizeof *reply &&
               (n = ::recv(fd, reinterpret_cast<char*>(reply) + got, sizeof *reply - got, 0)) > 0)
            got += size_t(n);
        ::close(fd);
        return got == sizeof *reply;
    }

    c_mem_cfg_store store;
    c_ctl_service svc;
    std::string parent;
    std::thread server;
    std::atomic<bool> stop{false};
    std::atomic<int> reloads{0};
};

TEST_F(CtlService, PingEchoesTheRecordWithResultOne) {
    ctl_record reply{};
    ASSERT_TRUE(Exchange(kCtlPing, "anything", &reply, 0xA5A5A5A5));
    EXPECT_EQ(reply.command, 1);
    EXPECT_EQ(reply.spare, 0xA5A5A5A5u);
    EXPECT_STREQ(reply.path, "anything");
    // An unknown command is still answered, with result 0, and the connection is not simply
    // dropped.
    ASSERT_TRUE(Exchange(7, "x", &reply));
    EXPECT_EQ(reply.command, 0);
}

TEST_F(CtlService, ListensOnLoopbackOnlyInAPrivateFolder) {
    EXPECT_TRUE(ListensOnLoopbackOnly(svc.port()));
    struct stat st {};
    ASSERT_EQ(::stat(svc.exchange_dir().c_str(), &st), 0);
    // The folder is open to its owner alone; the mask drops the file-type bits that stat returns
    // with the mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CtlService, SaveAndLoadRoundTripThroughTheExchangeFolder) {
    store.set_str("general", "engine_addr", "10.0.0.5");
    store.set_int("general/NTP", "tz_shift", -60);
    ctl_record reply{};
    ASSERT_TRUE(Exchange(kCtlSave, "a.cfg", &reply));
    EXPECT_EQ(reply.command, 1);
    struct stat st {};
    ASSERT_EQ(::stat((svc.exchange_dir() + "/a.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One value is changed and one key added after the save, so the load has to restore the first
    // and remove the second.
    store.set_str("general", "engine_addr", "10.9.9.9");
    store.set_int("general", "extra", 1);
    // The absolute form of the same file is accepted too.
    const std::string abs = svc.exchange_dir() + "/a.cfg";
    // A longer absolute path would be cut in the record and name another file. The temporary
    // folder takes 20 characters and "/a.cfg" 6, so the exchange folder's own name decides which
    // form is tried.
    if (abs.size() < 32) {
        ASSERT_TRUE(Exchange(kCtlLoad, abs.c_str(), &reply));
    } else {
        ASSERT_TRUE(Exchange(kCtlLoad, "a.cfg", &reply));
    }
    EXPECT_EQ(reply.command, 1);
    std::string text;
    ASSERT_TRUE(store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(text, "10.0.0.5");
    EXPECT_EQ(store.get_int("general/NTP", "tz_shift", 0), -60);
    EXPECT_FALSE(store.get_str("general", "extra", &text));  // the load replaced everything
    // The save before it did not call the hook; just the load did.
    EXPECT_EQ(reloads.load(), 1);
}

TEST_F(CtlService, OnlyTheFirst31CharactersOfAPathCount) {
    // Of the 35 characters, 31 end up in the file name.
    const std::string name35(35, 'n');
    ctl_record reply{};
    ASSERT_TRUE(Exchange(kCtlSave, name35.c_str(), &reply));
    EXPECT_EQ(reply.command, 1);
    const std::string saved = svc.exchange_dir() + "/" + name35.substr(0, 31);
    EXPECT_EQ(::access(saved.c_str(), F_OK), 0);
    ::unlink(saved.c_str());
}

TEST_F(CtlService, RefusedPathsAndBadFilesAnswerZeroAndChangeNothing) {
    store.set_str("general", "engine_addr", "10.0.0.5");
    // This file has the header line and no malformed entry, so its place outside the folder is
    // what is being tested; bad.cfg is in the right place but its entry has no tab.
    std::ofstream(parent + "/outside.cfg") << "quenda-settings 1\n";
    std::ofstream(svc.exchange_dir() + "/bad.cfg") << "quenda-settings 1\nno tabs here\n";
    ASSERT_EQ(
        ::symlink((parent + "/outside.cfg").c_str(), (svc.exchange_dir() + "/link.cfg").c_str()),
        0);
    const std::string outside = parent + "/outside.cfg";
    // Covers a missing file, a step up out of the folder, bad content, a symlink, two absolute
    // paths elsewhere, an empty path and a bare parent reference.
    const char* paths[] = {"missing.cfg", "../outside.cfg", "bad.cfg", "link.cfg",
                           "/etc/passwd", outside.c_str(),  "",        ".."};
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        ctl_record reply{};
        // A refusal is still a complete answer, so the exchange itself succeeds.
        ASSERT_TRUE(Exchange(kCtlLoad, p, &reply));
        EXPECT_EQ(reply.command, 0);
    }
    std::string text;
    ASSERT_TRUE(store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(text, "10.0.0.5");
    EXPECT_EQ(reloads.load(), 0);
    // Saving is held to the same limits: no step up, no symlink and no absolute path outside the
    // folder.
    for (const char* p : {"../b.cfg", "link.cfg", "/tmp/b.cfg"}) {
        SCOPED_TRACE(p);
        ctl_record reply{};
        ASSERT_TRUE(Exchange(kCtlSave, p, &reply));
        EXPECT_EQ(reply.command, 0);
    }
    // The symlink's target was not written through.
    std::ifstream in(outside);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "quenda-settings 1");
    // The file still ends after its single line.
    EXPECT_FALSE(std::getline(in, first));
}

TEST_F(CtlService, ShortRecordOrEmptyConnectionIsClosedUnanswered) {
    // Nothing at all, and one byte less than the 40 of a whole record.
    for (size_t len : {size_t(0), size_t(39)}) {
        SCOPED_TRACE(len);
        const int fd = ConnectLoopback(svc.port());
        ASSERT_GE(fd, 0);
        char bytes[40] = {1};
        if (len) ::send(fd, bytes, len, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buf[40];
        // Zero means an orderly close without data; a reset connection would give -1 and fail
        // here.
        EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
        ::close(fd);
    }
}

// The engine's own store behind the supervisor's interface: values, a missing value, and a save
// and load through the service.
TEST(XfgCfgStore, ValuesAndSaveLoadThroughTheService) {
    char templ[] = "/tmp/svsr_xfg_XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    const std::string data = templ;
    ASSERT_TRUE(xfg_init_in(data.c_str()));
    c_xfg_cfg_store store;
    svsr_set_store(&store);
    std::string text;
    // A missing text reports false, and a missing number returns the caller's default, here 77.
    EXPECT_FALSE(store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(store.get_int("general/NTP", "tz_shift", 77), 77);
    store.set_str("general", "engine_addr", "10.0.0.5:5004");
    store.set_int("general/NTP", "tz_shift", -60);
    ASSERT_TRUE(store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(text, "10.0.0.5:5004");

    c_ctl_service svc;
    // The folder "ex" does not exist yet, and opening succeeds all the same.
    ASSERT_TRUE(svc.open(data + "/ex", 0));
    ctl_record rec{};
    rec.command = kCtlSave;
    std::strcpy(rec.path, "s.xml");
    // With no thread running, the request is carried out right here. rec is both request and
    // answer: its command is overwritten by the result, so it is filled afresh before the load.
    svc.execute(rec);
    EXPECT_EQ(rec.command, 1);
    store.set_str("general", "engine_addr", "10.9.9.9");
    rec = ctl_record{};
    rec.command = kCtlLoad;
    std::strcpy(rec.path, "s.xml");
    svc.execute(rec);
    EXPECT_EQ(rec.command, 1);
    ASSERT_TRUE(store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(text, "10.0.0.5:5004");

    ::unlink((svc.exchange_dir() + "/s.xml").c_str());
    svc.close();
    // The store is detached before the settings behind it are shut down, and the files are deleted
    // last.
    svsr_set_store(nullptr);
    xfg_exit();
    std::system(("rm -rf '" + data + "'").c_str());
}

// The service over loopback with the engine's own store behind it.
class XfgCtlService : public CtlService {
protected:
    void SetUp() override {
        char templ[] = "/tmp/svsr_xfgsvc_XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        data = templ;
        ASSERT_TRUE(xfg_init_in(data.c_str()));
        // The base SetUp installs the in-memory store, so the engine's store has to be set after
        // it. The server thread is already running but has had no request yet.
        CtlService::SetUp();
        svsr_set_store(&xfg_store);
    }
    void TearDown() override {
        // Stops the server thread and detaches the store before the settings behind it are shut
        // down.
        CtlService::TearDown();
        xfg_exit();
        std::system(("rm -rf '" + data + "'").c_str());
    }
    std::string ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string data;
    c_xfg_cfg_store xfg_store;
};

// A cut restore file answers 0, applies none of itself and triggers no reload; the intact file
// then loads.
TEST_F(XfgCtlService, TruncatedLoadAnswersZeroAndChangesNothing) {
    xfg_store.set_str("general", "engine_addr", "10.0.0.5");
    xfg_store.set_int("general/NTP", "tz_shift", -60);
    ctl_record reply{};
    ASSERT_TRUE(Exchange(kCtlSave, "a.cfg", &reply));
    ASSERT_EQ(reply.command, 1);
    const std::string saved = svc.exchange_dir() + "/a.cfg";
    const std::string whole = ReadAll(saved);

    // These differ from the saved values, so any part taken from the cut file would show.
    xfg_store.set_str("general", "engine_addr", "10.9.9.9");
    xfg_store.set_int("general/NTP", "tz_shift", 30);
    // Taken after the new values were set, to show later that the refused load left the file on
    // disk alone as well.
    const std::string root_file = ReadAll(data + "/config/acl_cfg.xml");
    // Cut after the first value: a reader that applies as it goes would have taken it.
    const size_t cut = whole.find("/>") + 2;
    ASSERT_NE(cut, std::string::npos + 2);
    std::ofstream(saved, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    ASSERT_TRUE(Exchange(kCtlLoad, "a.cfg", &reply));
    EXPECT_EQ(reply.command, 0);
    std::string text;
    ASSERT_TRUE(xfg_store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(text, "10.9.9.9");
    EXPECT_EQ(xfg_store.get_int("general/NTP", "tz_shift", 0), 30);
    EXPECT_EQ(ReadAll(data + "/config/acl_cfg.xml"), root_file);
    EXPECT_EQ(reloads.load(), 0);

    // The same bytes in full now load, so it was the cut that caused the refusal.
    std::ofstream(saved, std::ios::binary | std::ios::trunc) << whole;
    ASSERT_TRUE(Exchange(kCtlLoad, "a.cfg", &reply));
    EXPECT_EQ(reply.command, 1);
    ASSERT_TRUE(xfg_store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(text, "10.0.0.5");
    EXPECT_EQ(xfg_store.get_int("general/NTP", "tz_shift", 0), -60);
    // Still 1 after two loads, as the refused one did not count.
    EXPECT_EQ(reloads.load(), 1);
}

// The legacy settings file goes only once the engine's store has its values on disk.
TEST(XfgCfgStore, LegacyFileStaysUntilItsValuesAreWritten) {
    char templ[] = "/tmp/svsr_xfgini_XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    const std::string data = templ;
    ASSERT_TRUE(xfg_init_in(data.c_str()));
    c_xfg_cfg_store store;
    svsr_set_store(&store);
    // The stream creates no folders, so this relies on the config folder being there after
    // xfg_init_in.
    const std::string ini = data + "/config/km.ini";
    std::ofstream(ini) << "rsc_addr=10.1.2.3:5010\ntime_zone_shift=-120\n";
    EXPECT_TRUE(store.commit());  // nothing pending yet

    {
        // A full disk: every write of the root file fails.
        const WriteRefusal full_disk;
        // The import fails and leaves the file in place, so its values can be imported again
        // later.
        EXPECT_NE(import_legacy_ini(ini.c_str()), 0);
        EXPECT_EQ(::access(ini.c_str(), F_OK), 0);
        // The values are still waiting to be written, unlike at the first commit above, which had
        // nothing to write.
        EXPECT_FALSE(store.commit());
    }

    // full_disk has gone out of scope, so writes work again and the same file is imported and
    // removed.
    EXPECT_EQ(import_legacy_ini(ini.c_str()), 0);
    EXPECT_NE(::access(ini.c_str(), F_OK), 0);
    EXPECT_TRUE(store.commit());
    // What a restart reads back.
    xfg_exit();
    // The same store object is used again after the restart, so what it returns has to come from
    // the files.
    ASSERT_TRUE(xfg_init_in(data.c_str()));
    std::string text;
    ASSERT_TRUE(store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(text, "10.1.2.3:5010");
    EXPECT_EQ(store.get_int("general/NTP", "tz_shift", 0), -120);

    svsr_set_store(nullptr);
    xfg_exit();
    std::system(("rm -rf '" + data + "'").c_str());
}

TEST(KmHttpSvc, AnswersNotFoundOnLoopbackAndStops) {
    c_km_http_svc svc;
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread t([&] {
        // serve blocks until the first callback returns true, so it needs this thread; the second
        // callback counts the requests handled.
        svc.serve(
            nullptr, [&] { return stop.load(); }, [&] { ++served; });
    });
    // The port stays 0 until the listener is bound. The wait is at most 500 times 2 ms, about one
    // second.
    for (int i = 0; i < 500 && !svc.bound_port(); ++i) usleep(2000);
    const uint16_t port = svc.bound_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(ListensOnLoopbackOnly(port));

    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // An array, so sizeof gives its length; the send leaves out the terminating zero.
    const char req[] = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
    ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    std::string answer;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
    ::close(fd);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << answer;

    stop = true;
    t.join();
    // Checking the listening address opened no connection, so the count is the one request sent
    // above.
    EXPECT_EQ(served.load(), 1);
    EXPECT_FALSE(svc.listening());
    EXPECT_LT(ConnectLoopback(port), 0);
}

TEST(OutputStrm, SegmentsFormatsAndWholeNumbers) {
    c_output_strm s;
    std::string expect;
    // Fill to 238 bytes so that a 5-digit number no longer fits the first segment.
    const std::string filler(238, 'x');
    s.put_str(filler.c_str());
    s.put_ulong(12345);
    expect = filler + "12345";
    // Numbers are joined without separators and a null text adds nothing: -7, -3 and 65535 give
    // "-7-365535".
    s.put_int(-7).put_short(int16_t(-3)).put_ushort(65535).put_str(nullptr);
    expect += "-7-365535";
    // With a format set, put_ulong uses it too: 255 becomes 00ff and 16 becomes 0010. Without one
    // it writes plain decimal, as for 12345 above.
    s.m_fmt = "%04x";
    s.put_ulong(255).put_int_fmt(16);
    expect += "00ff0010";
    s.m_fmt = nullptr;
    s.put_int_fmt(5);  // no default format: nothing
    EXPECT_EQ(s.text(), expect);
    EXPECT_EQ(s.size(), expect.size());
    const std::string big(1000, 'y');
    // A single text much longer than the first segment must come out whole and in order.
    s.put_str(big.c_str());
    EXPECT_EQ(s.text(), expect + big);
}

}  // namespace
