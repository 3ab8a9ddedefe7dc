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

#include "tools/fake_host/peer_args.h"
#include "tools/fakecan/can_sim.h"

namespace {

constexpr const char* kUsage = R"(usage: fakecan [options] < control lines

A CAN interface device with control modules, connected to the console's CAN-over-TCP port.
Output lines:
  connected ADDR:PORT | connecting ADDR:PORT: REASON | disconnected: REASON
  added ADDR KIND faders=N encoders=N keys=N motor=0|1 variant=0xVV
  configured ADDR | signup ADDR | working ADDR | reset ADDR    a module's sign-up progress
  set ADDR KEY VALUE | clear ADDR KEY                  a change of what the module shows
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
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::puts(fakecan::FakeCan::kControlHelp);
            return 0;
        } else if (arg == "--stay") {
            stay = true;
            continue;
        } else if (arg == "--once") {
            opt.reconnect = false;
            continue;
        } else if (!value) {
            ok = false;
        } else if (arg == "--connect") {
            ok = peerargs::ParseAddr(value, &opt.addr);
        } else if (arg == "--port") {
            ok = peerargs::ParsePort(value, &opt.port) && opt.port != 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "fakecan: bad option %s (see --help)\n", arg.c_str());
            return 2;
        }
        ++i;
    }
    fakecan::FakeCan can(opt, [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    return can.Run(STDIN_FILENO, stay);
}
