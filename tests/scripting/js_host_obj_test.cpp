// The `host` object's own natives on a bare context: the table scripts see, fader events, the
// text helpers, the user folder and its limits, settings, ending, identity and versions, and the
// natives whose services are still to come.
//
// Each test runs in a scratch working folder of its own (the data folder is the working folder
// in a test run), with user/ made there; the host and fader queues are opened only by the tests
// that need them, as Host_Main does before anything can post.
#include "host/scripting/js_host_obj.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <js/Object.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/ring_queue.h"
#include "host/runtime/host_msg.h"
#include "host/runtime/host_queue.h"
#include "host/web/http_auth.h"
#include "host/scripting/script_host.h"
#include "tests/web/http_client.h"
#include "tests/scripting/js_context.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

// Opens with truncation, so an existing file is replaced. The temporary stream is closed at the
// end of the statement, which puts the text on disk before the caller's next line runs. The parent
// folder has to exist already, since an ofstream makes none.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty text, so a comparison with a non-empty text also
// fails when the file is missing. Binary mode keeps the bytes exactly as they were written.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A script host that starts as it is made, so that a view of its context can be made next to it.
struct StartedHost : ScriptHost {
    // The base class is complete before the members are initialised, so Start() runs on a finished
    // ScriptHost. A constructor has no return value, hence the outcome is kept in the field for
    // SetUp to assert.
    StartedHost() : started(Start()) {}
    bool started;
};

// The host object on a script host of the test's own, started without scripts in the scratch
// folder (the natives that reach the host's own state, the module list among them, need one).
class HostObj : public ::testing::Test {
protected:
    void SetUp() override {
        // The members are built before SetUp runs, so the host has already tried to start by now.
        // A failed start is reported here and not as a puzzling script error in a test body.
        ASSERT_TRUE(host_.started);
        ASSERT_TRUE(js_.ready());
        fs::create_directory(dir_.path() / "user");
    }
    void TearDown() override {
        // Closes only what OpenQueues really opened; several tests depend on the queues never
        // having been there.
        if (queues_open_) HostQueue_Close();
    }

    void OpenQueues() {
        // A failed assertion returns before the flag is set, so TearDown does not close a queue
        // that did not open.
        ASSERT_TRUE(HostQueue_Open());
        queues_open_ = true;
    }

    // The script's value as text (JSON where it is an object, so arrays and null compare as
    // written).
    std::string Run(const std::string& script) {
        // The script text becomes a call argument, so it has to be a single expression without a
        // closing semicolon; statements need a function wrapped around them. As typeof null is
        // 'object', null goes through JSON too and arrives as "null", which looks the same as the
        // string 'null'. An array such as [72] arrives as "[72]".
        return js_.EvalString(
            "(function(v){ return typeof v == 'object' ? JSON.stringify(v) : v; })(" + script +
            ")");
    }
    // True when the script stopped without an exception: a native failing without words.
    bool FailsSilently(const std::string& script) {
        // Eval has to run first, since error() is read for the outcome of that script. A script
        // that threw leaves a message and so gives false here, as does one that ran to its end.
        return !js_.Eval(script) && js_.error().empty();
    }

    // The order of these members matters. The scratch folder comes first, so that it is the
    // working folder when host_ starts and outlives it; js_ comes last because it is built on
    // host_ and has to be destroyed before it.
    ScratchWorkDir dir_{"hostobj"};
    bool queues_open_ = false;
    http_test::LogCapture log_;
    StartedHost host_;
    js_test::JsContext js_{host_};
};

