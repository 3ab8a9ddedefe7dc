// The dispatch of host messages to the script functions: every id's function, argument format,
// argument order and payload handling, checked against a recording script host; unknown ids;
// and that the window thread frees what it owns and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <variant>

#include "host/runtime/comm.h"
#include "host/runtime/host_main.h"
#include "host/runtime/host_msg.h"
#include "tests/host/main_support.h"

namespace {

using main_test::Call;
using main_test::LogCapture;
using main_test::Recorder;

// Comparing this count after each dispatch shows a payload left unfreed as well as one freed that
// should not be. SetUp sets it back to 0.
int g_destroyed = 0;

// Payload types that count their destructions.
struct CountedText : HostText {
    explicit CountedText(const char* t) { text = t; }
    // Dispatch deletes through a HostPayload pointer, so the count works only with a virtual base
    // destructor. The override makes the compiler insist on one.
    ~CountedText() override { ++g_destroyed; }
};
struct CountedPair : HostTextPair {
    CountedPair(const char* a, const char* b) {
        first = a;
        second = b;
    }
    ~CountedPair() override { ++g_destroyed; }
};
// Neither a text nor a pair, which makes it the wrong kind for rows that expect either.
struct CountedPayload : HostPayload {
    ~CountedPayload() override { ++g_destroyed; }
};
struct CountedCommMsg : CommMsg {
    ~CountedCommMsg() override { ++g_destroyed; }
};
// The block for id 54 answers through three virtual getters, so the dispatch needs to know nothing
// about this type.
struct CountedVdcpCall : HostVdcpObjectCall {
    const char* BoundFunction() const override { return function; }
    void* BoundObject() const override { return object; }
    const HostPayload* Message() const override { return &message; }
    ~CountedVdcpCall() override { ++g_destroyed; }
    const char* function = nullptr;
    void* object = nullptr;
    // Held by value, so it goes with the block and Message() is valid only as long as the block
    // lives. It is a plain HostPayload and adds nothing to the count.
    HostPayload message;
};

class Dispatch : public ::testing::Test {
protected:
    // Recorder and LogCapture are shared instances that outlive a test, so both are emptied here
    // before the first message is sent.
    void SetUp() override {
        Recorder::Get().Clear();
        LogCapture::Get().Clear();
        LogCapture::Get().Install();
        HostHooks hooks;
        // The other hooks keep their defaults. A test that needs one builds a new HostHooks and
        // must set script_call again if it wants calls recorded.
        hooks.script_call = &Recorder::ScriptCall;
        Host_SetHooks(hooks);
        g_destroyed = 0;
    }
    void TearDown() override {
        // Hooks and sink are global and would otherwise stay in place after the test.
        Host_SetHooks({});
        Log_SetSink(nullptr);
    }

