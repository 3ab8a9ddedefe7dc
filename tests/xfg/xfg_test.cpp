// Tests of the configuration store through its public header: byte-exact files, values across
// a restart, provisional nodes and replacement, handle validity, failed writes, hostile files and
// saving/restoring the whole tree. Each test owns a scratch data folder.
#include "mixlogic/profiles/xfg.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/log.h"
#include "tests/support/scratch.h"
#include "tests/support/write_refusal.h"

namespace {

// A file that can't be opened gives an empty string rather than a failure, so a test that only
// checks that some text is absent would also pass on a missing file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so the file is flushed and closed at the end of the statement and a
// store started afterwards reads all of it. An existing file is truncated in place.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The tests use this to see whether a file was replaced: a new file moved over the old name has
// another inode number, even if its bytes are the same. Zero means missing, so two missing files
// compare equal. A number that was freed may be used again, so compare across one write, or
// compare the content too.
ino_t Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The start of the expected file texts, without the closing tag, so that a test can append its
// nodes and "</config>".
const std::string kHead = "<?xml version=\"1.0\"?>\n<config version=\"2\">\n";

// CaptureLog is a plain function without a fixture to write to, so the captured lines are global.
// The lock is needed because ConcurrentClients runs the store on several threads, which may log at
// the same time.
std::mutex g_log_lock;
std::vector<std::pair<int, std::string>> g_log;
void CaptureLog(int level, const char* text) {
    std::lock_guard lock(g_log_lock);
    // The text is copied into a std::string, so the sink keeps no pointer to the caller's buffer.
    g_log.emplace_back(level, text);
}

// Runs the store on a scratch folder from SetUp to TearDown. Int and Str ask the running store,
// while ReadAll(Cfg(...)) looks at the disk; tests compare the two to tell a change held in memory
// from one that was written. GoogleTest builds a new fixture for each test, and dir_ is destroyed
// only after TearDown has stopped the store.
class XfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        { std::lock_guard lock(g_log_lock); g_log.clear(); }
        // Installed before Start, so that messages logged while the files are loaded are captured
        // as well. g_log outlives a test, which is why it is emptied first.
        old_sink_ = Log_SetSink(CaptureLog);
        Start();
    }
    void TearDown() override {
        // The store stops while the capture is still installed, so what it logs on the way out
        // doesn't reach the previous sink.
        xfg_exit();
        Log_SetSink(old_sink_);
    }
    void Start() { xfg_init_in(dir_.str().c_str()); }
    // Starts the store again on the same folder, so that values read afterwards have to come from
    // the files.
    void Restart() {
        xfg_exit();
        Start();
    }
    // The name is simply appended, so "../saved.xml" gives a file beside the config folder,
    // outside the store's own files.
    std::string Cfg(const std::string& name) const { return dir_.str() + "/config/" + name; }
    // Whether a temporary file of the durable replace of config/NAME is still there.
    bool TemporaryLeft(const std::string& name) const {
        // rfind with position 0 matches at the start of the name only. For "sources.xml" the
        // prefix is "sources.xml.", so the file itself doesn't count but "sources.xml.1" would. A
        // kept "acl_cfg.xml.bad" would count as well.
        for (const auto& e : std::filesystem::directory_iterator(dir_.str() + "/config"))
            if (e.path().filename().string().rfind(name + ".", 0) == 0) return true;
        return false;
    }
    // The default -99 stands for "missing": a missing node gives handle 0, and reading through
    // handle 0 returns the default. A value that is there but isn't a number reads as 0, not as
    // -99.
    int Int(const char* path, const char* name, int32_t def = -99) {
        const xfg_handle_t h = xfg_open(path, XFG_READ | XFG_EXISTING);
        const int32_t v = xfg_get_int(h, name, def);
        xfg_close(h);
        return v;
    }
    std::string Str(const char* path, const char* name) {
        // The buffer starts with a marker, so the result is a valid string even if the getter
        // leaves it alone. Texts of up to 255 bytes fit.
        char buf[256] = "<none>";
        const xfg_handle_t h = xfg_open(path, XFG_READ | XFG_EXISTING);
        xfg_get_str(h, name, buf, sizeof buf, nullptr);
        xfg_close(h);
        return buf;
    }
    // Looks at everything captured since g_log was last emptied. A test that expects a new error
    // after an earlier one must empty g_log first.
    bool LoggedError() {
        std::lock_guard lock(g_log_lock);
        for (const auto& [level, text] : g_log)
            if (level == quenda::kLogError) return true;
        return false;
    }

    // A store with general settings, a source table and one show profile as file nodes.
    void BuildSample() {
        // This node stays in the root file, acl_cfg.xml. The ASSERT lines here leave only
        // BuildSample when they fail; the calling test goes on.
        xfg_handle_t g = xfg_open("general", XFG_READ | XFG_WRITE);
        ASSERT_NE(g, 0u);
        xfg_set_int(g, "startup_show", 1);
        xfg_set_str(g, "engine_ip", "192.168.0.10");
        // Holds the characters that need escaping in an XML attribute and one byte above 0x7F that
        // is not valid UTF-8 here, so the golden file covers both.
        xfg_set_str(g, "title", "A \"q\" & <b>\xe9");
        xfg_close(g);

        // Opened this way the node gets a file of its own, sources.xml; its children are stored
        // inside that file.
        xfg_handle_t s = xfg_open("sources", 0x52);
        ASSERT_NE(s, 0u);
        const char* names[] = {"Mic 1", "Line"};
        const int types[] = {1, 4};
        for (int i = 0; i < 2; ++i) {
            char node[16], pos[8];
            // For i = 0 this gives "id00000001" and the position "0001". The leading zeros matter:
            // such a text is not stored as an integer, so it comes back as "0001".
            snprintf(node, sizeof node, "id%08X", i + 1);
            snprintf(pos, sizeof pos, "%04d", i + 1);
            xfg_handle_t c = xfg_open_child(s, node);
            ASSERT_NE(c, 0u);
            xfg_set_text(c, names[i]);
            xfg_set_int(c, "SRCT", types[i]);
            xfg_set_str(c, "ZPOS", pos);
            xfg_close(c);
        }
        xfg_close(s);

        // The node "shows" stays in the root file while its child below gets its own file. The
        // path shows/id00000001 becomes the file name shows-id00000001.xml.
        xfg_handle_t shows = xfg_open("shows", XFG_WRITE);
        xfg_set_int(shows, "activeID", -3);
        xfg_close(shows);
        xfg_handle_t p = xfg_open("shows/id00000001", 0x52);
        ASSERT_NE(p, 0u);
        xfg_set_text(p, "Morning");
        xfg_set_str(p, "SHWN", "Morning");
        xfg_handle_t ch = xfg_open_child(p, "CH01");
        xfg_set_int(ch, "ONSW", 1);
        // Set as text but read back as the number -30 after a restart.
        xfg_set_str(ch, "EQHG", "-30");
        xfg_close(ch);
        // The dot belongs to the name; only a slash separates the levels of a path.
        xfg_handle_t ph = xfg_open_child(p, "PHON.CH01");
        xfg_set_text(ph, "a\tb");
        xfg_set_int(ph, "HYBM", 0);
        xfg_close(ph);
        xfg_close(p);
    }

    ScratchDir dir_{"xfg"};
    LogSink old_sink_ = nullptr;
};

