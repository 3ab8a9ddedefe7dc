// fake_engine: the mixing engine's end of the console's reliable-UDP links, for tests and for
// driving mixlogic by hand.
//
// It binds the supervisor and connector sockets, prints one line on stdout for every packet it
// receives or sends (the message in the text form of tools/fake_host), and takes control lines
// on stdin that set the engine state, put values into its object model and switch faults on and
// off. Tests start it, wait for the
// "ready" line, and then wait for the lines they expect. Nothing of the product's codec or
// reliable UDP is used. Exit status: 0 after "quit" or the end of stdin, 1 on a run-time
// error, 2 for bad options or sockets that cannot be bound.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/fake_engine/sim.h"
#include "tools/peer_common/peer_args.h"
#include "tools/peer_common/peer_control.h"

namespace {

constexpr const char* kUsage = R"(usage: fake_engine [options] < control lines

The mixing engine over reliable UDP: answers the console supervisor's polls with its state
(6 until the initialisation write, then 9), acknowledges and answers the console's requests
(write echoes, attribute reads, DATA block reads), and prints every packet as one line:
  ready svsr ADDR:PORT conn ADDR:PORT state N        once the sockets are bound
  rx svsr|conn FROM tid=T mode=M MSG                 a data packet received
  rx ... repeat | refused ... | dropped ... | undecodable HEX | short N bytes HEX
  ack|nak TO tid=T                                   an answer we sent
  tx svsr|conn TO tid=T mode=M MSG                   a message we sent (tx-retry on a retry)
  rx-ack|rx-nak FROM tid=T, tx-timeout TO tid=T      the outcome of an acknowledged send
  state N [ssip ADDR]                                a state change
  silenced OBJ.ATTR left N                           a request held back by silence-next
  dump OBJ {ATTR=VALUE,...}                          the answer to "dump OBJ"
Every line about a received packet (rx ..., rx-ack, rx-nak) ends with " t=S.UUUUUU", the
CLOCK_MONOTONIC time at which the datagram was read.

The engine keeps every attribute written; echoes and reads give the value in force. FAnn (not
nested) is the fader level CHnn.FAGN. DATA CHST, CRSR and STSR are built from the attributes
(CHnn.PREV, TTCR, TTST; CRMO, CRHP, PREV, STMO SSEL/MUTE/...) and the chst arrays, unless a
block was stored for the tag.

options:
  --bind ADDR             local address of all sockets (default 0.0.0.0)
  --svsr-port P           supervisor socket (default 4002; 0: any free port)
  --console-svsr-port P   the console's supervisor port, where state reports go (default 4002)
  --port P                connector-facing socket (default 5003; 0: any free port)
  --reply-port P          the console's connector port, where answers go (default 6003)
  --enip ADDR             the engine address reported in ENIP (default: --bind when given,
                          else the QIDE of the first poll)
  --state N               the state at start (default 6)
  --stay                  keep running when stdin ends (stop it with a signal)
  --help                  this text

)";

}  // namespace

using peerargs::ParseAddr;
using peerargs::ParsePort;

int main(int argc, char** argv) {
    fakeengine::Options opt;
    bool stay = false;
    const int status = peerargs::ParseOptions(
        argc, argv, "fake_engine", kUsage, fakeengine::FakeEngine::kControlHelp, &stay,
        [&](const std::string& arg, const char* value) {
            if (arg == "--bind") return ParseAddr(value, &opt.bind_addr);
            if (arg == "--svsr-port") return ParsePort(value, &opt.svsr_port);
            if (arg == "--console-svsr-port") return ParsePort(value, &opt.console_svsr_port);
            if (arg == "--port") return ParsePort(value, &opt.conn_port);
            if (arg == "--reply-port") return ParsePort(value, &opt.reply_port);
            if (arg == "--enip") return ParseAddr(value, &opt.enip);
            if (arg == "--state") {
                uint16_t s = 0;
                const bool ok = ParsePort(value, &s) && s <= 255;
                opt.initial_state = uint8_t(s);
                return ok;
            }
            return false;
        });
    if (status >= 0) return status;
    fakeengine::FakeEngine engine(opt, peerargs::PrintLine);
    if (!engine.Open()) return 2;
    return engine.Run(STDIN_FILENO, stay);
}