    // A payload passed here belongs to the dispatch from then on, except with id 57. Callers may
    // compare its address later but must not read through it.
    static void Send(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                     HostPayload* payload = nullptr) {
        HostMsg msg{id, a1, a2, a3, a4, payload};
        Host_DispatchMsg(msg);
        // The dispatch takes the message by reference and clears the pointer, so nobody can free
        // the payload a second time. This holds for id 57 too, where the payload itself lives on.
        EXPECT_EQ(msg.payload, nullptr) << "the message keeps no payload after its dispatch";
    }
};

// The arguments of every row, chosen so that each bit field reads differently:
// a1 = 0xA5 (bits 4-7 = 10, bits 0-3 = 5), a2 = 0x00070003 (low 3, high 7),
// a3 = 0x00030102 (bits 16-23 = 3, bits 8-15 = 1, bits 0-7 = 2), a4 = 0xFFFFFFFE (-2 signed).
constexpr uint32_t kA1 = 0xA5, kA2 = 0x00070003, kA3 = 0x00030102, kA4 = 0xFFFFFFFE;
// The same arguments as the recorder reports them, widened to 64 bits. a4 is expected as a signed
// number, hence -2 and not 4294967294.
constexpr int64_t A1 = 165, A2 = 0x70003, A3 = 0x30102, A4d = -2;

using Want = std::variant<int64_t, const char*>;  // a number, or a text (null: no text)
// One expected call under the fixed arguments above. The position in args matches the position of
// the letter in format.
struct Row {
    uint32_t id;
    const char* function;  // with a3 != 0
    const char* format;
    // Rows 40 and 41 share a function but not a layout: 40 passes a2 whole as 0x70003, while 41
    // passes its low half 3 and its high half 7 as two arguments.
    std::vector<Want> args;
    // Tells the test which payload to create for the row; kNone sends a null pointer.
    enum { kNone, kText, kPair } payload = kNone;
};

const char* const kText = "line 1";
const char* const kFirst = "show A";
const char* const kSecond = "show B";

// Every id with a script function of its own; 52 to 54 and 57 have tests of their own.
const std::vector<Row>& Rows() {
    // clang-format off
    static const std::vector<Row> rows = {
        {1, "onConfigChange", "", {}},
        {2, "onChnKeyDown", "dd", {A1, A2}},
        {3, "onChnFaderUp", "d", {A1}},
        {4, "onChnRotaryEvent", "ddu", {A1, A4d, A3}},
        {5, "onPhoneKeyDown", "dd", {A1, A2}},
        {6, "onMasterKeyDown", "d", {A2}},
        {7, "onMasterRotaryEvent", "ddu", {A2, A4d, A3}},
        {8, "onProdKeyDown", "d", {A2}},
        {9, "onProdRotaryEvent", "ddu", {A2, A4d, A3}},
        {10, "onIcomEvent", "d", {A4d}},
        {11, "onIcomKeyDown", "d", {A2}},
        {12, "onIcomBtnDown", "d", {A2}},
        {13, "onIcomRotaryEvent", "ddu", {A2, A4d, A3}},
        {14, "onGpioKeyDown", "dd", {A1, A2}},
        {15, "testOnActivate", "dddsd", {A1, A2, int64_t(3), "1.2", A4d}},
        {16, "testOnDeactivate", "dd", {A1, A2}},
        {17, "testOnKeyDown", "ddd", {int64_t(10), int64_t(5), A2}},
        {18, "testOnFaderMove", "dddd", {int64_t(10), int64_t(5), A2, A3}},
        {19, "testOnKnobRotate", "ddddd", {int64_t(10), int64_t(5), A2, A3, A4d}},
        {20, "phConnected", "d", {A1}},
        {21, "phDisconnected", "d", {A1}},
        {22, "phEnumerateShowsCallback", "dsddsd", {A1, kFirst, A2, A3, kSecond, A4d}, Row::kPair},
        {23, "phEnumerateShowsForHostCallback", "dsd", {A1, kText, A4d}, Row::kText},
        {24, "phEnumerateHostsCallback", "dsd", {A1, kText, A4d}, Row::kText},
        {25, "phEnumerateDirectorsCallback", "dsddd", {A1, kText, A2, A3, A4d}, Row::kText},
        {26, "phSendShowInfo", "ddd", {A1, A3, A4d}},
        {27, "phSendMode", "dd", {A1, A3}},
        {28, "phSendShowChange", "dss", {A1, kFirst, kSecond}, Row::kPair},
        {29, "phSendRecord", "dd", {A1, A3}},
        {30, "phSendBusyAll", "dd", {A1, A3}},
        {31, "phSendTransfer", "dd", {A1, A3}},
        {32, "phSendMute", "dd", {A1, A3}},
        {33, "phSendRingMute", "dd", {A1, A3}},
        {34, "phSendDelayDump", "dd", {A1, A3}},
        {35, "phSendHandset", "dd", {A1, A3}},
        {36, "phSendSpeaker", "dd", {A1, A3}},
        {37, "phSendLineState", "ddddu", {A1, int64_t(3), int64_t(7), A4d, A3}},
        {38, "phSendSeizeLine", "ddd", {A1, int64_t(3), int64_t(7)}},
        {39, "phSendRingLine", "dsd", {A1, kText, A2}, Row::kText},
        {40, "phSendDropLine", "dsd", {A1, kText, A2}, Row::kText},
        {41, "phSendDropLine", "dsdd", {A1, kText, int64_t(3), int64_t(7)}, Row::kText},
        {42, "phSendSelectLine", "dsdd", {A1, kText, int64_t(3), int64_t(7)}, Row::kText},
        {43, "phSendDialKey", "dd", {A1, A2}},
        {44, "phSendText", "ddsd", {A1, A3, kText, A2}, Row::kText},
        {45, "phSendError", "dd", {A1, A3}},
        {46, "ph2Connected", "d", {A1}},
        {47, "ph2Disconnected", "d", {A1}},
        {48, "ph2SendLineState", "dd", {A1, A4d}},
        {49, "ph2SendRingLine", "ds", {A1, kText}, Row::kText},
        {50, "zqConnected", "d", {A1}},
        {51, "zqDisconnected", "d", {A1}},
        {55, "onVDconnClosed", "u", {A1}},
        {56, "onGPIOevent", "ddd", {A1, A2, A3}},
        {58, "onVDgainChange", "ud", {A1, A4d}},
        {59, "onMeterHook", "ubdd", {A1, int64_t(1), A3, A4d}},
        {60, "onHostCfgChange", "", {}},
        {61, "onHostNetChange", "d", {A3}},
    };
    // clang-format on

    return rows;
}

void ExpectCall(const Call& call, const Row& row) {
    // The traces add the row and argument to a failure message, since one loop covers the whole
    // table.
    SCOPED_TRACE("id " + std::to_string(row.id));
    EXPECT_EQ(call.function, row.function);
    EXPECT_EQ(call.format, row.format);
    // This must be fatal: the loop below indexes call.args by the row's size and would run past
    // the end of a shorter list.
    ASSERT_EQ(call.args.size(), row.args.size());
    for (size_t i = 0; i < row.args.size(); ++i) {
        SCOPED_TRACE("argument " + std::to_string(i));
        // The kind is checked against the format letter, so a number sent as 'u' where 'd' is
        // expected fails even if the value is equal.
        EXPECT_EQ(call.args[i].kind, row.format[i]);
        if (const int64_t* n = std::get_if<int64_t>(&row.args[i])) {
            EXPECT_EQ(call.args[i].number, *n);
        } else {
            const char* text = std::get<const char*>(row.args[i]);
            // A null expectation means the script gets no text, which is different from an empty
            // one.
            ASSERT_EQ(call.args[i].has_text, text != nullptr);
            if (text) {
                EXPECT_EQ(call.args[i].text, text);
            }
        }
    }
}

TEST_F(Dispatch, EveryRowCallsItsFunctionWithItsArgumentsInOrderAndFreesThePayload) {
    // A running total, because g_destroyed is not reset between rows. Comparing after each row
    // ties a missing or extra delete to its id.
    int payloads = 0;
    for (const Row& row : Rows()) {
        Recorder::Get().Clear();
        HostPayload* payload = nullptr;
        if (row.payload == Row::kText) payload = new CountedText(kText);
        if (row.payload == Row::kPair) payload = new CountedPair(kFirst, kSecond);
        // The comparison adds 1 for a row with a payload and 0 for one without.
        payloads += payload != nullptr;
        Send(row.id, kA1, kA2, kA3, kA4, payload);
        const auto calls = Recorder::Get().Calls();
        ASSERT_EQ(calls.size(), 1u) << "id " << row.id;
        ExpectCall(calls[0], row);
        EXPECT_EQ(g_destroyed, payloads) << "id " << row.id;
    }
    // A logged line would mean that some id was taken as unknown or found no script host.
    EXPECT_TRUE(LogCapture::Get().Lines().empty());
}

TEST_F(Dispatch, RowsWithTwoFunctionsPickTheSecondWhenA3IsZero) {
    const struct {
        uint32_t id;
        const char* a3_set;
        const char* a3_zero;
    } pairs[] = {
        {2, "onChnKeyDown", "onChnKeyUp"},     {3, "onChnFaderUp", "onChnFaderDown"},
        {5, "onPhoneKeyDown", "onPhoneKeyUp"}, {6, "onMasterKeyDown", "onMasterKeyUp"},
        {8, "onProdKeyDown", "onProdKeyUp"},   {11, "onIcomKeyDown", "onIcomKeyUp"},
        {12, "onIcomBtnDown", "onIcomBtnUp"},  {14, "onGpioKeyDown", "onGpioKeyUp"},
        {17, "testOnKeyDown", "testOnKeyUp"},
    };
    for (const auto& p : pairs) {
        Recorder::Get().Clear();
        // Any value but 0 selects the first function: 5 here, 0x30102 in the table test.
        Send(p.id, 1, 2, 5, 0);
        Send(p.id, 1, 2, 0, 0);
        const auto calls = Recorder::Get().Calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].function, p.a3_set);
        EXPECT_EQ(calls[1].function, p.a3_zero);
    }
    // A one-function row ignores a3 = 0 for its choice.
    Recorder::Get().Clear();
    Send(4, 1, 0, 0, 0);
    ASSERT_EQ(Recorder::Get().Calls().size(), 1u);
    EXPECT_EQ(Recorder::Get().Calls()[0].function, "onChnRotaryEvent");
}

