// The console configuration (CONF) as the host writes and reads it, the engine state messages
// that depend on it, and the legacy settings import. Each test works on a supervisor of its own
// (never opened) over a fresh in-memory store, with the host's messages caught by a sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/runtime/engine_main.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/svsr_store.h"

namespace {

// Feeds configuration and engine-state messages to a supervisor and checks three results: the
// answer handed back, the state its getters show, and the messages its sink collected in to_host.
// Both fixtures install their store through svsr_set_store before a test and detach it afterwards,
// because supervisor and import reach it through that shared setting. Text placed straight into
// the store takes effect on the engine address after load_engine_addr, whereas an address sent by
// message takes effect at once. The import tests write a file into a temporary folder, then judge
// import_legacy_ini by its return value, the stored values and whether the file still exists.
class SvsrConf : public ::testing::Test {
protected:
    // The sink gets a bare pointer, so it copies each message and the tests can inspect it after
    // the call has returned.
    void SetUp() override {
        svsr_set_store(&store);
        svsr.set_host_sink([this](CMsg2* m) { to_host.push_back(std::make_unique<CMsg2>(*m)); });
    }
    // Detaches the store while the fixture still owns it; the store member is destroyed after
    // this.
    void TearDown() override { svsr_set_store(nullptr); }

    // Takes exactly the first four characters of verb as the tag, so verb must have at least four.
    // A null result means that the supervisor had nothing to answer.
    std::unique_ptr<CMsg2> Conf(const char* verb, const std::function<void(CMsg2&)>& fill) {
        CMsg2 m;
        m.SetTag(FCC({verb[0], verb[1], verb[2], verb[3], 0}));
        fill(m);
        return svsr.handle_conf(&m);
    }
    // A SUPV indication from the engine at 127.0.0.1.
    bool Supv(uint8_t state) {
        // The address is packed with its first octet in the low byte: 0x0100007F is 7F.00.00.01
        // read from the low end. No SSIP is set, so this message names no console.
        CMsg2 indi;
        indi.SetTag(FCC("INDI"));
        indi.SetByte(FCC("STAT"), state);
        indi.SetLong(FCC("ENIP"), 0x0100007F);
        CMsg2 nest;
        nest.SetTag(FCC("NEST"));
        nest.SetMsg(FCC("SUPV"), &indi);
        return svsr.handle_supv(&nest);
    }

    c_mem_cfg_store store;
    c_txn_pool pool;  // not opened: the supervisor's CONF and SUPV handling needs no slots
    // Built from a reference to pool, so pool must stay declared above it: members are constructed
    // in declaration order.
    c_svsr svsr{pool};
    std::vector<std::unique_ptr<CMsg2>> to_host;
};

// Character i of the text sets bit i, so "0101" sets bits 1 and 3, 2 + 8 = 0xA. The last text has
// 65 ones; the 65th has no bit to set.
TEST_F(SvsrConf, ChannelMaskTable) {
    struct Case {
        const char* text;
        uint64_t mask;
    } cases[] = {
        {"1", 0x1},
        {"0101", 0xA},
        {"1x1", 0x5},  // any other character clears
        {"", 0x0},
        {"1111111111111111111111111111111111111111111111111111111111111111"
         "1",
         ~0ull},
    };
    // All rows run on one supervisor, so each text must replace the mask before it: if "1x1" were
    // merged into 0xA the result would be 0xF, not 0x5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto answer = Conf("WRIN", [&](CMsg2& m) { m.SetString(FCC("CMSK"), c.text); });
        ASSERT_TRUE(answer);
        // The echo is the text as sent, not one rebuilt from the mask: the "x" and the 65th
        // character come back too.
        EXPECT_STREQ(answer->GetString(FCC("CMSK")), c.text);
        EXPECT_EQ(svsr.console_conf().channel_mask(), c.mask);
        const auto table = svsr.console_conf().channel_present();
        for (int i = 0; i < 64; ++i) EXPECT_EQ(table[i], (c.mask >> i) & 1) << i;
    }
    EXPECT_TRUE(svsr.console_conf().configured());
}

