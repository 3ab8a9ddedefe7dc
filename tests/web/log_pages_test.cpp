// The log pages and the syslog settings pages driven over loopback: the system log and the
// protocol log run in a scratch data folder (the working folder, so logs/ and config/ are
// there), the web server on 127.0.0.1 with an ephemeral port, and a user login from the access
// file in that folder. The log's clock is fixed at 1 May 2024, 12:00 local time.
#include "host/web/log_pages.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/platform/log.h"
#include "host/runtime/config.h"
#include "host/web/http.h"
#include "host/web/http_auth.h"
#include "host/web/http_pages.h"
#include "host/runtime/protolog.h"
#include "host/runtime/syslog.h"
#include "tests/web/http_client.h"

namespace fs = std::filesystem;

namespace {

using http_test::Body;
using http_test::FixedTime;
using http_test::LocalNoon;
using http_test::ReadAll;

// Get and Post paste this straight between the request line and what follows, so it has to bring
// its own line end. The password must match the one SetUp stores.
const std::string kUserAuth = http_test::AuthLine("user", "u-pass");

// Keeps the line end of the last header, so that a search for a header framed by line breaks on
// both sides also finds the last one. Without a blank line npos + 2 wraps round to 1, and the
// single character returned matches no header.
std::string Head(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

// Brings up the logs, the access file, the pages and the server for each test and takes them down
// again. The tests then work from both ends: they change settings, files and log entries directly,
// send requests over the socket, and check the answer as well as the state left behind.
class LogPages : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is fixed before Log_Init, so the log file opened there and the entries that
        // follow get the fixed time, which the tests look for in the pages.
        http_test::g_fixed_time = LocalNoon(2024, 5, 1);
        Log_SetTimeSource(&FixedTime);
        Cfg_SetString("log.syslogIP", "0.0.0.0");
        Cfg_SetInt("log.syslogFilter", 6);
        Cfg_SetInt("log.protoLogAny", 0);
        // Tests below switch some of these flags on and TearDown leaves them, so each start clears
        // all four.
        for (const char* tag : {"PUS", "PEU", "COM", "CAN"})
            Cfg_SetInt(("log.syslog.proto." + std::string(tag)).c_str(), 0);
        ASSERT_TRUE(Log_Init());
        ASSERT_TRUE(ProtoLog_InitOn(0));
        ASSERT_TRUE(Http_LoadHtaccess());
        // Set after the access file is loaded, so that the load can't replace it. The requests log
        // in with this password.
        ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "u-pass"));
        // The pages are registered before the server starts, so no request can arrive ahead of
        // them.
        LogPages_Register();
        port_ = http_test::StartServer(2000);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        // The server goes first, so that no page is reading the logs while they are closed.
        http_test::StopServer();
        ProtoLog_Close();
        Log_Close();
        // The ring is emptied apart from closing the log, so the next test does not find this
        // one's entries.
        Log_ClearRing();
        Log_SetTimeSource(nullptr);
        Cfg_SetString("log.syslogIP", "0.0.0.0");
        Cfg_SetInt("log.syslogFilter", 6);
    }

    std::string Request(const std::string& text) const { return http_test::Request(port_, text); }
    // Passing an empty auth sends the request without a login, which is how the 401 test uses it.
    std::string Get(const std::string& path, const std::string& auth = kUserAuth) const {
        return Request("GET " + path + " HTTP/1.0\r\n" + auth + "\r\n");
    }
    // The form goes out as given, so callers must percent-encode names and values themselves. The
    // length is taken from the encoded text.
    std::string Post(const std::string& path, const std::string& form) const {
        return Request("POST " + path + " HTTP/1.0\r\n" + kUserAuth +
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " +
                       std::to_string(form.size()) + "\r\n\r\n" + form);
    }
    // Worked out from the working folder at each call, so it follows the scratch folder.
    static fs::path Logs() { return fs::current_path() / "logs"; }
    static std::string CurrentName() { return fs::path(Log_CurrentFile()).filename(); }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next request. Binary mode keeps the size exact, which the size and download checks rely
    // on. A file of the same name is replaced.
    static void WriteLog(const std::string& name, const std::string& text) {
        std::ofstream(Logs() / name, std::ios::binary) << text;
    }

    // As a member it is constructed before SetUp runs and destroyed after TearDown, so the folder
    // is there as long as the logs and the server use it.
    http_test::DataFolder dir_{"log_pages"};
    uint16_t port_ = 0;
};