TEST_F(Dispatch, TextRowsPassNullWithoutTheirTextAndPairRowsAreNotCalled) {
    // With no payload at all, id 39 is still called and its text is null, whereas the pair ids 22
    // and 28 are dropped without a call.
    Send(39, 1, 2, 3, 4);
    Send(22, 1, 2, 3, 4);
    Send(28, 1, 2, 3, 4);
    // A payload of the wrong kind counts as none, and is still freed.
    Send(28, 1, 2, 3, 4, new CountedText("not a pair"));
    // The type is checked before use: a plain payload gives id 44 a null text.
    Send(44, 1, 2, 3, 4, new CountedPayload);
    EXPECT_EQ(g_destroyed, 2);
    const auto calls = Recorder::Get().Calls();
    // Five messages give two calls, one for id 39 and one for id 44.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "phSendRingLine");
    EXPECT_FALSE(calls[0].args[1].has_text);
    EXPECT_EQ(calls[1].function, "phSendText");
    EXPECT_FALSE(calls[1].args[2].has_text);
}

TEST_F(Dispatch, Id15FormatsTheVersionFromA3) {
    // The largest fields: bits 16-23 give the number 255, bits 8-15 and 0-7 give the longest text,
    // "255.255".
    Send(15, 1, 2, 0x00FFFFFF, 4);
    Send(15, 1, 2, 0xFF000000, 4);  // bits 24-31 are in none of the arguments
    const auto calls = Recorder::Get().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args[2].number, 255);
    EXPECT_EQ(calls[0].args[3].text, "255.255");
    EXPECT_EQ(calls[1].args[2].number, 0);
    EXPECT_EQ(calls[1].args[3].text, "0.0");
}