TEST_F(HostObj, HoldsTheFortyFourNativesInTableOrderWithTheirArgumentCounts) {
    const char* const expected =
        "setFaderFilter/2,sendFaderLevel/2,sendInitCmsg/1,sendCmsg/1,sendCmsgRq/1,sleep/1,"
        "setTimeout/2,resetTimeout/3,clearTimeout/1,setTitle/1,getNetSetup/0,setNetSetup/1,"
        "getVerInfo/0,getIdentity/0,reboot/0,fileList/1,fileCopy/2,fileDelete/1,fileExists/1,"
        "cfgGetString/2,cfgGetInteger/2,cfgGetNumber/2,cfgSetString/2,cfgSetInteger/2,"
        "cfgSetNumber/2,getNTPdate/1,setDate/6,setJSDate/1,getms/0,arrtostr/1,strcclamp/2,"
        "sprintf/1,httpRegister/4,httpAddLink/4,httpSetPassword/1,vdcpRegisterObject/4,"
        "sendVdMsg/5,vdcpConnect/1,vdcpClose/1,requestMeter/2,vdctrlAddSrc/1,vdctrlDropSrc/1,"
        "vdctrlSetGain/2,connect/1";
    // Object.keys keeps the order in which the properties were defined, so a native added, moved
    // or hidden from enumeration changes this text. The number is the declared length, not an
    // upper limit: arrtostr shows 1 but also takes a start and a length.
    EXPECT_EQ(Run("Object.keys(host).map(k => k + '/' + host[k].length).join(',')"), expected);
    // The engine's collector can move objects, so a value held across an engine call has to be
    // rooted.
    JS::RootedValue host(js_.cx());
    ASSERT_TRUE(JS_GetProperty(js_.cx(), js_.global(), "host", &host));
    ASSERT_TRUE(host.isObject());
    EXPECT_STREQ(JS::GetClass(&host.toObject())->name, "host");
}

TEST_F(HostObj, NativesOfLaterServicesThrowSayingSo) {
    for (const char* call :
         {"httpRegister('p', 'f', true, true)", "vdcpRegisterObject(null, 'o', 1)",
          "sendVdMsg(1, 'o', '', 'get', '')", "vdcpConnect('127.0.0.1')", "vdcpClose(1)",
          "requestMeter(1, true)", "vdctrlAddSrc(1)", "vdctrlDropSrc(1)", "vdctrlSetGain(1, 0)",
          "getNTPdate('127.0.0.1')", "getNetSetup()", "setNetSetup({})"}) {
        SCOPED_TRACE(call);
        // Takes the characters before the first parenthesis: in "vdcpClose(1)" it stands at index
        // 9, which leaves "vdcpClose" for the expected message.
        const std::string name(call, std::string(call).find('('));
        // The exception is caught inside the script so that its message becomes the result. A
        // native that returns normally gives 'no throw' and fails the comparison.
        EXPECT_EQ(Run("(function(){ try { host." + std::string(call) +
                      "; return 'no throw'; } catch (e) { return e.message; } })()"),
                  "host." + name + ": not available yet");
    }
}

// ---- fader queue ----