// The location is matched with line breaks on both sides, so "/syslog" does not pass for
// "/syslog?bad_ip". Searching backwards from position 0 tests that the answer starts with the
// status line.
void ExpectRedirect(const std::string& answer, const std::string& location) {
    EXPECT_EQ(answer.rfind("HTTP/1.0 302 Found\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nLocation: " + location + "\r\n"), std::string::npos) << answer;
}

// The paths that act on a form are asked with GET as well: the login is expected to be refused
// before the method or the missing fields matter.
TEST_F(LogPages, EveryPageNeedsALogin) {
    for (const char* path : {"/log", "/log_clear", "/log_savefile", "/log_history", "/log_del",
                             "/syslog", "/syslog_save"})
        EXPECT_EQ(Get(path, "").rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u) << path;
}

TEST_F(LogPages, LogShowsTheRingNewestFirstEscaped) {
    Log_Printf(quenda::kLogWarning, "t: older entry");
    Log_Printf(quenda::kLogError, "t: <b>newer</b> & 'quoted'");
    const std::string answer = Get("/log");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    const std::string body = Body(answer);
    EXPECT_NE(body.find("<!-- user part -->"), std::string::npos) << "framed";
    EXPECT_NE(body.find("System log:"), std::string::npos);
    EXPECT_NE(body.find("Last 100 system log entries"), std::string::npos);
    // Covers the angle brackets, the ampersand and the single quote; the last matters because the
    // pages put attribute values in single quotes.
    const size_t newer = body.find("t: &lt;b&gt;newer&lt;/b&gt; &amp; &#039;quoted&#039;");
    const size_t older = body.find("t: older entry");
    ASSERT_NE(newer, std::string::npos) << body;
    ASSERT_NE(older, std::string::npos);
    EXPECT_LT(newer, older);
    EXPECT_EQ(body.find("<b>newer"), std::string::npos);
    // Icon and time belong to the entry's row.
    const size_t row = body.rfind("<tr", newer);
    EXPECT_NE(body.find("src='/img/ico_err.png' alt='x'", row), std::string::npos);
    // The icon has to lie between the start of the row and the entry's text. Without this bound
    // the search could have matched a later row.
    EXPECT_LT(body.find("src='/img/ico_err.png' alt='x'", row), newer);
    EXPECT_NE(body.find("Wed, 01 May 2024 12:00:00", row), std::string::npos);
    EXPECT_NE(body.find("action='/log_clear'"), std::string::npos);
    EXPECT_NE(body.find("value='Clear log'"), std::string::npos);
}

TEST_F(LogPages, LogClearEmptiesTheRingOnlyWithTheField) {
    Log_Printf(quenda::kLogInfo, "t: kept or not");
    ExpectRedirect(Post("/log_clear", "other=1"), "/log");
    // The form without the clear field got the same redirect, so the ring itself has to show that
    // nothing was removed.
    EXPECT_FALSE(Log_RingEntries().empty());
    ExpectRedirect(Post("/log_clear", "clear=Clear+log"), "/log");
    // A failed login or anything else logged after the clear may refill it; our line is gone.
    for (const LogEntry& e : Log_RingEntries()) EXPECT_STRNE(e.text, "t: kept or not");
}

