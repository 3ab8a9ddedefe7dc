// fake_gpio: logic-port (GPIO) devices on the GPIO multicast group, for tests and for driving
// mixlogic's logic ports by hand.
//
// It binds the devices' port, joins the group, prints one line on stdout for every packet it
// receives or sends (the message in the text form of tools/fake_host) and one line per pin
// written, answers input reads, and takes control lines on stdin that set input states (each
// reported to the console on the group). Nothing of the product's codec or reliable UDP is used.
// Exit status: 0 after "quit" or the end of stdin, 1 on a run-time error, 2 for bad options or a
// socket that cannot be bound or a group that cannot be joined.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/fake_gpio/gpio_sim.h"
#include "tools/peer_common/peer_args.h"
#include "tools/peer_common/peer_control.h"

namespace {

constexpr const char* kUsage = R"(usage: fake_gpio [options] < control lines

Logic-port devices on the GPIO multicast group: prints every pin the console writes, answers
the console's input reads, and reports input changes set by control lines. Output lines:
  ready bind ADDR port P group GROUP console-port C    once the socket is bound and joined
  rx FROM tid=T ack=yes|no MSG t=S.UUUUUU              a data packet received (t: the
                                                        CLOCK_MONOTONIC time it was read)
  rx FROM tid=T ack=... dropped|undecodable ... t=...  a packet that is not served
  rx FROM short N bytes HEX t=...                      a datagram shorter than a header
  write lpid=L pin=P value=0xVV                        one item of a WRNI pin write (L, P
                                                        decimal; key = ((L & 0x7FFFFF) << 8) | P)
  write lpid=L pin=P bad type N                        an item of a WRNI that is not a byte
  tx ADDR:PORT tid=T mode=0 MSG                        the answer to a READ (unicast)
  tx group GROUP:C tid=T mode=0 MSG                    an input report
  read not answered (silent)                           a READ left unanswered
Packets that ask for an ACK are acknowledged; every packet is printed and served, repeats too
(the console sends each write twice).

options:
  --bind ADDR          interface address for the group membership and the sends
                       (default 0.0.0.0: the system's choice)
  --group ADDR         the GPIO multicast group (default 239.192.255.4)
  --port P             the devices' port, where the console's requests arrive (default 2060;
                       0: any free port); bound on every address
  --console-port P     the console's port on the group, where input reports go (default 2055)
  --stay               keep running when stdin ends (stop it with a signal)
  --help               this text

)";

}  // namespace

using peerargs::ParseAddr;
using peerargs::ParsePort;

int main(int argc, char** argv) {
    fakegpio::Options opt;
    bool stay = false;
    const int status = peerargs::ParseOptions(
        argc, argv, "fake_gpio", kUsage, fakegpio::FakeGpio::kControlHelp, &stay,
        [&](const std::string& arg, const char* value) {
            if (arg == "--bind") return ParseAddr(value, &opt.bind_addr);
            if (arg == "--group")
                return ParseAddr(value, &opt.group) && IN_MULTICAST(ntohl(opt.group));
            if (arg == "--port") return ParsePort(value, &opt.port);
            if (arg == "--console-port")
                return ParsePort(value, &opt.console_port) && opt.console_port != 0;
            return false;
        });
    if (status >= 0) return status;
    fakegpio::FakeGpio gpio(opt, peerargs::PrintLine);
    if (!gpio.Open()) return 2;
    return gpio.Run(STDIN_FILENO, stay);
}