TEST_F(Dispatch, Id52HandsTheVdcpMessageToTheScriptAndFreesIt) {
    auto* message = new CountedPayload;
    Send(52, 7, 0, 0, 0, message);
    const auto calls = Recorder::Get().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "zqMessage");
    EXPECT_EQ(calls[0].format, "dW");
    EXPECT_EQ(calls[0].args[0].number, 7);
    // The payload is already deleted here, so its address is compared and nothing is read from it.
    EXPECT_EQ(calls[0].args[1].object, message);
    EXPECT_EQ(g_destroyed, 1);
}

// The engine message's reply offer: a hook that takes the next message or not.
bool g_take_reply = false;
// Kept for its address only; the message behind it is freed when the dispatch ends.
const CommMsg* g_offered = nullptr;
bool OfferReply(const CommMsg* msg) {
    g_offered = msg;
    return g_take_reply;
}

// Builds a message that owns a copy of the bytes. Tests hand it over with release(), after which
// the dispatch has to delete it.
std::unique_ptr<CountedCommMsg> EngineMsg(std::initializer_list<uint8_t> bytes) {
    auto msg = std::make_unique<CountedCommMsg>();
    msg->length = uint32_t(bytes.size());
    msg->bytes = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(msg->bytes.get(), bytes.begin(), bytes.size());
    return msg;
}

TEST_F(Dispatch, Id53OffersTheMessageToAWaitingRequestBeforeOnRecvMsg) {
    HostHooks hooks;
    hooks.script_call = &Recorder::ScriptCall;
    hooks.cmsg_reply = &OfferReply;
    // This replaces the whole set from SetUp, which is why script_call is filled in again.
    Host_SetHooks(hooks);

    g_take_reply = true;
    auto taken = EngineMsg({'I', 'N', 'D', 'I', 0, 0});
    // Taken before release() empties the unique_ptr, so that the offered address can be compared
    // afterwards.
    const CommMsg* taken_ptr = taken.get();
    Send(53, 0, 0, 0, 0, taken.release());
    EXPECT_EQ(g_offered, taken_ptr);
    EXPECT_TRUE(Recorder::Get().Calls().empty()) << "a request took it: no onRecvMsg";
    // Taking the offer does not pass on ownership: the dispatch frees the message in either case,
    // so a hook that wants the data must copy it during the call.
    EXPECT_EQ(g_destroyed, 1);

    g_take_reply = false;
    Send(53, 0, 0, 0, 0, EngineMsg({'I', 'N', 'D', 'I', 0, 0}).release());
    EXPECT_EQ(g_destroyed, 2);
    const auto calls = Recorder::Get().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "onRecvMsg");
    EXPECT_EQ(calls[0].format, "C");
    // The two trailing zeros arrive as well, so the length decides how much is passed on, not a
    // terminator.
    EXPECT_EQ(calls[0].args[0].bytes, (std::vector<uint8_t>{'I', 'N', 'D', 'I', 0, 0}));

    // Without a payload nothing happens; without the offer hook the scripts get it.
    g_offered = nullptr;
    // The offer hook is still installed, so an unchanged g_offered shows that it was not asked.
    Send(53, 0, 0, 0, 0);
    EXPECT_EQ(g_offered, nullptr);
    hooks.cmsg_reply = nullptr;
    Host_SetHooks(hooks);
    Send(53, 0, 0, 0, 0, EngineMsg({1, 2, 3}).release());
    // One call from the refused offer and one from the message without a hook; the send without a
    // payload added none.
    EXPECT_EQ(Recorder::Get().Calls().size(), 2u);
    EXPECT_EQ(g_destroyed, 3);
}