TEST_F(LogPages, HistoryListsTheFilesNewestNameFirst) {
    // 2048 bytes, which the list must show as 2.00 KB.
    WriteLog("2024_04_30-0000.log", std::string(2048, 'x'));
    // The ampersand and the quote need percent-encoding inside a link and HTML escaping in text
    // and attributes, so this one name tests both.
    WriteLog("a&b'.log", "y");
    const std::string body = Body(Get("/log_history"));
    EXPECT_NE(body.find("<!-- user part -->"), std::string::npos) << "framed";
    EXPECT_NE(body.find("System log history:"), std::string::npos);
    EXPECT_NE(body.find("<form name='logfiles' method='post' action='/log_del'>"),
              std::string::npos);
    EXPECT_NE(body.find("log history:"), std::string::npos);
    EXPECT_NE(body.find("function mark_all()"), std::string::npos);
    EXPECT_NE(body.find("name='check_all' onclick='mark_all()'"), std::string::npos);
    // The two files written above and the one Log_Init opened.
    EXPECT_NE(body.find("Total in 3 file(s)."), std::string::npos) << body;
    EXPECT_NE(body.find("name='del_files' value='Delete Selected Files'"), std::string::npos);

    const size_t odd = body.find("href='/log_history?file=a%26b%27.log'>a&amp;b&#039;.log</a>");
    const size_t current = body.find(CurrentName() + "</a>");
    const size_t older = body.find("href='/log_history?file=2024_04_30-0000.log'>");
    ASSERT_NE(odd, std::string::npos) << body;
    ASSERT_NE(current, std::string::npos);
    ASSERT_NE(older, std::string::npos);
    // Names are sorted in descending order: "a" comes before the digits, and the file of the fixed
    // day, 1 May, before the one of 30 April.
    EXPECT_LT(odd, current);
    EXPECT_LT(current, older);
    EXPECT_NE(body.find("href='log_savefile?file=2024_04_30-0000.log'"), std::string::npos);
    EXPECT_NE(body.find("2.00 KB"), std::string::npos);
    EXPECT_NE(body.find("name='a&amp;b&#039;.log' value='on' />"), std::string::npos);
    // Only the file being written has its box disabled.
    EXPECT_NE(body.find("name='" + CurrentName() + "' value='on' disabled='disabled'"),
              std::string::npos);
    // The first and the last match are the same, so there is exactly one; the check before has
    // ruled out none.
    EXPECT_EQ(body.find("disabled='disabled'"), body.rfind("disabled='disabled'"));
}

TEST_F(LogPages, HistoryFileShowsItsEntriesEscaped) {
    // Three heading lines, an entry, a stray line and another entry. The first entry has " - "
    // inside its text too, so the text must not be cut at a later dash.
    WriteLog("2024_04_30-0000.log",
             "# Quenda log file\n# created on Tue, 30 Apr 2024 08:00:00\n# part 1\n"
             "[!] Tue, 30 Apr 2024 08:00:01 - t: a <warning> - with dashes\n"
             "not an entry\n"
             "[i] Tue, 30 Apr 2024 08:00:02 - t: info\n");
    const std::string body = Body(Get("/log_history?file=2024_04_30-0000.log"));
    EXPECT_NE(body.find("System log history:"), std::string::npos);
    EXPECT_NE(body.find("log file [2024_04_30-0000.log] entries:"), std::string::npos);
    const size_t warning = body.find("t: a &lt;warning&gt; - with dashes");
    const size_t info = body.find("t: info");
    ASSERT_NE(warning, std::string::npos) << body;
    ASSERT_NE(info, std::string::npos);
    // A file is shown in the order it was written, oldest first, unlike the ring on /log.
    EXPECT_LT(warning, info);
    EXPECT_NE(body.find("Tue, 30 Apr 2024 08:00:01"), std::string::npos);
    EXPECT_NE(body.find("src='/img/ico_wrn.png' alt='!'"), std::string::npos);
    // A line that does not have the form of an entry is left out, and so are the heading lines.
    EXPECT_EQ(body.find("not an entry"), std::string::npos);
    EXPECT_EQ(body.find("created on"), std::string::npos);

    // A refused or missing name shows nothing of its own, nor the list.
    std::ofstream(fs::current_path() / "outside.log") << "[i] x - t: secret\n";
    // outside.log lies beside logs/ and holds a well-formed entry, so "secret" would appear if a
    // name could climb out of the folder. The second name hides its slash as %2F until it is
    // decoded. The last is an empty value, which differs from no file parameter at all: that one
    // gives the list.
    for (const char* query : {"../outside.log", "..%2Foutside.log", "missing.log", ""}) {
        const std::string other = Body(Get(std::string("/log_history?file=") + query));
        EXPECT_EQ(other.find("entries:"), std::string::npos) << query;
        EXPECT_EQ(other.find("secret"), std::string::npos) << query;
        EXPECT_EQ(other.find("log history:"), std::string::npos) << query;
    }
}