// Tags count from 1 and table entries from 0, so CH01 lands in t[0] and CH03 in t[2].
TEST_F(SvsrConf, PhoneEntriesSplitAtCommasAndKeepMissingFields) {
    CMsg2 phon;
    phon.SetTag(FCC("PHON"));
    phon.SetString(FCC("CH01"), "Line A,+4411,hybrid");
    phon.SetString(FCC("CH03"), "only");
    phon.SetLong(FCC("CH04"), 7);  // not a text: unused
    auto answer = Conf("WRIN", [&](CMsg2& m) { m.SetMsg(FCC("PHON"), &phon); });
    EXPECT_FALSE(answer);  // PHON is never echoed
    auto t = svsr.console_conf().phone_module_tbl();
    EXPECT_EQ(t[0].used, 1);
    EXPECT_STREQ(t[0].field[0], "Line A");
    EXPECT_STREQ(t[0].field[1], "+4411");
    EXPECT_STREQ(t[0].field[2], "hybrid");
    EXPECT_EQ(t[1].used, 0);
    EXPECT_EQ(t[2].used, 1);
    EXPECT_STREQ(t[2].field[0], "only");
    EXPECT_EQ(t[3].used, 0);
    // One bit for each used entry: t[0] and t[2] give 1 + 4 = 5.
    EXPECT_EQ(svsr.console_conf().phone_mask(), 0x5);

    CMsg2 again;
    again.SetTag(FCC("PHON"));
    // This text has one comma and so two fields; the second is over 31 characters and gets cut.
    again.SetString(FCC("CH01"), "Renamed, a field far longer than thirty-one characters");
    Conf("WRNI", [&](CMsg2& m) { m.SetMsg(FCC("PHON"), &again); });
    t = svsr.console_conf().phone_module_tbl();
    EXPECT_STREQ(t[0].field[0], "Renamed");
    EXPECT_EQ(std::string(t[0].field[1]).size(), 31u);
    EXPECT_STREQ(t[0].field[2], "hybrid");  // missing from the text: kept
    // CH03 is absent from the second message, so its entry falls out of use: a PHON message
    // decides the whole set of used entries, not just those it names.
    EXPECT_EQ(t[2].used, 0);
}

// The echo shows the value as stored: 5 and 9 both become 1. The shift of -60 travels as an
// unsigned 16-bit number, 65476, and has to be cast back to int16_t to be compared.
TEST_F(SvsrConf, SurrAndNtpEchoWhatIsStoredAndReadBack) {
    auto answer = Conf("WRIN", [](CMsg2& m) {
        m.SetByte(FCC("SURR"), 5);
        m.SetByte(FCC("NTPO"), 9);
        m.SetShort(FCC("NTPT"), uint16_t(-60));
        m.SetLong(FCC("NTPA"), 0x0101A8C0);  // 192.168.1.1
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetByte(FCC("SURR")), 1);
    EXPECT_EQ(answer->GetByte(FCC("NTPO")), 1);
    EXPECT_EQ(int16_t(answer->GetShort(FCC("NTPT"))), -60);
    EXPECT_TRUE(svsr.console_conf().surround_enabled());
    std::string text;
    ASSERT_TRUE(store.get_str("general/NTP", "address", &text));
    EXPECT_EQ(text, "192.168.1.1");
    // The time status went to the host: active with a usable server.
    ASSERT_FALSE(to_host.empty());
    CMsg2* conf = to_host.back()->GetMsg(FCC("CONF"));
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->GetByte(FCC("NTPS")), 1);
    EXPECT_EQ(svsr.ntp_server(), 1);

    // In a READ the items just name what is wanted. Their type and value do not count: NTPT is
    // asked for as a byte although it is a short, and the zero sent with SURR does not clear it.
    auto read = Conf("READ", [](CMsg2& m) {
        m.SetByte(FCC("NTPT"), 0);
        m.SetByte(FCC("XXXX"), 0);
        m.SetByte(FCC("NTPA"), 0);
        m.SetByte(FCC("SURR"), 0);
    });
    ASSERT_TRUE(read);
    // Four tags were asked for and the unknown XXXX is left out, without spoiling the others.
    EXPECT_EQ(read->Count(), 3);
    EXPECT_EQ(read->ItemAt(0)->tag, FCC("NTPT"));
    // The address is kept as text and converted back to the same packed number for the answer.
    EXPECT_EQ(read->GetLong(FCC("NTPA")), 0x0101A8C0u);
    EXPECT_EQ(read->GetByte(FCC("SURR")), 1);
}

