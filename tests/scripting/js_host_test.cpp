// The script host on its own: loading the script list, calls by name, resumable calls on the 16
// script threads (suspension, resumption in any order across a compacting collection, the places
// where a call cannot suspend), the timeouts, the reports and the host's start and end.
// host.sendCmsgRq's round trip over a link is in js_host_link_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "host/runtime/comm.h"
#include "tests/scripting/js_host_support.h"

namespace {

using js_host_test::JsHostFixture;
using quenda::kLogError;
using quenda::kLogInfo;
using quenda::kLogWarning;

using JsHostLoad = JsHostFixture;

TEST_F(JsHostLoad, ASyntaxErrorStopsTheListAtThatFile) {
    WriteScripts({{"a.js", "var a = 1;\n"},
                  {"b.js", "var b = 2;\n\nvar broken = ;\nvar after = 1;\n"},
                  {"c.js", "var c = 3;\n"}});
    ASSERT_TRUE(host_.Start());
    EXPECT_TRUE(Logged(kLogInfo, "js: loading scripts, using .def file scripts/scripts.def"));
    const auto errors = Lines("js: scripts/b.js:3: SyntaxError");
    EXPECT_EQ(errors.size(), 1u) << AllLines();
    EXPECT_EQ(Eval("typeof a + ' ' + typeof c"), "number undefined");
}

TEST_F(JsHostLoad, AFileThatThrowsWhileRunningStopsTheListToo) {
    WriteScripts({{"a.js", "var a = 1;\nthrow new Error('no');\n"}, {"c.js", "var c = 3;\n"}});
    ASSERT_TRUE(host_.Start());
    EXPECT_TRUE(Logged(kLogError, "js: scripts/a.js:2: Error: no")) << AllLines();
    EXPECT_EQ(Eval("typeof a + ' ' + typeof c"), "number undefined");
}

TEST_F(JsHostLoad, WithoutAListTheHostRunsWithNoScripts) {
    std::filesystem::remove_all(scratch_.path() / "scripts");
    ASSERT_TRUE(host_.Start());
    EXPECT_TRUE(host_.Running());
    // Exactly one line: a missing list gives neither an error nor the "js: scripts loaded" line.
    ASSERT_EQ(log_.all().size(), 1u) << AllLines();
    EXPECT_EQ(log_.all()[0].second, "js: loading scripts, using .def file scripts/scripts.def");
    EXPECT_FALSE(Call("onKey"));
    EXPECT_TRUE(Logged(kLogError, "script: function \"onKey\" not found"));
}

TEST_F(JsHostLoad, OnlySourceLinesNameFilesAndTheLastLineNeedsNoLineFeed) {
    WriteScript("a.js", "var a = 1;");
    WriteScript("b.js", "var b = 1;");
    WriteScript("c.js", "var c = 1;");
    // Leading blanks are allowed. Both lines naming b.js must be passed over, one for its capital
    // S and one for its colon, so typeof b stays undefined.
    WriteScript("scripts.def",
                "# the console\n\n   source = a.js\nSource = b.js\nsource: b.js\nsource=c.js");
    ASSERT_TRUE(host_.Start());
    EXPECT_EQ(Eval("typeof a + ' ' + typeof b + ' ' + typeof c"), "number undefined number");
    EXPECT_TRUE(Logged(kLogInfo, "js: scripts loaded"));
}

TEST_F(JsHostLoad, CodeRunWhileLoadingCannotSuspend) {
    WriteScripts({{"a.js", "var before = 1;\nhost.sleep(10);\nvar after = 1;\n"}});
    ASSERT_TRUE(host_.Start());
    EXPECT_TRUE(Logged(kLogError, "js: scripts/a.js:2: Error: sleep: can't suspend here"))
        << AllLines();
    EXPECT_EQ(Eval("typeof after"), "undefined");
}

using JsHostCall = JsHostFixture;

TEST_F(JsHostCall, ArgumentsAreBuiltByFormat) {
    Start("var got;\nfunction f() { got = Array.prototype.slice.call(arguments); }\n");
    ScriptArg args[6];
    args[0].number = 7;            // b
    args[1].number = -5;           // d
    args[2].number = 0xFFFFFFFFu;  // u
    args[3].text = "x\xE9y";       // s: each byte one character
    args[4].text = nullptr;        // s: null is the empty text
    args[5].number = 3;            // f
    // Seven format characters serve six records: the dash takes no record and adds no argument, so
    // the null text behind it arrives as got[4]. got[3] is checked apart, by its length and its
    // middle character, 0xE9 being 233.
    ASSERT_TRUE(Call("f", "bdus-sf", args, 6));
    EXPECT_EQ(Eval("JSON.stringify([got[0], got[1], got[2], got[4], got[5]])"),
              "[true,-5,4294967295,\"\",3]");
    EXPECT_EQ(Eval("got[3].length + ' ' + got[3].charCodeAt(1)"), "3 233");
}

TEST_F(JsHostCall, AScriptValueAndAMessageAreArgumentsToo) {
    Start("var got;\nfunction f(v, m) { got = [v, m.id, m.dCH01]; }\n");
    // The value is passed by address, so it is rooted here and must outlive the call. As a local
    // of the test body it goes before the fixture's destructor shuts the host down.
    JS::RootedValue value(host_.cx(), JS::Int32Value(42));
    const uint8_t message[] = {'W', 'R', 'N', 'I', 0, 1, 'C', 'H', '0', '1', 1, 0, 0, 0, 5};
    ScriptArg args[2];
    args[0].object = value.address();
    args[1].bytes = message;
    args[1].length = sizeof message;
    ASSERT_TRUE(Call("f", "OC", args, 2));
    EXPECT_EQ(Eval("JSON.stringify(got)"), "[42,\"WRNI\",5]");
    // A message that cannot be converted fails the call before it is made.
    args[1].length = 9;
    // Nine of the fifteen bytes end inside the name CH01. The refused call must not leave a thread
    // taken either.
    EXPECT_FALSE(Call("f", "OC", args, 2));
    EXPECT_EQ(Busy(), 0u);
}

TEST_F(JsHostCall, CallsThatCannotBeBuiltAreNotMade) {
    Start("var calls = 0;\nfunction f() { ++calls; }\n");
    ScriptArg args[33];
    std::string format(33, 'd');
    // A call takes at most 32 arguments: the same records fail with 33 format characters and pass
    // with 32.
    EXPECT_FALSE(Call("f", format.c_str(), args, 33));
    EXPECT_TRUE(Call("f", format.substr(0, 32).c_str(), args, 32));
    EXPECT_FALSE(Call("f", "dM", args, 2));
    EXPECT_EQ(Lines("VDCP arguments not available yet, to call \"f\"").size(), 1u);
    // f counts its calls, so 1 shows that neither refused call reached the script.
    EXPECT_EQ(Eval("calls"), "1");
}

// The getter would hand back a function, so a lookup that ran it would succeed. The host must look
// at the property without running script.
TEST_F(JsHostCall, OnlyAFunctionIsCalledAndAGetterDoesNotRun) {
    Start(
        "var ran = false;\nvar notAFunction = 5;\n"
        "Object.defineProperty(this, 'viaGetter', {get: function () { ran = true; "
        "return function () {}; }});\n");
    EXPECT_FALSE(Call("notAFunction"));
    EXPECT_FALSE(Call("viaGetter"));
    EXPECT_EQ(Lines("script: function \"viaGetter\" not found").size(), 1u);
    EXPECT_EQ(Eval("ran"), "false");
}

TEST_F(JsHostCall, AFailingCallIsLoggedWithItsPositionAndFreesItsThread) {
    Start("function f() {\n  undefinedName();\n}\nfunction g() { throw 42; }\n");
    EXPECT_FALSE(Call("f"));
    EXPECT_TRUE(
        Logged(kLogError, "js: scripts/main.js:2: ReferenceError: undefinedName is not defined"))
        << AllLines();
    EXPECT_FALSE(Call("g"));
    EXPECT_TRUE(Logged(kLogError, "js: scripts/main.js:4: uncaught exception: 42")) << AllLines();
    EXPECT_EQ(State(0), ScriptState::kIdle);
}

// The first call has finished before the second begins, so both land on thread 0. The title a
// script sets stays readable after its call is over.
TEST_F(JsHostCall, APlainCallCompletesAndLeavesTheLowestThreadForTheNext) {
    Start("var n = 0;\nfunction f() { ++n; host.setTitle('plain'); }\n");
    ASSERT_TRUE(Call("f"));
    ASSERT_TRUE(Call("f"));
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_EQ(host_.Thread(0)->invoke_count, 2u);
    EXPECT_EQ(host_.Thread(1)->invoke_count, 0u);
    EXPECT_STREQ(host_.Thread(0)->title, "plain");
}

using JsHostSuspend = JsHostFixture;

// Three handlers suspend in different ways and are resumed out of order, with a compacting
// collection between every step: their locals, large ones included, come back intact.
TEST_F(JsHostSuspend, CallsResumeInAnyOrderAcrossACompactingCollection) {
    Start(
        "var trace = [];\n"
        "function big(tag) { var a = []; for (var i = 0; i < 5000; i++) a.push({i: i, t: tag});"
        " return a; }\n"
        "function* sleeper(tag) { var mine = big(tag); var r = yield host.sleep(100);\n"
        "  trace.push(tag + ':' + r + ':' + mine.length + ':' + mine[4999].i + mine[0].t); }\n"
        "function* helper(tag) { var inner = big(tag); yield host.sleep(50);\n"
        "  return inner[1234].i + inner[10].t; }\n"
        "function* outer(tag) { var mine = big(tag); var r = yield* helper(tag);\n"
        "  yield host.sleep(300);\n"
        "  trace.push(tag + ':' + r + ':' + mine[4321].i); }\n"
        "function* timer(tag) { var mine = big(tag); yield host.sleep(200);\n"
        "  trace.push(tag + ':' + mine[2].t); }\n");
    // Threads are given out from the lowest up: sleeper gets 0, outer 1, timer 2. Their first
    // sleeps end 100, 50 and 200 ms from here.
    ASSERT_TRUE(CallD("sleeper", 1));
    ASSERT_TRUE(CallD("outer", 2));
    ASSERT_TRUE(CallD("timer", 3));
    EXPECT_EQ(State(0), ScriptState::kSleep);
    EXPECT_EQ(State(1), ScriptState::kSleep);
    EXPECT_EQ(State(2), ScriptState::kSleep);
    // The dropped objects leave garbage in the heap, so the collection that follows has something
    // to compact.
    Eval("var junk = []; for (var i = 0; i < 100000; i++) junk.push({i: i}); junk = null;");
    CompactingGc();
    // The helper returns 1234 + 2 = 1236, and outer at once sleeps 300 ms more, until 350 ms, so
    // its thread still shows kSleep.
    Tick(50);  // outer's helper first
    EXPECT_EQ(State(1), ScriptState::kSleep);
    CompactingGc();
    Tick(50);  // then sleeper
    EXPECT_EQ(State(0), ScriptState::kIdle);
    CompactingGc();
    Tick(100);  // then timer
    CompactingGc();
    Tick(200);  // and last outer's second sleep
    EXPECT_EQ(Busy(), 0u);
    // The order 1, 3, 2 is that of finishing, not of calling. 49991 is text: the index 4999
    // followed by the tag 1.
    EXPECT_EQ(Eval("trace.join(' ')"), "1:undefined:5000:49991 3:3 2:1236:4321") << AllLines();
}

TEST_F(JsHostSuspend, TwoSleepsCountThreeInvocationsAndResumeNeedsASuspendedThread) {
    Start(
        "var done = false;\nfunction* f() { yield host.sleep(0); yield host.sleep(0); done = true; "
        "}\n");
    const uint32_t before = host_.Thread(0)->invoke_count;
    ASSERT_TRUE(Call("f"));
    // A sleep of 0 still waits for a tick, and the one begun during this tick waits for the next.
    // A script that loops on sleep(0) therefore can't hold the host inside one tick.
    Tick();
    EXPECT_EQ(State(0), ScriptState::kSleep);
    Tick();
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_EQ(Eval("done"), "true");
    // One for the call and one for each of the two resumptions.
    EXPECT_EQ(host_.Thread(0)->invoke_count, before + 3);
    JS::RootedValue value(host_.cx());
    // The thread is idle by now, so there is nothing to resume, and the refusal must not be
    // counted.
    EXPECT_FALSE(host_.ThreadResume(host_.Thread(0), value));
    EXPECT_EQ(host_.Thread(0)->invoke_count, before + 3);
}

// The fraction is dropped: 20.9 becomes 20, so 19 ms is too early and 20 ms is enough.
TEST_F(JsHostSuspend, ASleepEndsAtTheFirstTickAtOrAfterItsDeadline) {
    Start("var r = 'none';\nfunction* f() { r = yield host.sleep(20.9); }\n");
    ASSERT_TRUE(Call("f"));
    Tick(19);
    EXPECT_EQ(State(0), ScriptState::kSleep);
    Tick(1);
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_EQ(Eval("r"), "undefined");
}

// Call has already returned true when the error comes, so the log line is what reports this
// failure.
TEST_F(JsHostSuspend, AThrowAfterResumptionIsLoggedAndFreesTheThread) {
    Start("function* f() {\n  yield host.sleep(1);\n  throw new Error('boom');\n}\n");
    ASSERT_TRUE(Call("f"));
    Tick(1);
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_TRUE(Logged(kLogError, "js: scripts/main.js:3: Error: boom")) << AllLines();
}

// The places where the token could not be yielded by the thread's generator refuse at once.
TEST_F(JsHostSuspend, WhereACallCannotSuspendTheNativeSaysSo) {
    Start(
        "var after = [];\n"
        "function plain() { host.sleep(5); after.push('plain'); }\n"
        "function* sorter() { [3, 1, 2].sort(function (a, b) { host.sleep(1); return a - b; });\n"
        "  after.push('sorter'); }\n"
        "function helper() { host.sleep(1); }\n"
        "function* caller() { helper.call(this); after.push('caller'); }\n"
        "function* applier() { helper.apply(this, []); after.push('applier'); }\n"
        "function plainRequester() { host.sendCmsgRq({id: 'READ'}, 10); }\n");
    // plain and plainRequester are not generators, the native sort runs sorter's callback, and
    // call and apply reach a plain helper through a native. The refusal is thrown, so nothing is
    // pushed to after.
    for (const char* name : {"plain", "sorter", "caller", "applier", "plainRequester"}) {
        // Cleared for each name, so the count below is its own. After the loop only
        // plainRequester's lines are left, which the check on sendCmsgRq relies on.
        log_.clear();
        EXPECT_FALSE(Call(name)) << name;
        EXPECT_EQ(Lines("can't suspend here").size(), 1u) << name << "\n" << AllLines();
        EXPECT_EQ(Busy(), 0u) << name;
    }
    EXPECT_EQ(Lines("sendCmsgRq: can't suspend here").size(), 1u);
    EXPECT_EQ(Eval("after.length"), "0");
}

// A generator may call helpers with fewer arguments than they declare: only generators matter.
TEST_F(JsHostSuspend, AHelperGivenFewerArgumentsStillSuspends) {
    Start(
        "var got;\n"
        "function* helper(a, b, c) { var local = [a, b, c]; yield host.sleep(5); return local; }\n"
        "function* f() { got = yield* helper(1); }\n");
    ASSERT_TRUE(Call("f"));
    EXPECT_EQ(State(0), ScriptState::kSleep);
    Tick(5);
    // b and c are undefined in the helper; JSON writes undefined array items as null.
    EXPECT_EQ(Eval("JSON.stringify(got)"), "[1,null,null]");
}

// The call fails, but its generator is closed and not just dropped: closing it runs the finally
// block, which sets cleaned.
TEST_F(JsHostSuspend, AYieldOfAnythingElseClosesTheCall) {
    Start(
        "var cleaned = false;\n"
        "function* f() { try { yield 42; } finally { cleaned = true; } }\n"
        "function* g() { host.sleep(5); }\n");
    EXPECT_FALSE(Call("f"));
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_EQ(Eval("cleaned"), "true");
    EXPECT_EQ(Lines("script: \"f\" yielded a value other than a suspension").size(), 1u);
    // A suspension that is never yielded does not keep the thread busy.
    EXPECT_TRUE(Call("g"));
    EXPECT_EQ(State(0), ScriptState::kIdle);
}

TEST_F(JsHostSuspend, WithAllSixteenAsleepTheSeventeenthCallIsDropped) {
    Start("var n = 0;\nfunction* f() { ++n; yield host.sleep(100); }\n");
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(Call("f"));
    EXPECT_EQ(Busy(), 16u);
    EXPECT_FALSE(Call("f"));
    EXPECT_TRUE(Logged(kLogWarning, "script: no free thread, to call \"f\""));
    EXPECT_EQ(Busy(), 16u);
    // n is raised before the yield, so 16 shows that the seventeenth body did not start.
    EXPECT_EQ(Eval("n"), "16");
    Tick(100);
    EXPECT_EQ(Busy(), 0u);
}

// No tick follows and the clock stands still, so the null must arrive within Call itself, without
// waiting out the 500 ms.
TEST_F(JsHostSuspend, ARequestWithoutALinkGoesOnWithNullAtOnce) {
    Comm_Init();
    Start("var r = 'none';\nfunction* f() { r = yield host.sendCmsgRq({id: 'READ'}, 500); }\n");
    ASSERT_TRUE(Call("f")) << AllLines();
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_EQ(Eval("r"), "null");
}

using JsHostTimeout = JsHostFixture;

// An id holds the entry's number, from 1, above a sixteen-bit sequence: the first is 1 << 16 | 1 =
// 65537, the sixty-fourth 64 << 16 | 1 = 4194305. Running out gives a warning and null, not an
// exception, so f completes.
TEST_F(JsHostTimeout, IdsStartAt0x10001AndTheSixtyFifthGetsNull) {
    Start(
        "var ids = [];\nfunction f() { for (var i = 0; i < 65; i++)\n"
        "  ids.push(host.setTimeout(1000, function () {})); }\n");
    ASSERT_TRUE(Call("f"));
    EXPECT_EQ(Eval("ids[0]"), "65537");
    EXPECT_EQ(Eval("ids[63]"), std::to_string(64 << 16 | 1));
    EXPECT_EQ(Eval("ids[64]"), "null");
    EXPECT_TRUE(Logged(kLogWarning, "js: scripts/main.js:3: warning: No free timeout slot"))
        << AllLines();
}

TEST_F(JsHostTimeout, ClearingAStaleIdChangesNothing) {
    Start(
        "var fired = [];\n"
        "function f() { first = host.setTimeout(0, function () { fired.push('a'); }); }\n"
        "function g() { second = host.setTimeout(10, function () { fired.push('b'); }); }\n"
        "function clearFirst() { return host.clearTimeout(first); }\n");
    ASSERT_TRUE(Call("f"));
    Tick();
    EXPECT_EQ(Eval("fired.join()"), "a");
    ASSERT_TRUE(Call("g"));  // the same entry, the next sequence
    EXPECT_EQ(Eval("second"), "65538");
    // first is still 65537 while the entry now carries 65538. The sequence is what protects b:
    // matching the entry alone would cancel it.
    ASSERT_TRUE(Call("clearFirst"));
    Tick(10);
    EXPECT_EQ(Eval("fired.join()"), "a,b");
    // setTimeout gives null when it has no slot, so a script may pass that straight back without
    // an exception.
    EXPECT_EQ(Eval("host.clearTimeout(null)"), "null");
}

TEST_F(JsHostTimeout, ClearAndResetWork) {
    Start(
        "var fired = [];\n"
        "function f() { var id = host.setTimeout(5, function () { fired.push('x'); });\n"
        "  host.clearTimeout(id);\n"
        "  var o = {name: 'obj'};\n"
        "  var id2 = host.setTimeout(5, function () { fired.push('y'); });\n"
        "  host.resetTimeout(id2, 20, function () { fired.push(this.name); }, o); }\n");
    ASSERT_TRUE(Call("f"));
    // Both original deadlines have passed, yet nothing fires: x was cleared, and y was given a new
    // delay, function and this object.
    Tick(5);
    EXPECT_EQ(Eval("fired.join()"), "");
    Tick(15);
    EXPECT_EQ(Eval("fired.join()"), "obj");
}

TEST_F(JsHostTimeout, TwoDueWithOneFreeThreadFireOnSuccessiveTicks) {
    Start(
        "var fired = [];\n"
        "function* sleeper() { yield host.sleep(100000); }\n"
        "function* a() { fired.push('a'); yield host.sleep(0); }\n"
        "function f() { host.setTimeout(0, a); host.setTimeout(0, function () { fired.push('b'); "
        "}); }\n");
    // f runs on the sixteenth thread and frees it on return, which leaves one thread for two
    // timeouts.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(Call("sleeper"));
    ASSERT_TRUE(Call("f"));
    Tick();
    EXPECT_EQ(Eval("fired.join()"), "a");  // a holds the last thread until the next tick
    EXPECT_EQ(Busy(), 16u);
    // All sixteen threads are busy when this tick begins, so it must end a's sleep before it fires
    // timeouts; the other way round, b would wait for another tick.
    Tick();
    EXPECT_EQ(Eval("fired.join()"), "a,b");
}

// What the main loop sleeps until: the earliest sleep, wait or timeout; a timeout counts only
// while a thread is free to run it, so sixteen sleepers leave only their own deadlines.
TEST_F(JsHostTimeout, TheNextDueTimeIsTheEarliestThatCanRun) {
    Start(
        "function* sleeper(ms) { yield host.sleep(ms); }\n"
        "function later() { host.setTimeout(300, function () {}); }\n"
        "function sooner() { host.setTimeout(40, function () {}); }\n");
    // With nothing pending the answer is the largest value, so a caller taking a minimum needs no
    // special case.
    EXPECT_EQ(host_.NextDueIn(), UINT64_MAX);
    ASSERT_TRUE(Call("later"));
    EXPECT_EQ(host_.NextDueIn(), 300u);
    ASSERT_TRUE(CallD("sleeper", 120));
    EXPECT_EQ(host_.NextDueIn(), 120u);
    ASSERT_TRUE(Call("sooner"));
    Tick(10);
    EXPECT_EQ(host_.NextDueIn(), 30u);
    Tick(30);  // the 40 ms timeout fires
    // The sleeper is due at 120 ms and 40 have passed.
    EXPECT_EQ(host_.NextDueIn(), 80u);
    Tick(80);  // the sleeper ends
    // Only the first timeout is left: 300 less 120.
    EXPECT_EQ(host_.NextDueIn(), 180u);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(CallD("sleeper", 100000));
    EXPECT_EQ(host_.NextDueIn(), 100000u) << "no thread is free for the timeout";
}

TEST_F(JsHostTimeout, SetTimeoutNeedsAFunctionAndHugeDelaysDoNotWrap) {
    Start(
        "var fired = false;\n"
        "function f() { host.setTimeout(5, 'text'); }\n"
        "function g() { host.setTimeout(1e300, function () { fired = true; }); }\n");
    EXPECT_FALSE(Call("f"));
    EXPECT_EQ(Lines("Error: setTimeout needs a function").size(), 1u) << AllLines();
    ASSERT_TRUE(Call("g"));
    // 1e300 does not fit an integer. A deadline that wrapped round could lie in the past and fire
    // at this tick.
    Tick(1000000);
    EXPECT_EQ(Eval("fired"), "false");
}

using JsHostLife = JsHostFixture;

TEST_F(JsHostLife, TheHostEndsWithCallsSuspendedAndStartsAgain) {
    Start("function* f() { yield host.sleep(10); }\nfunction g() { host.setTimeout(5, g); }\n");
    ASSERT_TRUE(Call("f"));
    ASSERT_TRUE(Call("g"));
    // f is asleep on thread 0 and g's timeout is pending, so the host ends while it still holds a
    // generator and a callback.
    host_.Shutdown();
    EXPECT_FALSE(host_.Running());
    EXPECT_EQ(host_.cx(), nullptr);
    // Without a context, a call or a reply must be refused and a tick must do nothing.
    EXPECT_FALSE(Call("f"));
    host_.Tick();
    CommMsg reply;
    reply.kind = 2;
    EXPECT_FALSE(host_.CmsgReply(&reply));
    ASSERT_TRUE(host_.Start());
    // The new context leads back to the same host, with every record fresh.
    EXPECT_EQ(ScriptHost::From(host_.cx()), &host_);
    EXPECT_EQ(Busy(), 0u);
    ASSERT_TRUE(Call("f"));
    // f had counted 1 on this thread before the shutdown, so a record carried over would give 2.
    EXPECT_EQ(host_.Thread(0)->invoke_count, 1u);
}

TEST_F(JsHostLife, HooksAreInstalledAndTheStartCallsInitGui) {
    // The files are written but the host is not started: that is left to the init hook, which must
    // also call initGUI once.
    WriteScripts({{"main.js", "var started = 0;\nfunction initGUI() { ++started; }\n"}});
    HostHooks hooks;
    Js_InstallHooks(&hooks, &host_);
    ASSERT_TRUE(hooks.script_call && hooks.cmsg_reply && hooks.js_tick && hooks.script_host_init &&
                hooks.script_host_end);
    EXPECT_EQ(hooks.meter_tick, nullptr);
    hooks.script_host_init();
    EXPECT_EQ(Eval("started"), "1");
    // The fixture's destructor calls Shutdown again after this, so ending the host twice has to be
    // harmless.
    hooks.script_host_end();
    EXPECT_FALSE(host_.Running());
}

}  // namespace