TEST_F(LogPages, SaveFileDownloadsOnlyLogFilesOfTheFolder) {
    std::string content;
    // Numbered lines up to at least 3000 bytes, so a lost, repeated or swapped block makes the
    // comparison of the body fail.
    for (int i = 0; content.size() < 3000; ++i) content += "[i] line " + std::to_string(i) + "\n";
    WriteLog("2024_04_30-0000.log", content);
    WriteLog("a.txt", "text");
    WriteLog("x.log.txt", "text");
    // Its name alone would be acceptable; the folder is what must keep it from being served.
    std::ofstream(fs::current_path() / "x.log") << "outside";

    const std::string answer = Get("/log_savefile?file=2024_04_30-0000.log");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(Head(answer).find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
    EXPECT_NE(Head(answer).find(
                  "\r\nContent-Disposition: attachment; filename=\"2024_04_30-0000.log\"\r\n"),
              std::string::npos);
    EXPECT_EQ(Body(answer), content);

    // Besides the ways out of the folder, these try a wrong extension, ".log" in the middle of a
    // name, a file that does not exist, an empty name and a backslash, sent as %5C.
    for (const char* query :
         {"../x.log", "..%2Fx.log", "a.txt", "x.log.txt", "missing.log", "", "sub%5Cx.log"}) {
        const std::string refused = Get(std::string("/log_savefile?file=") + query);
        EXPECT_EQ(refused.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << query;
        // A refusal is a bare 404 with no content type and an empty body.
        EXPECT_EQ(refused.find("Content-Type"), std::string::npos) << query;
        EXPECT_EQ(Body(refused), "") << query;
    }
    // No file parameter at all, as against the empty one in the loop.
    EXPECT_EQ(Get("/log_savefile").rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
}

TEST_F(LogPages, DeleteRemovesTheChosenFilesButNeverTheCurrentOne) {
    WriteLog("2024_04_28-0000.log", "a");
    WriteLog("2024_04_29-0000.log", "b");
    WriteLog("2024_04_30-0000.log", "c");
    WriteLog("notes.txt", "d");
    std::ofstream(fs::current_path() / "victim.log") << "outside";
    // Taken before the requests, because the name is needed to build the form and to check the
    // file afterwards.
    const std::string current = CurrentName();

    // Without the button's field nothing goes.
    ExpectRedirect(Post("/log_del", "2024_04_28-0000.log=on"), "/log_history");
    EXPECT_TRUE(fs::exists(Logs() / "2024_04_28-0000.log"));

    // One form mixes the single name that may go with a box whose value is off, the file being
    // written, a file of another type and an encoded path out of the folder. check_all and
    // del_files are fields of the form itself, not files.
    ExpectRedirect(Post("/log_del", "2024_04_28-0000.log=on&2024_04_29-0000.log=off&" + current +
                                        "=on&notes.txt=on&..%2Fvictim.log=on&"
                                        "check_all=on&del_files=Delete+Selected+Files"),
                   "/log_history");
    EXPECT_FALSE(fs::exists(Logs() / "2024_04_28-0000.log"));
    EXPECT_TRUE(fs::exists(Logs() / "2024_04_29-0000.log")) << "value off";
    EXPECT_TRUE(fs::exists(Logs() / "2024_04_30-0000.log")) << "not chosen";
    EXPECT_TRUE(fs::exists(Logs() / current)) << "being written";
    EXPECT_TRUE(fs::exists(Logs() / "notes.txt")) << "not a log file";
    EXPECT_TRUE(fs::exists(fs::current_path() / "victim.log")) << "outside the folder";
    Log_Printf(quenda::kLogInfo, "t: still logging");
    // Read back by path: had the file been unlinked while open, the log could still write to it
    // but the entry would not be found under this name.
    EXPECT_NE(ReadAll(Log_CurrentFile()).find("t: still logging"), std::string::npos);
}

TEST_F(LogPages, SyslogShowsTheSettingsForm) {
    // Unescaped, the quote would end the value attribute and the rest would become an event
    // handler in the page.
    Cfg_SetString("log.syslogIP", "10.1.2.3' onfocus='x");
    Cfg_SetInt("log.syslogFilter", 4);
    Cfg_SetInt("log.syslog.proto.CAN", 1);
    // Has the protocol log take up the changed settings; SetUp initialised it with the four flags
    // at 0.
    ProtoLog_LoadConfig();
    Cfg_SetString("log.syslogIP", "10.1.2.3' onfocus='x");  // as a page would see it unparsed
    const std::string body = Body(Get("/syslog"));
    EXPECT_NE(body.find("<!-- user part -->"), std::string::npos) << "framed";
    EXPECT_NE(body.find("Logging:"), std::string::npos);
    EXPECT_NE(body.find("action='/syslog_save'"), std::string::npos);
    EXPECT_NE(body.find("Syslog server (IP address):"), std::string::npos);
    EXPECT_NE(body.find("name='syslog_ip' value='10.1.2.3&#039; onfocus=&#039;x'"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("Syslog severity level filter:"), std::string::npos);
    EXPECT_NE(body.find("<select name='syslog_filter'>"), std::string::npos);
    // The position of a label is its severity number, 0 to 7, which the loop also uses as the
    // option's value.
    const char* labels[] = {
        "Emergency: system is unusable",         "Alert: action must be taken immediately",
        "Critical: critical condition",          "Error: error conditions",
        "Warning: warning conditions",           "Notice: normal but significant condition",
        "Informational: informational messages", "Debug: debug-level messages"};
    size_t at = 0;
    for (int i = 0; i < 8; ++i) {
        // The option for 4 alone carries the selected mark, as the filter was set to 4 above.
        const std::string option = "<option value='" + std::to_string(i) + "'" +
                                   (i == 4 ? " selected='selected'" : "") + ">" + labels[i] +
                                   "</option>";
        const size_t found = body.find(option);
        ASSERT_NE(found, std::string::npos) << option;
        // Each option has to come after the previous one, so the levels are listed in ascending
        // order.
        EXPECT_GT(found, at);
        at = found;
    }
    EXPECT_EQ(body.find("selected="), body.rfind("selected="));
    EXPECT_NE(body.find("Debug level logging filters:"), std::string::npos);
    // Registered in the order PUS, PEU, COM, CAN at the head: shown reversed.
    const size_t can = body.find(
        "<input type='checkbox' name='syslog_proto_CAN' value='on' checked='checked' /> "
        "Module messages");
    const size_t com = body.find(
        "<input type='checkbox' name='syslog_proto_COM' value='on' /> ACL communication messages");
    const size_t peu =
        body.find("name='syslog_proto_PEU' value='on' /> EU Phone server communication");
    const size_t pus =
        body.find("name='syslog_proto_PUS' value='on' /> US Phone server communication");
    ASSERT_NE(can, std::string::npos) << body;
    ASSERT_NE(com, std::string::npos);
    ASSERT_NE(peu, std::string::npos);
    ASSERT_NE(pus, std::string::npos);
    EXPECT_LT(can, com);
    EXPECT_LT(com, peu);
    EXPECT_LT(peu, pus);
    EXPECT_NE(body.find("name='syslog_save' value='Save settings'"), std::string::npos);
}

TEST_F(LogPages, SyslogSaveStoresTheSettingsAndRedirects) {
    // Switched on beforehand so that the save below, which has no COM field, must be seen to
    // switch it off. Browsers do not send unchecked boxes.
    Cfg_SetInt("log.syslog.proto.COM", 1);
    ProtoLog_LoadConfig();

    // Without the button's field nothing is stored.
    ExpectRedirect(Post("/syslog_save", "syslog_ip=127.0.0.1&syslog_filter=3"), "/syslog");
    char ip[64];
    // The default given here is an empty string, so a missing key would fail the comparison
    // instead of passing for 0.0.0.0.
    EXPECT_STREQ(Cfg_GetString(ip, "", "log.syslogIP", sizeof ip), "0.0.0.0");

    ExpectRedirect(Post("/syslog_save",
                        "syslog_ip=127.0.0.1&syslog_filter=3&"
                        "syslog_proto_CAN=on&syslog_save=Save+settings"),
                   "/syslog");
    EXPECT_STREQ(Cfg_GetString(ip, "", "log.syslogIP", sizeof ip), "127.0.0.1");
    // -1 is none of the values expected here, so a key that was not stored can't pass.
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslogFilter"), 3);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.CAN"), 1);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.COM"), 0);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.PUS"), 0);
    // The stored flags are checked above; this checks the protocol log's own table, which must
    // have followed the save without a reload by the test.
    for (const ProtoTagInfo& p : ProtoLog_Protocols())
        EXPECT_EQ(p.enabled, p.tag == "CAN" ? 1 : 0) << p.tag;

    // The page shows what was stored.
    const std::string body = Body(Get("/syslog"));
    EXPECT_NE(body.find("name='syslog_ip' value='127.0.0.1'"), std::string::npos);
    EXPECT_NE(body.find("<option value='3' selected='selected'>"), std::string::npos);
    EXPECT_NE(body.find("name='syslog_proto_CAN' value='on' checked='checked'"), std::string::npos);

    // Fields left out keep their settings; the check boxes are all-or-nothing.
    ExpectRedirect(Post("/syslog_save", "syslog_save=1"), "/syslog");
    // The button's field was sent with the value 1 this time, so its presence is what counts, not
    // its text.
    EXPECT_STREQ(Cfg_GetString(ip, "", "log.syslogIP", sizeof ip), "127.0.0.1");
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslogFilter"), 3);
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.CAN"), 0);
}