// When no item yields anything the result is null, not an empty message. WRNI applies its items
// like WRIN but is not answered.
TEST_F(SvsrConf, ReadOfUnknownTagsAndWrniGetNoAnswer) {
    EXPECT_FALSE(Conf("READ", [](CMsg2& m) { m.SetByte(FCC("ABCD"), 0); }));
    EXPECT_FALSE(Conf("WRNI", [](CMsg2& m) { m.SetByte(FCC("SURR"), 1); }));
    EXPECT_TRUE(svsr.console_conf().surround_enabled());  // applied all the same
    // Items of another type than their own are ignored.
    EXPECT_FALSE(Conf("WRIN", [](CMsg2& m) {
        // SURR is taken as a byte, CMSK as text and ENGA as a long; here each has another type, so
        // nothing is applied or echoed.
        m.SetString(FCC("SURR"), "0");
        m.SetByte(FCC("CMSK"), 1);
        m.SetString(FCC("ENGA"), "10.0.0.1");
    }));
    EXPECT_TRUE(svsr.console_conf().surround_enabled());
    // The CMSK sent as a byte does not count as a configuration.
    EXPECT_FALSE(svsr.console_conf().configured());
}

// The message carries the first octet in the low byte (0x0500000A), while m_engine_addr holds it
// in the high byte (0x0A000005). Both mean 10.0.0.5.
TEST_F(SvsrConf, EngineAddressIsStoredAsDottedTextWithDefaultPort) {
    auto answer = Conf("WRIN", [](CMsg2& m) { m.SetLong(FCC("ENGA"), 0x0500000A); });
    ASSERT_TRUE(answer);
    std::string text;
    ASSERT_TRUE(store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(text, "10.0.0.5");
    EXPECT_EQ(svsr.m_engine_addr.load(), 0x0A000005u);
    EXPECT_EQ(svsr.engine_port(), 5003);

    // An address that does not parse leaves none, with the default port.
    store.set_str("general", "engine_addr", "");
    svsr.load_engine_addr();
    EXPECT_EQ(svsr.m_engine_addr.load(), 0u);
    EXPECT_EQ(svsr.engine_port(), 5003);
}

TEST_F(SvsrConf, EngineStateIgnoredUntilConfiguredAndFromOtherEngines) {
    store.set_str("general", "engine_addr", "127.0.0.1");
    svsr.load_engine_addr();
    // The address matches, but no CMSK has arrived yet, so the state is refused and stays 0.
    EXPECT_FALSE(Supv(9));
    EXPECT_EQ(svsr.engine().state, 0);

    Conf("WRNI", [](CMsg2& m) { m.SetString(FCC("CMSK"), "1"); });
    EXPECT_TRUE(Supv(6));
    EXPECT_EQ(svsr.engine().state, 6);
    ASSERT_FALSE(to_host.empty());
    CMsg2* supv = to_host.back()->GetMsg(FCC("SUPV"));
    ASSERT_TRUE(supv);
    EXPECT_EQ(supv->GetByte(FCC("STAT")), 6);

    store.set_str("general", "engine_addr", "127.0.0.2");
    svsr.load_engine_addr();
    EXPECT_FALSE(Supv(9));
}

TEST_F(SvsrConf, StartupShowFollowsWhicheverComesSecond) {
    store.set_str("general", "engine_addr", "127.0.0.1");
    svsr.load_engine_addr();
    Conf("WRNI", [](CMsg2& m) { m.SetString(FCC("CMSK"), "11"); });
    // Configuration alone asks for no startup show; the engine must be registered as well.
    EXPECT_EQ(svsr.startup_show_requests(), 0u);

    // Registration needs the engine to name this console's address.
    CMsg2 indi;
    indi.SetTag(FCC("INDI"));
    indi.SetByte(FCC("STAT"), 9);
    indi.SetLong(FCC("ENIP"), 0x0100007F);
    const uint32_t local = svsr.local_addr();
    indi.SetLong(FCC("SSIP"), ((local >> 24) & 0xFF) | ((local >> 8) & 0xFF00) |
                                  ((local << 8) & 0xFF0000) | (local << 24));
    CMsg2 nest;
    nest.SetTag(FCC("NEST"));
    nest.SetMsg(FCC("SUPV"), &indi);
    ASSERT_TRUE(svsr.handle_supv(&nest));
    EXPECT_TRUE(svsr.engine().registered);
    EXPECT_EQ(svsr.startup_show_requests(), 1u);

    // Configuration arriving after the registration asks again.
    Conf("WRNI", [](CMsg2& m) { m.SetString(FCC("CMSK"), "1"); });
    EXPECT_EQ(svsr.startup_show_requests(), 2u);
}

// The legacy settings file.
class LegacyIni : public ::testing::Test {
protected:
    void SetUp() override {
        svsr_set_store(&store);
        // mkdtemp overwrites the X characters in place, so this has to be a writable array.
        char templ[] = "/tmp/svsr_ini_XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        dir = templ;
        path = dir + "/km.ini";
    }
    // The file goes first because rmdir removes only an empty folder. If the import has already
    // deleted it, the failed unlink does no harm.
    void TearDown() override {
        svsr_set_store(nullptr);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the import reads it. Earlier content is replaced.
    void Write(const char* text) { std::ofstream(path) << text; }
    bool Exists() { return ::access(path.c_str(), F_OK) == 0; }

    c_mem_cfg_store store;
    std::string dir, path;
};

TEST_F(LegacyIni, KeysGoToTheirSettingsAndTheFileIsDeleted) {
    // Covers blanks around the equals sign, an address with a port, a comment, an unknown key that
    // is passed over, and a key given twice.
    Write(
        "[general]\n"
        "# comment\n"
        "rsc_addr = 10.1.2.3:5010\n"
        "startup_profile_id=010\n"
        "use_ntp=true\n"
        "ntp_srv_ip_addr=pool.local\n"
        "ntp_srv_ip_addr2=10.0.0.7\n"
        "time_zone_shift=-120\n"
        "unknown_key=1\n"
        "startup_profile_id=0x1f\n");
    EXPECT_EQ(import_legacy_ini(path.c_str()), 0);
    EXPECT_FALSE(Exists());
    std::string text;
    ASSERT_TRUE(store.get_str("general", "engine_addr", &text));
    EXPECT_EQ(text, "10.1.2.3:5010");
    EXPECT_EQ(store.get_int("general", "startup_show", 0), 31);  // the last one stays
    EXPECT_EQ(store.get_int("general/NTP", "active", 9), 1);
    EXPECT_EQ(store.get_int("general/NTP", "tz_shift", 0), -120);
    ASSERT_TRUE(store.get_str("general/NTP", "backup", &text));
    EXPECT_EQ(text, "10.0.0.7");
}

// The prefix picks the number base: 010 is octal 8 and 0x1f is 16 + 15 = 31. Of the three words
// tried for use_ntp, just the lower-case "true" gives 1. No section header is needed.
TEST_F(LegacyIni, ValueTable) {
    struct Case {
        const char* line;
        const char* name;
        int32_t value;
    } cases[] = {
        {"startup_profile_id=010\n", "startup_show", 8},
        {"startup_profile_id=0x1f\n", "startup_show", 31},
        {"use_ntp=true\n", "active", 1},
        {"use_ntp=True\n", "active", 0},
        {"use_ntp=yes\n", "active", 0},
    };
    // The file is written anew for each row since the import deletes it. The store is kept, so
    // "True" must actually write 0 over the 1 left by "true".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Write(c.line);
        EXPECT_EQ(import_legacy_ini(path.c_str()), 0);
        const char* node = std::string(c.name) == "active" ? "general/NTP" : "general";
        EXPECT_EQ(store.get_int(node, c.name, -99), c.value);
    }
}

TEST_F(LegacyIni, HeaderOnlyFileIsDeletedAndMissingFileIsNothing) {
    Write("[km]\n# nothing here\n");
    EXPECT_EQ(import_legacy_ini(path.c_str()), 0);
    EXPECT_FALSE(Exists());
    std::string text;
    EXPECT_FALSE(store.get_str("general", "engine_addr", &text));
    // The file is gone by now, and a missing file also returns 0.
    EXPECT_EQ(import_legacy_ini(path.c_str()), 0);
}

// A store that cannot make the values durable: the legacy file must survive.
class FailingCommitStore : public c_cfg_store {
public:
    bool get_str(const char* n, const char* k, std::string* o) override {
        return inner.get_str(n, k, o);
    }
    int32_t get_int(const char* n, const char* k, int32_t d) override {
        return inner.get_int(n, k, d);
    }
    void set_str(const char* n, const char* k, const std::string& t) override {
        inner.set_str(n, k, t);
    }
    void set_int(const char* n, const char* k, int32_t v) override { inner.set_int(n, k, v); }
    bool save_to(FILE* f) override { return inner.save_to(f); }
    bool load_from(const char* p) override { return inner.load_from(p); }
    // The values have already reached inner by now; what fails is making them last.
    bool commit() override { return false; }
    c_mem_cfg_store inner;
};

TEST_F(LegacyIni, FileIsKeptWhenTheStoreCannotKeepItsValues) {
    FailingCommitStore failing;
    // Replaces the store installed by SetUp, so the import writes to the failing one.
    svsr_set_store(&failing);
    Write("rsc_addr=10.0.0.1\n");
    EXPECT_NE(import_legacy_ini(path.c_str()), 0);
    EXPECT_TRUE(Exists());
}

}  // namespace