TEST_F(Dispatch, Id54CallsTheBoundFunctionOnlyAndFreesTheBlock) {
    int script_object = 0;
    auto* bound = new CountedVdcpCall;
    bound->function = "onTally";
    bound->object = &script_object;
    // Fetched before the send, because the block and the message inside it are gone afterwards.
    const HostPayload* message = bound->Message();
    Send(54, 9, 0, 0, 0, bound);
    auto* unbound = new CountedVdcpCall;
    // An empty name counts as unbound, just like the null name below: no call, but the block is
    // still freed.
    unbound->function = "";
    Send(54, 9, 0, 0, 0, unbound);
    Send(54, 9, 0, 0, 0, new CountedVdcpCall);  // null name
    Send(54, 9, 0, 0, 0);
    // Four sends, three blocks: the last send carried none.
    EXPECT_EQ(g_destroyed, 3);
    const auto calls = Recorder::Get().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "onTally");
    EXPECT_EQ(calls[0].format, "uOM");
    EXPECT_EQ(calls[0].args[0].number, 9);
    EXPECT_EQ(calls[0].args[1].object, &script_object);
    EXPECT_EQ(calls[0].args[2].object, message);
}

HostPayload* g_http_request = nullptr;
void RunHttp(HostPayload* request) {
    g_http_request = request;
}

TEST_F(Dispatch, Id57HandsTheRequestOnAndNeverFreesIt) {
    HostHooks hooks;
    hooks.http_run = &RunHttp;
    Host_SetHooks(hooks);
    // It lives on the stack, so a delete by the dispatch would be an error in itself, beyond the
    // count.
    CountedPayload request;  // its HTTP thread's: lives on past the dispatch
    Send(57, 0, 0, 0, 0, &request);
    EXPECT_EQ(g_http_request, &request);
    Host_SetHooks({});
    // Without the hook the request is logged and dropped, and still not freed.
    Send(57, 0, 0, 0, 0, &request);
    EXPECT_TRUE(
        LogCapture::Get().Has(quenda::kLogDebug, "host: no script host for Js_HttpRunHandler"));
    // This must run before the end of the test, where request's own destructor raises the count.
    EXPECT_EQ(g_destroyed, 0);
}

TEST_F(Dispatch, IdsOutside1To61AreLoggedAsUnknownAndTheirPayloadIsFreed) {
    // 0 and 62 lie right next to the valid range, and the largest value shows that the upper check
    // holds for the unsigned id.
    for (uint32_t id : {0u, 62u, 63u, 0xFFFFFFFFu}) Send(id, 1, 2, 3, 4, new CountedPayload);
    EXPECT_TRUE(Recorder::Get().Calls().empty());
    EXPECT_EQ(g_destroyed, 4);
    const auto lines = LogCapture::Get().Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "host: unknown host message 0");
    EXPECT_EQ(lines[1].text, "host: unknown host message 62");
    EXPECT_EQ(lines[2].text, "host: unknown host message 63");
    // The id is printed as a signed number, so 0xFFFFFFFF appears as -1.
    EXPECT_EQ(lines[3].text, "host: unknown host message -1");
    for (const auto& line : lines) EXPECT_EQ(line.level, quenda::kLogWarning);
}

TEST_F(Dispatch, WithoutAScriptHostACallIsLoggedAndThePayloadStillFreed) {
    Host_SetHooks({});
    // a3 is 3 here, so the logged name is the key-down function: the choice between two functions
    // is made before the host is found missing.
    Send(2, 1, 2, 3, 4);
    Send(39, 1, 2, 3, 4, new CountedText("x"));
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_TRUE(LogCapture::Get().Has(quenda::kLogDebug, "host: no script host for onChnKeyDown"));
    EXPECT_TRUE(
        LogCapture::Get().Has(quenda::kLogDebug, "host: no script host for phSendRingLine"));
}

}  // namespace