TEST_F(LogPages, SyslogSaveRefusesWhatIsNotASettingAndSaysSo) {
    // These values differ from those in the forms below, so even a partial save would show. CAN is
    // on and no form names it: a save that went through would switch it off.
    Cfg_SetString("log.syslogIP", "10.0.0.7");
    Cfg_SetInt("log.syslogFilter", 4);
    Cfg_SetInt("log.syslog.proto.CAN", 1);
    ProtoLog_LoadConfig();
    struct Case {
        const char* form;
        const char* redirect;
        const char* notice;
    } cases[] = {
        {"syslog_ip=syslog.example&syslog_filter=3", "/syslog?bad_ip",
         "Not saved: the syslog server is not an IP address"},
        {"syslog_ip=10.0.0.300&syslog_filter=3", "/syslog?bad_ip", "Nothing was changed."},
        // The port would be dropped when the setting is stored: refused rather than ignored.
        {"syslog_ip=10.0.0.8:1514&syslog_filter=3", "/syslog?bad_ip", "Nothing was changed."},
        {"syslog_ip=10.0.0.8&syslog_filter=9", "/syslog?bad_filter",
         "Not saved: the severity level filter is not one of the levels."},
        {"syslog_ip=10.0.0.8&syslog_filter=x", "/syslog?bad_filter", "Nothing was changed."},
    };
    char ip[64];
    for (const Case& c : cases) {
        ExpectRedirect(Post("/syslog_save", std::string(c.form) + "&syslog_save=1"), c.redirect);
        EXPECT_STREQ(Cfg_GetString(ip, "", "log.syslogIP", sizeof ip), "10.0.0.7") << c.form;
        EXPECT_EQ(Cfg_GetInt(-1, "log.syslogFilter"), 4) << c.form;
        EXPECT_EQ(Cfg_GetInt(-1, "log.syslog.proto.CAN"), 1) << c.form;
        // The outcome travels in the query of the redirect, so the page is fetched with that same
        // query to see the notice.
        EXPECT_NE(Body(Get(c.redirect)).find(c.notice), std::string::npos) << c.form;
    }
    // An address, and an empty field (no server), are settings.
    ExpectRedirect(Post("/syslog_save", "syslog_ip=10.0.0.8&syslog_filter=2&syslog_save=1"),
                   "/syslog");
    EXPECT_STREQ(Cfg_GetString(ip, "", "log.syslogIP", sizeof ip), "10.0.0.8");
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslogFilter"), 2);
    ExpectRedirect(Post("/syslog_save", "syslog_ip=&syslog_save=1"), "/syslog");
    EXPECT_STREQ(Cfg_GetString(ip, "", "log.syslogIP", sizeof ip), "0.0.0.0");
    // Without a query the page shows no notice, even after the refusals above.
    EXPECT_EQ(Body(Get("/syslog")).find("Not saved"), std::string::npos);
}

}  // namespace