// The expected files are read from the source tree. A missing one reads as empty and so fails the
// comparison with what the store wrote.
std::string Golden(const char* name) {
    return ReadAll(std::string(QUENDA_SOURCE_DIR) + "/tests/xfg/golden/" + name);
}

// Compares the bytes written with the golden files, then reads the values back through a restarted
// store, and last checks that reading left the files as they were.
TEST_F(XfgTest, FilesAreByteExactAndSurviveRestart) {
    BuildSample();
    for (const char* f : {"acl_cfg.xml", "sources.xml", "shows-id00000001.xml"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(ReadAll(Cfg(f)), Golden(f));
        EXPECT_FALSE(TemporaryLeft(f));
    }

    Restart();
    EXPECT_EQ(Int("general", "startup_show"), 1);
    EXPECT_EQ(Str("general", "title"), "A \"q\" & <b>\xe9");
    EXPECT_EQ(Str("sources/id00000002", "ZPOS"), "0002");
    // The same value read as a number: the leading zeros of "0002" are skipped.
    EXPECT_EQ(Int("sources/id00000002", "ZPOS"), 2);
    EXPECT_EQ(Int("shows/id00000001/CH01", "EQHG"), -30);
    xfg_handle_t ph = xfg_open("shows/id00000001/PHON.CH01", 0x21);
    char text[32];
    xfg_get_text(ph, nullptr, text);
    EXPECT_STREQ(text, "a b");  // a tab in an attribute comes back as a blank
    xfg_close(ph);

    // Reading is not a change: nothing was rewritten by the reads above.
    for (const char* f : {"acl_cfg.xml", "sources.xml", "shows-id00000001.xml"})
        EXPECT_EQ(ReadAll(Cfg(f)), Golden(f)) << f;
}

TEST_F(XfgTest, CanonicalDecimalTextIsStoredAsInteger) {
    // is_int shows as "setting the same number as an integer afterwards is no change": the file
    // is then not rewritten (its inode stays).
    struct Case {
        const char* text;
        // Parsing skips leading blanks, takes a sign and digits, and stops at the first other
        // character. Digits beyond 32 bits wrap around: 4294967301 is 2^32 + 5 and gives 5, and
        // 12345678901 less three times 2^32 gives -539222987.
        int32_t as_int;
        // True only for text that is exactly how an int32 prints. "05", "+3" and "-0" would print
        // back as "5", "3" and "0", so they have to stay text or the original spelling would be
        // lost.
        bool is_int;
    } cases[] = {{"5", 5, true},
                 {"-3", -3, true},
                 {"05", 5, false},
                 {"+3", 3, false},
                 {"1.5", 1, false},
                 {"12 ", 12, false},
                 {"  -7x", -7, false},
                 {"abc", 0, false},
                 {"", 0, false},
                 {"-2147483648", INT32_MIN, true},
                 {"2147483647", INT32_MAX, true},
                 {"0", 0, true},
                 {"-0", 0, false},
                 {"00", 0, false},
                 {"-", 0, false},
                 {"2147483648", INT32_MIN, false},
                 {"4294967301", 5, false},
                 {"12345678901", -539222987, false},
                 {"-2147483649", INT32_MAX, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        xfg_handle_t h = xfg_open("general", XFG_READ | XFG_WRITE);
        xfg_set_str(h, "val", c.text);
        EXPECT_EQ(xfg_get_int(h, "val", 99), c.as_int);
        char buf[32];
        // The caller gets its text back unchanged, whichever way it was stored.
        EXPECT_STREQ(xfg_get_str(h, "val", buf, sizeof buf, nullptr), c.text);
        xfg_close(h);
        // Taken after the text has been released to disk, so only the integer write below can
        // change it. For "05" that write turns the text into the number 5 and replaces the file;
        // for "5" there is nothing to write.
        const ino_t before = Inode(Cfg("acl_cfg.xml"));
        h = xfg_open("general", XFG_READ | XFG_WRITE);
        xfg_set_int(h, "val", c.as_int);
        xfg_close(h);
        EXPECT_EQ(Inode(Cfg("acl_cfg.xml")) == before, c.is_int);
    }
    xfg_handle_t h = xfg_open("general", XFG_READ | XFG_WRITE);
    xfg_set_int(h, "n", 42);
    xfg_close(h);
    EXPECT_NE(ReadAll(Cfg("acl_cfg.xml")).find("<n v=\"42\"/>"), std::string::npos);
}

// The store writes names in sorted order and reads a file fastest in that order; a file in any
// other order (edited by hand, or from an older writer) must still give every value, and is
// written back sorted. Lookups then jump back and forth in the lists, also after a replace
// removed some of their elements.
TEST_F(XfgTest, FilesInAnyOrderLoadAndWriteBackSorted) {
    // The store is stopped while the file is changed behind its back, so that Start loads the new
    // content.
    xfg_exit();
    WriteAll(Cfg("acl_cfg.xml"), kHead +
                                     "\t<zeta t=\"last\">\n\t\t<k v=\"11\"/>\n\t</zeta>\n"
                                     "\t<alpha>\n\t\t<m v=\"3\"/>\n\t\t<c v=\"x\"/>\n"
                                     "\t\t<z v=\"9\"/>\n\t\t<a v=\"1\"/>\n\t\t<m v=\"4\"/>\n"
                                     "\t\t<b v=\"2\"/>\n\t</alpha>\n"
                                     "\t<mid>\n\t\t<q v=\"5\"/>\n\t</mid>\n"
                                     "\t<beta>\n\t\t<y v=\"7\"/>\n\t</beta>\n"
                                     "\t<top v=\"1\"/>\n\t<aa v=\"0\"/>\n</config>\n");
    Start();
    const char* order[] = {"z", "a", "m", "b", "c", "a", "z"};
    // "m" is in the file twice, as 3 and then 4: the later one wins. "c" holds the text "x", which
    // reads as the number 0.
    const int32_t want[] = {9, 1, 4, 2, 0, 1, 9};
    for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(Int("alpha", order[i]), want[i]);
    EXPECT_EQ(Str("alpha", "c"), "x");
    EXPECT_EQ(Int("zeta", "k"), 11);
    EXPECT_EQ(Int("beta", "y"), 7);
    EXPECT_EQ(Int("mid", "q"), 5);

    // A replace keeps b and z only; the lookups that follow start from wherever the last one
    // left off.
    xfg_handle_t h = xfg_open("alpha", XFG_READ | XFG_WRITE | XFG_REPLACE);
    // Written in reverse order on purpose; the file compared at the end must have b before z all
    // the same.
    xfg_set_int(h, "z", 9);
    xfg_set_int(h, "b", 2);
    xfg_close(h);
    const std::pair<const char*, int32_t> after[] = {
        {"z", 9}, {"m", -99}, {"a", -99}, {"b", 2}, {"c", -99}};
    for (const auto& [name, value] : after) EXPECT_EQ(Int("alpha", name), value) << name;
    // Opened without XFG_REPLACE, so b and z stay and "a" is added before them in the list.
    h = xfg_open("alpha", XFG_READ | XFG_WRITE);
    xfg_set_int(h, "a", 1);
    xfg_close(h);

    // Nodes come first and the root's own values after them, each group sorted, which is why "aa"
    // follows "zeta". The text on zeta survives although no test step touched it.
    EXPECT_EQ(ReadAll(Cfg("acl_cfg.xml")),
              kHead +
                  "\t<alpha>\n\t\t<a v=\"1\"/>\n\t\t<b v=\"2\"/>\n\t\t<z v=\"9\"/>\n\t</alpha>\n"
                  "\t<beta>\n\t\t<y v=\"7\"/>\n\t</beta>\n"
                  "\t<mid>\n\t\t<q v=\"5\"/>\n\t</mid>\n"
                  "\t<zeta t=\"last\">\n\t\t<k v=\"11\"/>\n\t</zeta>\n"
                  "\t<aa v=\"0\"/>\n\t<top v=\"1\"/>\n</config>\n");
}

TEST_F(XfgTest, UnchangedValuesWriteNothing) {
    BuildSample();
    const ino_t root = Inode(Cfg("acl_cfg.xml")), src = Inode(Cfg("sources.xml"));
    xfg_handle_t g = xfg_open("general", XFG_READ | XFG_WRITE);
    xfg_set_int(g, "startup_show", 1);
    xfg_set_str(g, "engine_ip", "192.168.0.10");
    xfg_close(g);
    xfg_handle_t s = xfg_open("sources/id00000001", XFG_READ | XFG_WRITE);
    // The stored value is the integer 1. Its canonical text "1" is the same value, so this is no
    // change either.
    xfg_set_str(s, "SRCT", "1");
    xfg_close(s);
    EXPECT_EQ(Inode(Cfg("acl_cfg.xml")), root);
    EXPECT_EQ(Inode(Cfg("sources.xml")), src);

    // A changed value in a file node rewrites that file only.
    s = xfg_open("sources/id00000001", XFG_READ | XFG_WRITE);
    xfg_set_int(s, "SRCT", 2);
    xfg_close(s);
    EXPECT_EQ(Inode(Cfg("acl_cfg.xml")), root);
    EXPECT_NE(Inode(Cfg("sources.xml")), src);
}

TEST_F(XfgTest, NodesWithoutValuesDisappearAtRelease) {
    // One open creates both levels, a and b.
    xfg_handle_t h = xfg_open("a/b", XFG_WRITE);
    ASSERT_NE(h, 0u);
    xfg_set_text(h, "only text");
    // A node created by another handle and not yet given a value counts as missing.
    EXPECT_EQ(xfg_open("a/b", 0x21), 0u);
    // Text alone doesn't keep a node. b goes because it has no value, and a goes with it because
    // nothing is left below it.
    xfg_close(h);
    EXPECT_EQ(xfg_open("a", 0x21), 0u);
    EXPECT_EQ(ReadAll(Cfg("acl_cfg.xml")), kHead + "</config>\n");
}

TEST_F(XfgTest, ReplaceRemovesWhatIsNotWrittenAgain) {
    // The first round starts with the node inside the root file, the second with the node already
    // in its own file. Both must end with the same sources.xml.
    for (bool file_before : {false, true}) {
        SCOPED_TRACE(file_before);
        xfg_handle_t s = xfg_open("sources", file_before ? 0x52 : 0x12);
        for (const char* n : {"id1", "id2", "id3"}) {
            xfg_handle_t c = xfg_open_child(s, n);
            xfg_set_int(c, "SRCT", 4);
            xfg_close(c);
        }
        xfg_close(s);
        // Taken between the two writes, to tell whether the replacement also had to rewrite the
        // root file.
        const ino_t root = Inode(Cfg("acl_cfg.xml"));

        s = xfg_open("sources", 0x52);
        // id2 is left out, so releasing the replaced node must drop it.
        for (const char* n : {"id1", "id3"}) {
            xfg_handle_t c = xfg_open_child(s, n);
            xfg_set_int(c, "SRCT", 4);
            xfg_close(c);
        }
        xfg_close(s);
        EXPECT_EQ(ReadAll(Cfg("sources.xml")),
                  kHead + "\t<id1>\n\t\t<SRCT v=\"4\"/>\n\t</id1>\n\t<id3>\n\t\t<SRCT v=\"4\"/>\n"
                          "\t</id3>\n</config>\n");
        // The root file holds only a mark that the node lives in its own file. The mark was
        // already there in the second round, so the root file stays; in the first round the
        // content moves out and the mark replaces it.
        if (file_before) {
            EXPECT_EQ(Inode(Cfg("acl_cfg.xml")), root);
        } else {
            EXPECT_NE(Inode(Cfg("acl_cfg.xml")), root);
            EXPECT_EQ(ReadAll(Cfg("acl_cfg.xml")), kHead + "\t<sources x='1'/>\n</config>\n");
        }
        EXPECT_EQ(Int("sources/id2", "SRCT"), -99);
        // Start the second round from scratch.
        s = xfg_open("sources", 0x12);
        xfg_close(s);
        EXPECT_FALSE(Exists(Cfg("sources.xml")));
    }
}

TEST_F(XfgTest, HandlesPathsAndNames) {
    xfg_handle_t h = xfg_open("general", XFG_READ | XFG_WRITE);
    // A handle carries 0xBE in its top byte, and bit 0 and bits 11 to 15 are clear. Bits 1 to 10
    // can take 1024 different values, the number of handles that AllHandleSlotsInUse can open.
    EXPECT_EQ(h >> 24, 0xBEu);
    EXPECT_EQ(h & 0xF801u, 0u);
    xfg_set_int(h, "x", 1);
    xfg_close(h);
    xfg_set_int(h, "x", 2);  // closed: does nothing
    EXPECT_EQ(xfg_get_int(h, "x", 7), 7);
    EXPECT_EQ(Int("general", "x"), 1);
    EXPECT_EQ(xfg_get_int(0, "x", 7), 7);
    // The lower 24 bits of a handle under another top byte: it must be refused like handle 0, and
    // the default returned.
    EXPECT_EQ(xfg_get_int(0xBF000000u | (h & 0xFFFFFF), "x", 7), 7);

    // Read-only handles neither write nor create.
    xfg_handle_t r = xfg_open("general", XFG_READ);
    xfg_set_int(r, "x", 5);
    EXPECT_EQ(xfg_get_int(r, "x", 0), 1);
    // A read-only parent can't be used to create a child, so a missing child gives 0.
    EXPECT_EQ(xfg_open_child(r, "newchild"), 0u);
    xfg_close(r);
    EXPECT_EQ(xfg_open("nothere", XFG_READ), 0u);

    // Refused are an empty path, a leading or doubled slash, a blank, names of 16 and 17
    // characters, and a byte outside ASCII. A single slash at the end is accepted, as the open
    // after this loop shows.
    for (const char* bad : {"", "/general", "general//x", "a b", "abcdefghijklmnop",
                            "general/abcdefghijklmnopq", "g\xe9n"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(xfg_open(bad, XFG_READ | XFG_WRITE), 0u);
    }
    xfg_handle_t t = xfg_open("general/", XFG_READ);
    EXPECT_EQ(xfg_get_int(t, "x", 0), 1);
    xfg_close(t);

    // A 16-character value name is refused rather than cut onto a 15-character one.
    xfg_handle_t w = xfg_open("general", XFG_READ | XFG_WRITE);
    xfg_set_int(w, "abcdefghijklmno", 1);
    // If the name were cut to 15 characters, this would overwrite the value above with 2.
    xfg_set_int(w, "abcdefghijklmnoX", 2);
    EXPECT_EQ(xfg_get_int(w, "abcdefghijklmno", 0), 1);
    EXPECT_EQ(xfg_get_int(w, "abcdefghijklmnoX", 0), 0);
    EXPECT_TRUE(xfg_is_valid_name("a-.:_Z9"));
    EXPECT_FALSE(xfg_is_valid_name("a/b"));
    xfg_close(w);
}

TEST_F(XfgTest, ChildNamesAndParentHandleLifetime) {
    xfg_handle_t p = xfg_open("list", XFG_READ | XFG_WRITE);
    // Created out of order, to show that the list of names is sorted by byte value: capitals come
    // before small letters, and "a" before the longer "a1".
    for (const char* n : {"b", "a", "C", "a1"}) {
        xfg_handle_t c = xfg_open_child(p, n);
        xfg_set_int(c, "v", 1);
        xfg_close(c);
    }
    xfg_names names = xfg_child_names(p);
    ASSERT_TRUE(names);
    std::vector<std::string> got;
    // The list ends with a null pointer; no count is returned. The names are copied here into
    // strings of the test's own.
    for (char** n = names.get(); *n != nullptr; ++n) got.emplace_back(*n);
    EXPECT_EQ(got, (std::vector<std::string>{"C", "a", "a1", "b"}));

    // A parent closed before its child stays usable until the child is closed.
    xfg_handle_t c = xfg_open_child(p, "a");
    // The child doesn't depend on its parent's handle: the write below still has to arrive in
    // list/a.
    xfg_close(p);
    EXPECT_EQ(xfg_get_int(p, "nothing", 3), 3);
    xfg_set_int(c, "v", 9);
    xfg_close(c);
    EXPECT_EQ(Int("list/a", "v"), 9);
    EXPECT_FALSE(xfg_child_names(0));
}

TEST_F(XfgTest, AllHandleSlotsInUse) {
    std::vector<xfg_handle_t> open;
    // Each open takes a slot of its own, even for a node that is already open.
    for (int i = 0; i < 1024; ++i) open.push_back(xfg_open("general", XFG_READ | XFG_WRITE));
    EXPECT_EQ(std::count(open.begin(), open.end(), 0u), 0);
    EXPECT_EQ(xfg_open("general", XFG_READ | XFG_WRITE), 0u);
    // With the slots used up, a node that doesn't exist yet is refused as well. The same open must
    // succeed once the handles are closed, so the refused attempt may leave nothing behind that
    // blocks it.
    EXPECT_EQ(xfg_open("other", XFG_READ | XFG_WRITE), 0u);
    for (xfg_handle_t h : open) xfg_close(h);
    xfg_handle_t h = xfg_open("other", XFG_READ | XFG_WRITE);
    EXPECT_NE(h, 0u);
    xfg_close(h);
}

TEST_F(XfgTest, BytesRoundTripAndControlBytesBecomeBlanks) {
    xfg_handle_t h = xfg_open("general", XFG_READ | XFG_WRITE);
    std::string all;
    // 128 bytes without a zero among them, so c_str() passes them all. They are not valid UTF-8,
    // yet must come back unchanged.
    for (int b = 0x80; b <= 0xFF; ++b) all += static_cast<char>(b);
    xfg_set_str(h, "high", all.c_str());
    // The letter z and the dot are no hex digits and so end the escapes; a letter such as b would
    // be read as part of the number.
    xfg_set_str(h, "ctl", "a\x01z\x1f.");
    xfg_set_str(h, "marks", "\"&<>'");
    xfg_close(h);
    // The restart makes the strings pass through the file and its parser instead of coming from
    // memory.
    Restart();
    EXPECT_EQ(Str("general", "high"), all);
    EXPECT_EQ(Str("general", "ctl"), "a z .");
    EXPECT_EQ(Str("general", "marks"), "\"&<>'");
}

TEST_F(XfgTest, FailedWriteKeepsOldFileAndRetries) {
    BuildSample();
    const std::string before = ReadAll(Cfg("sources.xml"));
    xfg_handle_t s;
    {
        // Writes are refused until the end of this block, so the release of the handle fails to
        // write. The checks below run with writing possible again.
        const WriteRefusal full_disk;
        s = xfg_open("sources/id00000001", XFG_READ | XFG_WRITE);
        xfg_set_int(s, "SRCT", 7);
        xfg_close(s);
    }
    EXPECT_EQ(ReadAll(Cfg("sources.xml")), before);
    EXPECT_FALSE(TemporaryLeft("sources.xml"));
    EXPECT_TRUE(LoggedError());
    // Still in memory and still changed: the next release writes it.
    EXPECT_EQ(Int("sources/id00000001", "SRCT"), 7);
    // Nothing is set here: the release of a read-only handle is enough to try the failed write
    // again.
    s = xfg_open("sources", XFG_READ);
    xfg_close(s);
    EXPECT_NE(ReadAll(Cfg("sources.xml")).find("<SRCT v=\"7\"/>"), std::string::npos);
    Restart();
    EXPECT_EQ(Int("sources/id00000001", "SRCT"), 7);
}

// The write itself fails (file size limit) after the temporary file was created.
TEST_F(XfgTest, WriteErrorInTheMiddleKeepsOldFile) {
    BuildSample();
    const std::string before = ReadAll(Cfg("sources.xml"));
    // The size limit and the ignored signal hold for a whole process, so the failure is staged in
    // a child, which works on its own copy of the running store.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process when a write passes the limit. Once it is
        // ignored, the write returns an error, which is the case to be tested.
        signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays unlimited, so the child can raise
        // the soft one again for the retry.
        rlimit lim{4096, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
        xfg_handle_t s = xfg_open("sources/id00000001", XFG_READ | XFG_WRITE);
        // 20000 bytes can't fit below the limit of 4096, so writing breaks off partway through the
        // file.
        xfg_set_str(s, "big", std::string(20000, 'x').c_str());
        xfg_close(s);
        // Kept as a plain result, because a failed EXPECT in the child would not reach the
        // parent's test run. The exit status carries it instead.
        const bool kept = ReadAll(Cfg("sources.xml")) == before && !TemporaryLeft("sources.xml");
        lim.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &lim);
        s = xfg_open("sources", XFG_READ);
        xfg_close(s);
        const bool written = ReadAll(Cfg("sources.xml")).find(std::string(20000, 'x')) !=
                             std::string::npos;
        // _exit skips destructors and exit handlers, so the child neither removes the scratch
        // folder the parent still uses nor goes on running tests.
        _exit(kept && written ? 0 : kept ? 2 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that was killed by a signal has no exit status, so this must be checked before the
    // status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: old file lost, 2: not written on retry";
}

// One damaged or unusual root file and one value to look for after loading it. An empty path means
// that only the loading itself is tested.
struct Hostile {
    const char* name;
    std::string root_file;
    const char* path;
    const char* value;
    const char* expect;  // nullptr: the node must be missing
};

TEST_F(XfgTest, HostileRootFilesLoadWhatTheyCan) {
    std::string deep = kHead;
    // Builds 100 nested elements, n0 to n99, with a value in the innermost one and another after
    // they are all closed.
    for (int i = 0; i < 100; ++i) deep.append("<n").append(std::to_string(i)).append(">");
    deep += "<v v=\"1\"/>";
    for (int i = 99; i >= 0; --i) deep.append("</n").append(std::to_string(i)).append(">");
    deep += "<ok v=\"1\"/></config>\n";
    // The raw byte case is not well-formed UTF-8, which XML assumes when no encoding is declared,
    // yet it must load. In the truncated files the complete values before the cut are kept, while
    // h got none and therefore counts as missing.
    const Hostile cases[] = {
        {"raw high byte", kHead + "<g><s v=\"caf\xe9\"/></g></config>\n", "g", "s", "caf\xe9"},
        {"truncated", kHead + "<g><a v=\"1\"/><b v=\"2\"/></g><h><c v=", "g", "b", "2"},
        {"truncated tail lost", kHead + "<g><a v=\"1\"/></g><h><c v=", "h", "c", nullptr},
        {"deep nesting", deep, "", "ok", "1"},
        {"before config",
         "<w><pre><x v=\"1\"/></pre><config><g><s v=\"1\"/></g></config></w>", "g", "s", "1"},
        {"tag before config ignored",
         "<w><pre><x v=\"1\"/></pre><config><g><s v=\"1\"/></g></config></w>", "pre", "x",
         nullptr},
        {"inside a value", kHead + "<g v=\"5\"><in v=\"1\"/></g><k><in v=\"2\"/></k></config>",
         "k", "in", "2"},
        {"bad names", kHead + "<g><s\xe9 v=\"1\"/><ok v=\"2\"/></g></config>", "g", "ok", "2"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        xfg_exit();
        // Each case begins with an empty folder, so that no file from the previous one can affect
        // it.
        std::filesystem::remove_all(dir_.path() / "config");
        std::filesystem::create_directories(dir_.path() / "config");
        WriteAll(Cfg("acl_cfg.xml"), c.root_file);
        Start();
        if (*c.path == 0) continue;
        if (c.expect == nullptr)
            EXPECT_EQ(xfg_open(c.path, 0x21), 0u);
        else
            EXPECT_EQ(Str(c.path, c.value), c.expect);
    }
    // The deep file kept its first 32 levels only; the store still works on it.
    xfg_exit();
    WriteAll(Cfg("acl_cfg.xml"), deep);
    Start();
    std::string path = "n0";
    // The path has 32 names, n0 to n31, which is exactly the deepest level kept. Writing there
    // must still work.
    for (int i = 1; i < 32; ++i) path.append("/n").append(std::to_string(i));
    xfg_handle_t h = xfg_open(path.c_str(), XFG_READ | XFG_WRITE);
    EXPECT_NE(h, 0u);
    xfg_set_int(h, "w", 1);
    xfg_close(h);
}

TEST_F(XfgTest, SyntaxErrorKeepsBadCopy) {
    // The element b is never closed, so the parser stops at </g>. The value before it has been
    // read by then and is kept.
    const std::string bad = kHead + "<g><a v=\"1\"/><b v=\"2\"></g></config>\n";
    xfg_exit();
    WriteAll(Cfg("acl_cfg.xml"), bad);
    Start();
    EXPECT_TRUE(LoggedError());
    EXPECT_EQ(ReadAll(Cfg("acl_cfg.xml.bad")), bad);
    EXPECT_EQ(Int("g", "a"), 1);
    // This change rewrites the root file without the damaged part. The copy made at loading has to
    // survive it, being the only place where the original text is left.
    xfg_handle_t h = xfg_open("g", XFG_WRITE);
    xfg_set_int(h, "c", 3);
    xfg_close(h);
    EXPECT_EQ(ReadAll(Cfg("acl_cfg.xml.bad")), bad);
    EXPECT_NE(ReadAll(Cfg("acl_cfg.xml")), bad);
}

TEST_F(XfgTest, FileMarkOnTheRootsNameIsRefused) {
    xfg_exit();
    // A node's file is named after its path, so a file mark on acl_cfg would make its file
    // acl_cfg.xml, the root file itself.
    WriteAll(Cfg("acl_cfg.xml"),
             kHead + "<acl_cfg x='1'><v v=\"1\"/></acl_cfg><g><s v=\"1\"/></g></config>\n");
    Start();
    xfg_handle_t h = xfg_open("g", XFG_READ | XFG_WRITE);
    // A change elsewhere forces the root file to be written, which shows how the marked node is
    // stored: inline and without its mark.
    xfg_set_int(h, "s", 2);
    xfg_close(h);
    const std::string root = ReadAll(Cfg("acl_cfg.xml"));
    EXPECT_NE(root.find("<s v=\"2\"/>"), std::string::npos);
    EXPECT_NE(root.find("<acl_cfg>"), std::string::npos);
    EXPECT_EQ(Int("acl_cfg", "v"), 1);
}

TEST_F(XfgTest, SaveAndRestoreWholeTree) {
    BuildSample();
    const std::string saved = Cfg("../saved.xml");
    // The stream is not closed here and the next line already reads the file, so the save has to
    // have put everything on disk when it returns.
    ASSERT_TRUE(xfg_save_to(fopen(saved.c_str(), "wbe")));
    const std::string text = ReadAll(saved);
    // The saved file holds the content of file nodes inline but keeps their marks, which lets a
    // restore put them back into files of their own.
    EXPECT_NE(text.find("\t<sources x='1'>\n\t\t<id00000001 t=\"Mic 1\">\n"), std::string::npos);
    EXPECT_NE(text.find("\t\t<id00000001 t=\"Morning\" x='1'>\n\t\t\t<CH01>\n"),
              std::string::npos);
    EXPECT_EQ(text.rfind(kHead, 0), 0u);

    // Change things, then restore: named nodes get the saved content, file nodes their files.
    xfg_handle_t s = xfg_open("sources/id00000001", XFG_READ | XFG_WRITE);
    xfg_set_int(s, "SRCT", 9);
    // The save doesn't have this value. The comparison with the golden file below fails if the
    // restore merges into the node instead of replacing it.
    xfg_set_int(s, "extra", 1);
    xfg_close(s);
    // This node is not in the saved file, so the restore must leave it alone.
    xfg_handle_t o = xfg_open("other", XFG_WRITE);
    xfg_set_int(o, "kept", 1);
    xfg_close(o);
    EXPECT_TRUE(xfg_load_from(saved.c_str()));
    for (const char* f : {"sources.xml", "shows-id00000001.xml"})
        EXPECT_EQ(ReadAll(Cfg(f)), Golden(f)) << f;
    EXPECT_EQ(Int("other", "kept"), 1);
    EXPECT_FALSE(xfg_load_from(Cfg("missing.xml").c_str()));

    // A restore file cannot make a node's file land on the root file or a file on disk.
    WriteAll(saved, kHead + "<acl_cfg x='1'><v v=\"1\"/></acl_cfg>"
                            "<sources-id00000001 x='1'><w v=\"1\"/></sources-id00000001>"
                            "</config>\n");
    const std::string src = ReadAll(Cfg("sources.xml"));
    EXPECT_TRUE(xfg_load_from(saved.c_str()));
    Restart();
    EXPECT_EQ(Int("acl_cfg", "v"), 1);
    EXPECT_EQ(Int("general", "startup_show"), 1);
    EXPECT_EQ(Int("sources/id00000001", "SRCT"), 1);
    EXPECT_EQ(ReadAll(Cfg("sources.xml")), src);
}

// A restore is checked whole before any of it is applied: each damaged copy of a good save
// fails and leaves the tree and every file as they were, though under a reader that applies as
// it goes most of them would already have replaced "general" (the first node in the file).
TEST_F(XfgTest, RestoreTakesAWholeFileOrNothing) {
    BuildSample();
    const std::string saved = Cfg("../saved.xml");
    ASSERT_TRUE(xfg_save_to(fopen(saved.c_str(), "wbe")));
    const std::string good = ReadAll(saved);
    // Makes the tree differ from the save. If any part of a damaged copy were applied,
    // startup_show would go from 5 back to 1, "extra" would vanish or SRCT would return from 9 to
    // 1.
    xfg_handle_t g = xfg_open("general", XFG_READ | XFG_WRITE);
    xfg_set_int(g, "startup_show", 5);
    xfg_set_int(g, "extra", 1);
    xfg_close(g);
    xfg_handle_t s = xfg_open("sources/id00000001", XFG_READ | XFG_WRITE);
    xfg_set_int(s, "SRCT", 9);
    xfg_close(s);
    const char* files[] = {"acl_cfg.xml", "sources.xml", "shows-id00000001.xml"};
    std::vector<std::pair<std::string, ino_t>> before;
    // The inode is kept along with the bytes, to catch a file that was rewritten with the same
    // content.
    for (const char* f : files) before.emplace_back(ReadAll(Cfg(f)), Inode(Cfg(f)));

    // Skips the four characters of the match and so points at the first character of the last
    // value. The bad byte put there comes after almost all the good content.
    const size_t last_value = good.rfind(" v=\"") + 4;
    const size_t end_tag = good.rfind("</config>");
    const std::string head = good.substr(0, last_value), tail = good.substr(last_value);
    const std::string ctl = head + '\x01' + tail;
    // Appended as a single char, so the zero byte becomes part of the string and is written to the
    // file; a C string would end there.
    const std::string nul = head + '\0' + tail;
    const std::string wrong_end = good.substr(0, end_tag) + "</confg>\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"cut before the last line", good.substr(0, end_tag)},
        {"syntax error at the end", wrong_end},
        {"control byte", ctl},
        {"NUL byte", nul},
        {"content after the document", good + "<more/>\n"},
        {"no config element",
         "<?xml version=\"1.0\"?>\n<store><general><startup_show v=\"1\"/>"
         "</general></store>\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(saved, c.text);
        {
            // Emptied for each case, so the error found below belongs to this restore and not to
            // the one before.
            std::lock_guard lock(g_log_lock);
            g_log.clear();
        }
        EXPECT_FALSE(xfg_load_from(saved.c_str()));
        EXPECT_TRUE(LoggedError());
        EXPECT_EQ(Int("general", "startup_show"), 5);
        EXPECT_EQ(Int("general", "extra"), 1);
        EXPECT_EQ(Int("sources/id00000001", "SRCT"), 9);
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(ReadAll(Cfg(files[i])), before[i].first) << files[i];
            EXPECT_EQ(Inode(Cfg(files[i])), before[i].second) << files[i];
        }
        EXPECT_FALSE(Exists(saved + ".bad"));  // the restore file is not the store's to keep
    }

    // The undamaged file must still be accepted after all the failures, so these have left nothing
    // behind that blocks a restore.
    WriteAll(saved, good);
    EXPECT_TRUE(xfg_load_from(saved.c_str()));
    EXPECT_EQ(Int("general", "startup_show"), 1);
    EXPECT_EQ(Int("general", "extra"), -99);  // general is named by the file: replaced whole
    EXPECT_EQ(Int("sources/id00000001", "SRCT"), 1);
}

// xfg_flush tells whether what was changed is on disk, and retries what failed.
TEST_F(XfgTest, FlushReportsWhetherChangesReachedTheDisk) {
    EXPECT_TRUE(xfg_flush());  // nothing changed yet
    BuildSample();
    EXPECT_TRUE(xfg_flush());

    // One round for a value in the root file and one for a value in a node's own file.
    for (const char* file : {"acl_cfg.xml", "sources.xml"}) {
        SCOPED_TRACE(file);
        const bool root = std::string(file) == "acl_cfg.xml";
        {
            const WriteRefusal full_disk;
            xfg_handle_t h =
                xfg_open(root ? "general" : "sources/id00000001", XFG_READ | XFG_WRITE);
            xfg_set_int(h, "flushed", 1);
            // The release tries to write and fails, leaving the change pending in memory.
            xfg_close(h);
            EXPECT_FALSE(xfg_flush());
            EXPECT_FALSE(xfg_flush());  // still failing: still pending
        }
        // Writing is possible again, but nothing has been released or flushed since, so the file
        // must still be the old one. The flush that follows writes it without a new change.
        EXPECT_EQ(ReadAll(Cfg(file)).find("flushed"), std::string::npos);
        EXPECT_TRUE(xfg_flush());
        EXPECT_NE(ReadAll(Cfg(file)).find("<flushed v=\"1\"/>"), std::string::npos);
    }

    // A change still under an open handle is not on disk until that handle closes; merely
    // holding handles is not a pending change.
    xfg_handle_t held = xfg_open("sources", XFG_READ);
    EXPECT_TRUE(xfg_flush());
    xfg_handle_t g = xfg_open("general", XFG_READ | XFG_WRITE);
    xfg_set_int(g, "later", 1);
    EXPECT_FALSE(xfg_flush());
    xfg_close(g);
    xfg_close(held);
    EXPECT_TRUE(xfg_flush());

    // The root file rewritten by a restore that changed it is reported the same way.
    const std::string saved = Cfg("../saved.xml");
    ASSERT_TRUE(xfg_save_to(fopen(saved.c_str(), "wbe")));
    g = xfg_open("general", XFG_READ | XFG_WRITE);
    // Makes memory differ from the save, which holds 1, so that the restore has something to
    // change in the root file.
    xfg_set_int(g, "flushed", 2);
    xfg_close(g);
    {
        const WriteRefusal full_disk;
        // The restore succeeds although the disk refuses writes: its result tells that the tree
        // was taken over, and only xfg_flush tells whether it was written.
        EXPECT_TRUE(xfg_load_from(saved.c_str()));
        EXPECT_FALSE(xfg_flush());
    }
    EXPECT_TRUE(xfg_flush());
    Restart();
    EXPECT_EQ(Int("general", "flushed"), 1);
    EXPECT_EQ(Int("sources/id00000001", "flushed"), 1);
    EXPECT_EQ(Int("general", "later"), 1);
}

// Many threads on their own nodes and on one shared node at once.
TEST_F(XfgTest, ConcurrentClients) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([t] {
            const std::string mine = std::string("shows/id").append(std::to_string(t));
            for (int i = 0; i < 150; ++i) {
                xfg_handle_t h = xfg_open(mine.c_str(), 0x52);
                xfg_set_int(h, "i", i);
                xfg_close(h);
                xfg_handle_t g = xfg_open("general", XFG_READ | XFG_WRITE);
                // Each thread has its own value name in the shared node, t0 to t5, so the final
                // result doesn't depend on the order in which the threads run.
                xfg_set_int(g, std::string("t").append(std::to_string(t)).c_str(), i);
                xfg_close(g);
            }
        });
    }
    // All threads must have finished before Restart stops the store they use.
    for (auto& th : threads) th.join();
    Restart();
    for (int t = 0; t < 6; ++t) {
        // The last round writes 149. A lower number or -99 after the restart would mean that an
        // update was lost between the threads.
        EXPECT_EQ(Int(std::string("shows/id").append(std::to_string(t)).c_str(), "i"), 149);
        EXPECT_EQ(Int("general", std::string("t").append(std::to_string(t)).c_str()), 149);
    }
}

}  // namespace
