// fakecan: a CAN interface with control modules on its bus, connected to the console's CAN
// port, for tests and for driving deckhost's module manager by hand.
//
// It connects (and, when the console goes away, connects again), lets the modules that control
// lines add sign up and stay alive, sends their keys, fader moves, encoder steps and touch on
// command, and decodes every output command into a model per module that "dump" prints. One
// output line per state change, so tests wait for lines such as "working 1:0". Nothing of the
// product's codec is used. Exit status: 0 after "quit" or the end of stdin, 1 on a run-time
// error, 2 for bad options.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/peer_common/peer_args.h"
#include "tools/peer_common/peer_control.h"
#include "tools/fakecan/can_sim.h"

namespace {

constexpr const char* kUsage = R"(usage: fakecan [options] < control lines

A CAN interface device with control modules, connected to the console's CAN-over-TCP port.
Output lines:
  connected ADDR:PORT | connecting ADDR:PORT: REASON | disconnected: REASON
  added ADDR KIND faders=N encoders=N keys=N motor=0|1 variant=0xVV
  configured ADDR | signup ADDR | working ADDR | reset ADDR    a module's sign-up progress
  set ADDR KEY VALUE | clear ADDR KEY                  a change of what the module shows
  sent ADDR CC [DATA] t=S.UUUUUU                       an input frame sent (with "stamp on",
                                                       which also ends set and clear with t=)
  gpio-out B0 .. B7                                    the GPIO outputs the console set
  interface command CC [DATA]                          another interface command
  unknown ADDR CC [DATA]                               a module command not understood
  module ADDR KIND [unplugged] [silent] [working], model ADDR KEY VALUE, end dump   (dump)
Model keys: led KK, disp FF (number N, icon N, off N, arrow up|down, dots N, rows ..),
text FF, bar FF, ledrow FF, label KK, colour KK, dispset, cbg II, oled A yYY, oledbar A yYY,
motor FF (POS mode MM), bright II, pid. Items in their power-on state have no entry.

options:
  --connect ADDR       the console's address (default 127.0.0.1)
  --port P             the console's CAN port (default 20502)
  --once               do not connect again after the connection ends
  --stay               keep running when stdin ends (stop it with a signal)
  --help               this text

)";

}  // namespace

int main(int argc, char** argv) {
    fakecan::Options opt;
    bool stay = false;
    const int status = peerargs::ParseOptions(
        argc, argv, "fakecan", kUsage, fakecan::FakeCan::kControlHelp, &stay,
        [&](const std::string& arg) {
            if (arg != "--once") return false;
            opt.reconnect = false;
            return true;
        },
        [&](const std::string& arg, const char* value) {
            if (arg == "--connect") return peerargs::ParseAddr(value, &opt.addr);
            if (arg == "--port") return peerargs::ParsePort(value, &opt.port) && opt.port != 0;
            return false;
        });
    if (status >= 0) return status;
    fakecan::FakeCan can(opt, peerargs::PrintLine);
    return can.Run(STDIN_FILENO, stay);
}