TEST_F(HostObj, FaderChannelsOutsideOneToSixtyFourPostNothing) {
    // With the queues open, false can only come from the channel check; without them the natives
    // return false for valid channels too.
    OpenQueues();
    for (const char* call : {"host.sendFaderLevel(0, -10)", "host.sendFaderLevel(65, -10)",
                             "host.setFaderFilter(0, true)", "host.setFaderFilter(65, false)",
                             "host.sendFaderLevel(-1, 0)"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(Run(call), "false");
    }
    FaderEvent event;
    // One get after all five calls is enough: had one of them posted before checking its channel,
    // its event would be found here.
    EXPECT_FALSE(Queue_Get(20, HostQueue_Fader(), &event));
}

TEST_F(HostObj, FaderLevelsAndPassSwitchesReachTheFaderQueue) {
    OpenQueues();
    EXPECT_EQ(Run("host.sendFaderLevel(1, -12.5)"), "true");
    EXPECT_EQ(Run("host.setFaderFilter(64, true)"), "true");
    // The switch is taken by JavaScript truth, so 0 turns the pass off just as false would.
    EXPECT_EQ(Run("host.setFaderFilter(64, 0)"), "true");
    const struct {
        uint16_t kind, fader;
        double level;
    } expected[] = {
        {kFaderScriptLevel, 1, -12.5}, {kFaderPassOn, 64, 0.0}, {kFaderPassOff, 64, 0.0}};
    // The events have to come out in the order of the calls. The exact comparison of levels is
    // sound because -12.5 and 0 have exact binary forms.
    for (const auto& e : expected) {
        FaderEvent event;
        ASSERT_TRUE(Queue_Get(1000, HostQueue_Fader(), &event));
        EXPECT_EQ(event.kind, e.kind);
        EXPECT_EQ(event.fader, e.fader);
        EXPECT_EQ(event.level, e.level);
    }
}

TEST_F(HostObj, AFaderLevelThatCannotBeQueuedIsNotReportedAsSent) {
    // No queue: the main loop has not set up (or has already closed) the fader queue.
    EXPECT_EQ(Run("host.sendFaderLevel(1, 0)"), "false");
    EXPECT_EQ(Run("host.setFaderFilter(1, true)"), "false");
}

TEST_F(HostObj, FaderArgumentsThatDoNotConvertStopTheScript) {
    // Open queues rule out the missing queue as the cause. A wrong argument ends the script,
    // unlike a channel out of range, which only returns false.
    OpenQueues();
    EXPECT_FALSE(js_.Eval("host.sendFaderLevel(1)"));
    // 1e12 is far beyond 32 bits; it has to fail in the conversion and not wrap round to some
    // other channel number.
    EXPECT_FALSE(js_.Eval("host.sendFaderLevel(1e12, 0)"));
}

// ---- messages: the argument checks (the link itself: js_host_obj_link_test) ----

TEST_F(HostObj, MessagesThatAreNotObjectsStopTheScriptWithoutWords) {
    for (const char* call :
         {"host.sendCmsg()", "host.sendCmsg(null)", "host.sendCmsg(5)", "host.sendCmsg('WRNI')",
          "host.sendInitCmsg(null)", "host.sendInitCmsg(true)"}) {
        SCOPED_TRACE(call);
        // No link is open here, yet the outcome is a stopped script and not the false that an
        // object gets without a link, so the argument is checked before the link matters.
        EXPECT_TRUE(FailsSilently(call)) << js_.error();
    }
}

// ---- texts ----

TEST_F(HostObj, StrcclampCentresOrCutsToExactlyTheWidth) {
    // An odd blank goes to the right: 'abc' in 8 leaves 5 blanks, 2 before and 3 after, and 'ab'
    // in 5 leaves 3, 1 before and 2 after. A text that is too long loses its end. Widths below 1
    // count as 1, which is why 0 and -7 both give "a". A number is turned into text first.
    const struct {
        const char* call;
        const char* result;
    } cases[] = {
        {"host.strcclamp('abc', 8)", "[  abc   ]"}, {"host.strcclamp('abc', 2)", "[ab]"},
        {"host.strcclamp('abc', 3)", "[abc]"},      {"host.strcclamp('ab', 5)", "[ ab  ]"},
        {"host.strcclamp('abc', 1)", "[a]"},        {"host.strcclamp('abc', 0)", "[a]"},
        {"host.strcclamp('abc', -7)", "[a]"},       {"host.strcclamp('', 3)", "[   ]"},
        {"host.strcclamp(42, 4)", "[ 42 ]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The brackets make leading and trailing blanks visible when a case fails.
        EXPECT_EQ(Run("'[' + " + std::string(c.call) + " + ']'"), c.result);
    }
    EXPECT_FALSE(js_.Eval("host.strcclamp('abc')"));
}

TEST_F(HostObj, ArrtostrMakesBytesUpToTheFirstZero) {
    // The second argument is the start and the third the length; without a length the rest of the
    // array is taken. A range that is empty or runs past the end gives null: start 1 with length 2
    // would end at 3 in an array of 2. In the mixed case 328 is 256 + 72, so 'H'; -191.9 becomes
    // -191, and 256 - 191 is 65, 'A'; '66' is 'B'; 'x' becomes 0 and ends the text before 70 is
    // reached.
    const struct {
        const char* call;
        const char* result;
    } cases[] = {
        {"host.arrtostr([72, 105, 0, 33])", "Hi"},
        {"host.arrtostr([72, 105], 1)", "i"},
        {"host.arrtostr([72, 105, 33], 1, 1)", "i"},
        {"host.arrtostr([72, 105], 1, 2)", "null"},
        {"host.arrtostr([72, 105], 0, 0)", "null"},
        {"host.arrtostr([72, 105], 2)", "null"},
        {"host.arrtostr([])", "null"},
        // Low 8 bits of the number truncated toward zero; what does not convert is 0.
        {"host.arrtostr([328, -191.9, '66', 'x', 70])", "HAB"},
        // A start or length that does not convert counts as missing.
        {"host.arrtostr([72, 105], 'x')", "Hi"},
        {"host.arrtostr([72, 105], undefined, 1)", "H"},
        {"host.arrtostr([72, 105], 0, 'x')", "Hi"},
        // An entry that cannot be converted gives null, not a failure.
        {"host.arrtostr([72, {valueOf() { throw 1; }}])", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(Run(c.call), c.result);
    }
}

TEST_F(HostObj, ArrtostrNeverReadsBeforeTheArrayOrPastItsEnd) {
    // A negative start with a length that ends inside the array would read entries before it;
    // a length near 2^31 would wrap start + length in 32 bits.
    for (const char* call :
         {"host.arrtostr([72, 105], -1, 2)", "host.arrtostr([72, 105], -1)",
          "host.arrtostr([72, 105], -2147483648, 2147483647)",
          "host.arrtostr([72, 105], 1, 2147483647)", "host.arrtostr([72, 105], 2147483647, 2)"}) {
        SCOPED_TRACE(call);
        // Start -1 with length 2 ends at 1, inside the array, so checking the end alone would let
        // it through. Start 1 with length 2147483647 ends at 2147483648, which in 32 bits turns
        // negative and would pass the same check.
        EXPECT_EQ(Run(call), "null");
    }
}

TEST_F(HostObj, ArrtostrOfSomethingOtherThanAnArrayStopsTheScriptWithoutWords) {
    for (const char* call : {"host.arrtostr()", "host.arrtostr('Hi')", "host.arrtostr(null)",
                             "host.arrtostr({length: 2, 0: 72, 1: 105})"}) {
        SCOPED_TRACE(call);
        // Even an object with a length and numbered entries is refused: a real array is required.
        // This differs from an entry that fails to convert, which gives null and lets the script
        // run on.
        EXPECT_TRUE(FailsSilently(call)) << js_.error();
    }
}

TEST_F(HostObj, SprintfFormatsAndFailsWhenTheFormatIsNotAText) {
    EXPECT_EQ(Run("host.sprintf('%d-%s', 5, 'x')"), "5-x");
    // The format is not converted to text, unlike the first argument of strcclamp, where 42 is
    // accepted.
    EXPECT_FALSE(js_.Eval("host.sprintf(5)"));
    EXPECT_FALSE(js_.Eval("host.sprintf()"));
}

// ---- files in user/ ----

class HostObjFiles : public HostObj {
protected:
    void SetUp() override {
        // Has to come first: it makes the user folder that the files below are written into.
        HostObj::SetUp();
        const fs::path user = dir_.path() / "user";
        WriteText(user / "a10.txt", "ten");
        WriteText(user / "a2.txt", "two");
        WriteText(user / "b.dat", "bee");
        // A folder whose name matches *.txt, so that a listing which does not filter out folders
        // is noticed. The names a10 and a2 likewise tell natural order from plain text order,
        // which would put a10 first.
        fs::create_directory(user / "folder.txt");
        fs::create_directory(user / "sub");
        WriteText(user / "sub" / "c.txt", "sea");
        WriteText(dir_.path() / "secret.txt", "outside");
    }
    std::string Secret() const { return (dir_.path() / "secret.txt").string(); }
};

TEST_F(HostObjFiles, FileListListsFilesOfTheUserFolderInNaturalOrder) {
    EXPECT_EQ(Run("host.fileList('*.txt')"), R"(["a2.txt","a10.txt"])");
    EXPECT_EQ(Run("host.fileList('*')"), R"(["a2.txt","a10.txt","b.dat"])");
    EXPECT_EQ(Run("host.fileList('sub/*.txt')"), R"(["c.txt"])");
    // Four backslashes here are two in the script's source and one in its string, so this checks
    // that a backslash separates folders just as a slash does.
    EXPECT_EQ(Run("host.fileList('sub\\\\*.txt')"), R"(["c.txt"])");
    EXPECT_EQ(Run("host.fileList('*.none')"), "[]");
    // A folder that does not exist gives null, while an existing one without a match gives an
    // empty array; scripts can tell the two apart.
    EXPECT_EQ(Run("host.fileList('nosuch/*')"), "null");
}

TEST_F(HostObjFiles, NamesThatWouldLeaveTheUserFolderAreRefused) {
    // The path is pasted into single-quoted script strings, so the scratch folder's path must hold
    // no quote or backslash. The substr(1) case drops the leading slash and puts a backslash
    // there, which tests an absolute path in the other notation.
    const std::string secret = Secret();
    const std::string outside = dir_.path().string();
    for (const std::string& call : std::vector<std::string>{
             "host.fileExists('../secret.txt')",
             "host.fileExists('sub/../../secret.txt')",
             "host.fileExists('..\\\\secret.txt')",
             "host.fileExists('" + secret + "')",
             "host.fileExists('\\\\" + secret.substr(1) + "')",
             "host.fileDelete('../secret.txt')",
             "host.fileDelete('" + secret + "')",
             "host.fileCopy('../secret.txt', 'stolen.txt')",
             "host.fileCopy('" + secret + "', 'stolen.txt')",
             "host.fileCopy('a2.txt', '../secret.txt')",
             "host.fileCopy('a2.txt', '" + outside + "/written.txt')",
         }) {
        SCOPED_TRACE(call);
        // The secret file exists and user/ holds a2.txt, so false comes from refusing the name and
        // not from a missing source.
        EXPECT_EQ(Run(call), "false");
    }
    EXPECT_EQ(Run("host.fileList('../*.txt')"), "null");
    EXPECT_EQ(Run("host.fileList('" + outside + "/*.txt')"), "null");
    // Even inside the folder, any name holding ".." is refused.
    EXPECT_EQ(Run("host.fileExists('sub/../a2.txt')"), "false");

    // A returned false does not prove that nothing happened, so the disk is checked too: the
    // secret neither deleted nor overwritten, and no copy made in either direction.
    EXPECT_EQ(ReadText(secret), "outside");
    EXPECT_FALSE(fs::exists(dir_.path() / "user" / "stolen.txt"));
    EXPECT_FALSE(fs::exists(dir_.path() / "written.txt"));
}

TEST_F(HostObjFiles, FilesAreFoundCopiedAndDeletedInsideTheUserFolder) {
    EXPECT_EQ(Run("host.fileExists('a2.txt')"), "true");
    EXPECT_EQ(Run("host.fileExists('sub/c.txt')"), "true");
    EXPECT_EQ(Run("host.fileExists('nosuch.txt')"), "false");

    EXPECT_EQ(Run("host.fileCopy('a2.txt', 'sub/copy.txt')"), "true");
    EXPECT_EQ(ReadText(dir_.path() / "user" / "sub" / "copy.txt"), "two");
    EXPECT_EQ(Run("host.fileCopy('a10.txt', 'sub/copy.txt')"), "true");  // replaces
    EXPECT_EQ(ReadText(dir_.path() / "user" / "sub" / "copy.txt"), "ten");
    EXPECT_EQ(Run("host.fileCopy('nosuch.txt', 'x.txt')"), "false");
    // The copy does not create missing folders on the way to its target.
    EXPECT_EQ(Run("host.fileCopy('a2.txt', 'nosuch/x.txt')"), "false");
    EXPECT_FALSE(fs::exists(dir_.path() / "user" / "x.txt"));

    EXPECT_EQ(Run("host.fileDelete('sub/copy.txt')"), "true");
    EXPECT_FALSE(fs::exists(dir_.path() / "user" / "sub" / "copy.txt"));
    // Deleting a file that is already gone is reported as false and does not stop the script.
    EXPECT_EQ(Run("host.fileDelete('sub/copy.txt')"), "false");
}

// ---- settings ----

TEST_F(HostObj, SettingsRoundTripThroughTheirTextForms) {
    EXPECT_EQ(Run("host.cfgGetString('script.missing', 'dflt')"), "dflt");
    EXPECT_EQ(Run("host.cfgGetInteger('script.missing', 7)"), "7");
    EXPECT_EQ(Run("host.cfgGetNumber('script.missing', 1.25)"), "1.25");

    // The setters return undefined, and String() turns that into a text that can be compared. The
    // key is written in mixed case and read back in lower case, so its case must not matter.
    EXPECT_EQ(Run("String(host.cfgSetString('Script.Name', 'value'))"), "undefined");
    EXPECT_EQ(Run("host.cfgGetString('script.name', 'x')"), "value");

    EXPECT_EQ(Run("String(host.cfgSetInteger('script.n', -42))"), "undefined");
    EXPECT_EQ(Run("host.cfgGetString('script.n', '')"), "-42");
    // The comparison is made inside the script because Run gives back text, where the number -42
    // and the string '-42' would look alike.
    EXPECT_EQ(Run("host.cfgGetInteger('script.n', 0) === -42"), "true");

    EXPECT_EQ(Run("String(host.cfgSetNumber('script.f', 2.5))"), "undefined");
    // A number with a fraction is stored with six decimals, while a whole one such as 3 is stored
    // without any; both texts are visible to scripts through cfgGetString.
    EXPECT_EQ(Run("host.cfgGetString('script.f', '')"), "2.500000");
    EXPECT_EQ(Run("host.cfgGetNumber('script.f', 0)"), "2.5");
    Run("host.cfgSetNumber('script.g', 3)");
    EXPECT_EQ(Run("host.cfgGetString('script.g', '')"), "3");

    // Texts come back at most 1023 characters long.
    Run("host.cfgSetString('script.long', 'x'.repeat(2000))");
    EXPECT_EQ(Run("host.cfgGetString('script.long', '').length"), "1023");

    // The default is not optional: leaving it out stops the script even though the setting exists.
    EXPECT_FALSE(js_.Eval("host.cfgGetInteger('script.n')"));
    EXPECT_FALSE(js_.Eval("host.cfgSetInteger('script.n', 1e12)"));
}

// ---- ending, identity, versions, time ----

TEST_F(HostObj, RebootLogsAndPostsTheQuitMessageAndTheScriptRunsOn) {
    OpenQueues();
    // The text after the call is built only if the native returns to the script, so this shows
    // that the ending is posted and not carried out on the spot.
    EXPECT_EQ(Run("(function(){ var r = host.reboot(); return String(r) + ' and on'; })()"),
              "undefined and on");
    EXPECT_TRUE(http_test::LogCapture::Logged(6, "script initiated reboot"));
    HostMsg msg;
    ASSERT_TRUE(HostQueue_Take(1000, &msg));
    EXPECT_EQ(msg.id, kHostMsgQuit);
    // The OR of the four arguments is 0 only when each of them is 0.
    EXPECT_EQ(msg.a1 | msg.a2 | msg.a3 | msg.a4, 0u);
    EXPECT_EQ(msg.payload, nullptr);
}

TEST_F(HostObj, IdentityIsTheHostNameAndAnAddress) {
    // The zeroed buffer and the length one short of its size keep the name terminated, since
    // gethostname need not end a name that it cuts off.
    char name[64] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string identity = Run("host.getIdentity()");
    EXPECT_THAT(identity, MatchesRegex(R"(.* \([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\))"));
    // Cuts at the blank before the parenthesis, leaving the name alone to compare with the
    // system's own.
    EXPECT_EQ(identity.substr(0, identity.find(" (")), name);
}

std::vector<std::string> TwoModules() {
    // The empty entry in the middle checks that blank lines are passed on and not skipped.
    return {"CM 01 hw 1.0 fw 2.3 2015-03-04", "", "GPIO interface"};
}

TEST_F(HostObj, VersionLinesComeFromTheModuleListOnceThereIsOne) {
    EXPECT_EQ(Run("host.getVerInfo()"), "[]");
    host_.SetModuleListSource(&TwoModules);
    EXPECT_EQ(Run("host.getVerInfo()"),
              R"(["CM 01 hw 1.0 fw 2.3 2015-03-04","","GPIO interface"])");
    // A null source takes the list away again, and the script gets an empty array as it did before
    // one was set.
    host_.SetModuleListSource(nullptr);
    EXPECT_EQ(Run("host.getVerInfo()"), "[]");
}

TEST_F(HostObj, DatesAreAcceptedAndChangeNothing) {
    EXPECT_EQ(Run("String(host.setDate(2015, 3, 4, 9, 5, 3))"), "undefined");
    EXPECT_EQ(Run("String(host.setJSDate(new Date()))"), "undefined");
    // An explicit null is accepted, while a missing argument, a number or a string stops the
    // script below.
    EXPECT_EQ(Run("String(host.setJSDate(null))"), "undefined");
    EXPECT_FALSE(js_.Eval("host.setDate(2015, 3, 4)"));
    for (const char* call : {"host.setJSDate()", "host.setJSDate(5)", "host.setJSDate('x')"}) {
        SCOPED_TRACE(call);
        EXPECT_TRUE(FailsSilently(call)) << js_.error();
    }
    // The value changes from run to run, so only its type is checked.
    EXPECT_EQ(Run("typeof host.getms()"), "number");
}

// ---- web pages and the engine link ----

TEST_F(HostObj, TheUserPasswordIsSetOnlyWhenTheAccessFileIsWritten) {
    EXPECT_EQ(Run("host.httpSetPassword('s3cret')"), "true");
    // Checks the password the way a web login would, so the change has to be in force and not just
    // reported.
    EXPECT_EQ(Http_CheckCredentials(http_test::Basic("user", "s3cret").c_str(), nullptr),
              HttpRole::kUser);

    // The settings folder cannot be made: the change is reported as failed.
    fs::remove_all(dir_.path() / "config");
    // A plain file under the folder's name keeps the folder from being created, whatever rights
    // the test runs with.
    WriteText(dir_.path() / "config", "not a folder");
    EXPECT_EQ(Run("host.httpSetPassword('other')"), "false");
    // The old password still has to work: a change that could not be saved must not take effect in
    // memory either.
    EXPECT_EQ(Http_CheckCredentials(http_test::Basic("user", "s3cret").c_str(), nullptr),
              HttpRole::kUser);
}

TEST_F(HostObj, LinksAndConnectReportTheirOutcome) {
    EXPECT_EQ(Run("host.httpAddLink('/usr/page', 'Scripts', 'Page', 10)"), "true");
    EXPECT_EQ(Run("host.connect('')"), "true");  // only closes
    // A text that is no usable address is reported as false, and the script goes on.
    EXPECT_EQ(Run("host.connect('nonsense')"), "false");
}

}  // namespace
