// fake_host: deckhost's end of the engine link, for tests and for poking the engine by hand.
//
// It makes the seqpacket pair, starts the engine in a private working folder with the link as
// descriptor 3, then runs commands read from stdin, one a line. Every message the engine sends
// is printed on stdout as "< TEXT" the moment it is read, in the text form of host_msg.h, and
// every reply is checked against the requests sent so far. Checks that fail print "FAIL: ..."
// and make the exit status 1; usage and start-up errors give 2. Nothing of the product's own
// codec or link code is used, so a bug there cannot hide itself here.
//
// Single-threaded: every wait polls the link and reads whatever arrives meanwhile, so the
// engine is never left blocked on a full link while we wait for something else.
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fake_host/host_link.h"
#include "tools/peer_common/host_msg.h"

namespace {

using fakehost::Msg;
using Clock = std::chrono::steady_clock;

// Options are parsed in main, which starts the engine and hands stdin to a Session that carries
// out one line at a time. Commands that send go straight to the link. What comes back passes
// through Pump into Received, which prints it, checks it and puts it in queue_, and the waiting
// commands take their messages from that queue. A message may therefore arrive well before the
// command that looks for it. A failed check is counted and the script goes on, while a malformed
// command ends the run. Once link_ended_ is set, nothing more is read.
constexpr const char* kHelp = R"(usage: fake_host [options] < commands

Starts the engine on a fresh engine link and drives it with the commands read from stdin.

options:
  --engine PATH   the engine program (default: $QUENDA_MIXLOGIC, else mixlogic next to fake_host)
  --output FILE   append the engine's stdout and stderr to FILE (default: fake_host's stderr)
  --quiet-engine  discard the engine's stdout and stderr
  --env NAME=VAL  one more environment variable for the engine (repeatable)
  --keep          keep the engine's working folder and print its path
  --help          this text

commands (one a line; blank lines and lines starting with # are skipped):
  send MSG          send one message
  request MSG       stamp MSG as a request (FFFFFFFD=01, FFFFFFFF=address) and send it;
                    its reply must carry FFFFFFFD=02 and FFFFFFFC equal to that address
  request4 MSG      the same with FFFFFFFC=address as well
  raw HEX           one frame whose body is these bytes ("raw" alone: a length-0 frame)
  len N             only a 4-byte length message announcing N (decimal or 0x hex) bytes
  body HEX          only a body message, with no length before it
  timeout MS        default time-out of the waits below (3000 at start)
  wait N            wait until N more messages have arrived; they are consumed
  expect PREFIX     wait for a message whose text starts with PREFIX; messages before it are
                    consumed and skipped
  reply             wait for the reply to the last request (skipping what comes before it)
  none MS [PREFIX]  read for MS ms; every message not consumed yet that starts with PREFIX
                    (any message without one) fails the check; all of them are consumed
  drain             forget the messages not consumed yet
  sleep MS          keep reading for MS ms
  pause MS          wait MS ms without reading (the engine's writes back up)
  close             shut the link down and close it
  exit CODE [MS]    wait up to MS ms (default: timeout) for the engine to end with exit CODE
  echo TEXT         print TEXT

MSG is one message in text form: TAG{ITEM=VALUE,...}. A TAG is four characters or eight hex
digits (FFFFFFFD is item -3). A VALUE is:
  hex digits   2 digits -> type 7 (u8), 4 -> 8 (u16), 8 -> 1 (u32), 16 -> 9 (u64)
  [hex,...]    array: entries of 2 digits -> type 3 (bytes), 4 -> 4, 8 -> 5, 16 -> 10
  "text"       type 2 with its closing NUL; escapes \\ \" \n \r \t \a \b \v \f \xHH
  TAG{...}     nested message, type 6
Append :TYPE (decimal) to force a type: 5:1 is the u32 5, []:4 an empty u16 array,
"ab":2 a text without its NUL, 0003:12 a bare type 12 with count 3. Empty VALUE: empty bytes.
Example: request WRIN{CH01=INDI{PSID=000003E9,LABL="01"},LEVL=0100}

output: "< TEXT" for each message received, "link closed" when the engine ends the link,
"exit CODE" or "signal N" when it ended, "FAIL: why" for each failed check.
exit status: 0 all checks passed, 1 a check failed, 2 usage or start-up error.
)";

// One request by the address it was stamped with. Entries stay in the list after a match, so a
// second reply to the same address is still recognised as belonging to a request that was sent.
struct Pending {
    uint64_t address;
    bool answered = false;
};

// Runs the script against an engine that is already started. It borrows the EngineProcess, which
// must outlive it, and keeps received messages until a command consumes them. Stopping and reaping
// the engine at the end of the script is left to main.
class Session {
public:
    explicit Session(fakehost::EngineProcess* engine) : engine_(engine) {}

    int failures() const { return failures_; }
    bool Run(std::istream& in);

private:
    // Records a failed check without stopping the script, so one run can report several failures.
    // The count decides between exit status 0 and 1 in main.
    void Fail(const std::string& why) {
        std::printf("FAIL: %s\n", why.c_str());
        ++failures_;
    }

    // Reads what arrives until `until` (or one frame at most when stop_after_one).
    void Pump(Clock::time_point until, bool stop_after_one) {
        for (;;) {
            // Both tests are needed: link_ended_ covers a link the engine closed or broke while
            // our descriptor is still open, and the descriptor test covers a link that has no open
            // end on our side.
            if (link_ended_ || engine_->fd() < 0) return;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // A negative time-out means no limit to ReadFrame, so a deadline already passed
            // becomes 0. With 0 the call still takes a frame that is already waiting, which is how
            // "none 0" sees messages that have arrived but were not read. The cast fits because
            // the script's times are limited to INT_MAX.
            const int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            std::vector<uint8_t> body;
            switch (fakehost::ReadFrame(engine_->fd(), &body, ms)) {
                case fakehost::ReadResult::kTimeout:
                    return;
                case fakehost::ReadResult::kClosed:
                    std::printf("link closed\n");
                    link_ended_ = true;
                    return;
                case fakehost::ReadResult::kBroken:
                    Fail("broken frame from the engine");
                    // After a broken frame the message boundaries can't be relied on, so reading
                    // stops for good. The descriptor stays open until the close command or the
                    // final Stop.
                    link_ended_ = true;
                    return;
                case fakehost::ReadResult::kFrame:
                    Received(body);
                    if (stop_after_one) return;
                    break;
            }
        }
    }

    // Takes in one frame body. An empty or undecodable body counts as a failure and is not queued,
    // so wait and expect don't count it, but the link stays in use and later frames are still
    // read.
    void Received(const std::vector<uint8_t>& body) {
        Msg msg;
        if (body.empty()) {
            Fail("the engine sent a length-0 frame");
            return;
        }
        if (!fakehost::DecodeMsg(body.data(), body.size(), &msg)) {
            std::string hex;
            // The dump stops after 64 bytes to keep the failure line readable; the full size is
            // given in front of it.
            for (size_t i = 0; i < body.size() && i < 64; ++i) {
                char b[4];
                std::snprintf(b, sizeof b, "%02x", body[i]);
                hex += b;
            }
            Fail("unparsable frame of " + std::to_string(body.size()) + " bytes: " + hex);
            return;
        }
        const std::string text = fakehost::MsgToText(msg);
        std::printf("< %s\n", text.c_str());
        // The stamps are checked on arrival, not when a command consumes the message, so a bad
        // reply fails even if the script drains or skips it.
        CheckStamps(msg, text);
        queue_.push_back(msg);
    }

    void CheckStamps(const Msg& msg, const std::string& text) {
        const fakehost::Item* kind = fakehost::FindItem(msg, fakehost::kTagKind);
        // Kind 2 in a u8 item marks a reply. Requests, notices and messages without that item pass
        // unchecked, since there is no earlier request they must match.
        if (!kind || kind->type != 7 || kind->number != 2) return;
        const fakehost::Item* to = fakehost::FindItem(msg, fakehost::kTagReply);
        if (!to || to->type != 9) {
            Fail("reply without an FFFFFFFC quad: " + text);
            return;
        }
        for (Pending& p : pending_) {
            if (p.address == to->number) {
                p.answered = true;
                return;
            }
        }
        Fail("reply to no request sent: " + text);
    }

    // Waits until the queue holds a message for which match() is true; the messages before it
    // and it are consumed.
    template <class Match>
    bool WaitFor(Match match, int timeout_ms) {
        // The deadline is fixed once for the whole wait, so a stream of messages that don't match
        // can't keep extending it.
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // The queue is emptied before the deadline is looked at. A match that arrived earlier,
            // or in the last read before time ran out, is thus found even with a time-out of 0 or
            // a link that has ended.
            while (!queue_.empty()) {
                const bool hit = match(queue_.front());
                queue_.pop_front();
                if (hit) return true;
            }
            if (link_ended_ || Clock::now() >= until) return false;
            Pump(until, true);
        }
    }

    // Encodes and sends one message, stamping it first as asked: 0 leaves it as written, 1 makes
    // it a request, 2 also puts the address in the reply item. SetItem is applied to the copy
    // taken by value. A failure here is a failed check, not a bad command.
    bool SendMsg(Msg msg, int stamp) {
        if (stamp > 0) {
            const uint64_t address = NextAddress();
            fakehost::SetItem(&msg, fakehost::MakeByte(fakehost::kTagKind, 1));
            if (stamp == 2)
                fakehost::SetItem(&msg, fakehost::MakeQuad(fakehost::kTagReply, address));
            fakehost::SetItem(&msg, fakehost::MakeQuad(fakehost::kTagFrom, address));
            // The address is recorded before the message is encoded and sent, so it is known by
            // the time a reply to it can be read. It also stays the last request if the encoding
            // or sending then fails.
            pending_.push_back({address});
            last_request_ = address;
            have_request_ = true;
        }
        std::vector<uint8_t> bytes;
        std::string error;
        if (!fakehost::EncodeMsg(msg, &bytes, &error)) {
            Fail("cannot encode: " + error);
            return false;
        }
        if (!fakehost::SendFrame(engine_->fd(), bytes.data(), bytes.size())) {
            Fail("send failed: the link is closed");
            return false;
        }
        return true;
    }

    // As deckhost numbers its requests: a thread number and a counter, each u32 little-endian
    // in the eight value bytes. The engine must hand them back untouched.
    uint64_t NextAddress() {
        // Counting starts at 1. The first address has the bytes 01 00 00 00 01 00 00 00, which the
        // second loop packs with the first byte highest, giving 0x0100000001000000; the second
        // request gets 0x0100000002000000.
        ++counter_;
        const uint32_t thread = 1;
        uint8_t b[8];
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<uint8_t>(thread >> (8 * i));
            b[4 + i] = static_cast<uint8_t>(counter_ >> (8 * i));
        }
        uint64_t v = 0;
        for (uint8_t x : b) v = (v << 8) | x;
        return v;
    }

    bool Command(const std::string& verb, std::string_view rest);

    // Borrowed, not owned; main declares the engine before the session in the same block, so the
    // session goes first.
    fakehost::EngineProcess* engine_;
    // Decoded messages in order of arrival that no command has consumed yet.
    std::deque<Msg> queue_;
    std::vector<Pending> pending_;
    uint64_t last_request_ = 0;
    // Tells "no request sent yet" apart from an address, so that a reply command with nothing to
    // wait for is refused as a script error.
    bool have_request_ = false;
    uint32_t counter_ = 0;
    int failures_ = 0;
    int timeout_ms_ = 3000;
    // Set when the engine closes the link, when a frame is broken, or by the close command. It is
    // not cleared again, and the waits use it to give up before their deadline.
    bool link_ended_ = false;
};

// Reads a whole number from 0 to max and leaves *out alone on failure. Base 0 lets strtoull take
// the prefix into account, so 0x1F is 31 and 010 is 8.
bool ParseNumber(std::string_view text, unsigned long long max, unsigned long long* out) {
    std::string s(text);
    // strtoull would accept a sign and wrap the value, turning -1 into the largest 64-bit number,
    // so signs are refused before it is called.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

void SleepFor(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
    // next round sleeps just the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The carriage return is cut at the end only, so that scripts with CRLF line ends work.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Splits off the first blank-separated word.
std::string_view FirstWord(std::string_view* rest) {
    *rest = Trim(*rest);
    // For "exit 0 500" the first call gives "exit" and leaves "0 500"; the next gives "0" and
    // leaves "500". The views point into the caller's line, so the text must stay unchanged while
    // they are in use.
    const size_t end = rest->find_first_of(" \t");
    std::string_view word = rest->substr(0, end);
    *rest = end == std::string_view::npos ? std::string_view() : Trim(rest->substr(end));
    return word;
}

// Carries out one command. False means the line itself is wrong and ends the script with status 2;
// a check that fails goes through Fail and still returns true, so the commands after it run.
bool Session::Command(const std::string& verb, std::string_view rest) {
    unsigned long long n = 0;
    if (verb == "send" || verb == "request" || verb == "request4") {
        Msg msg;
        std::string error;
        if (!fakehost::ParseMsgText(rest, &msg, &error)) {
            std::fprintf(stderr, "fake_host: %s: %s\n", verb.c_str(), error.c_str());
            return false;
        }
        SendMsg(std::move(msg), verb == "send" ? 0 : (verb == "request" ? 1 : 2));
        return true;
    }
    if (verb == "raw" || verb == "body") {
        std::vector<uint8_t> bytes;
        if (!fakehost::ParseHexBytes(rest, &bytes)) {
            std::fprintf(stderr, "fake_host: %s: expected hex byte pairs\n", verb.c_str());
            return false;
        }
        // raw sends the length and then the body, while body leaves the length out, which the
        // engine's reader has to treat as out of step.
        const bool ok = verb == "raw"
                            ? fakehost::SendFrame(engine_->fd(), bytes.data(), bytes.size())
                            : fakehost::SendBody(engine_->fd(), bytes.data(), bytes.size());
        if (!ok) Fail(verb + ": send failed");
        return true;
    }
    if (verb == "len") {
        if (!ParseNumber(rest, 0xFFFFFFFFull, &n)) {
            std::fprintf(stderr, "fake_host: len: expected a number up to 0xFFFFFFFF\n");
            return false;
        }
        if (!fakehost::SendLength(engine_->fd(), static_cast<uint32_t>(n)))
            Fail("len: send failed");
        return true;
    }
    if (verb == "timeout") {
        if (!ParseNumber(rest, INT_MAX, &n)) return false;
        timeout_ms_ = static_cast<int>(n);
        return true;
    }
    if (verb == "wait") {
        if (!ParseNumber(rest, 1000000, &n)) return false;
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms_);
        while (queue_.size() < n && !link_ended_ && Clock::now() < until) Pump(until, true);
        // Messages already in the queue count: with two waiting, "wait 3" needs one more. A
        // shortage drops what did arrive, so the next command starts from an empty queue; on
        // success the messages beyond the first N stay for it.
        if (queue_.size() < n) {
            Fail("wait: " + std::to_string(queue_.size()) + " of " + std::to_string(n) +
                 " messages within " + std::to_string(timeout_ms_) + " ms");
            queue_.clear();
        } else {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
        }
        return true;
    }
    if (verb == "expect") {
        const std::string prefix(rest);
        if (!WaitFor(
                [&](const Msg& m) {
                    // A text shorter than the prefix compares unequal, and an empty prefix matches
                    // the first message there is.
                    return fakehost::MsgToText(m).compare(0, prefix.size(), prefix) == 0;
                },
                timeout_ms_)) {
            Fail("expect: no message starting with " + prefix);
        }
        return true;
    }
    if (verb == "reply") {
        if (!have_request_) {
            std::fprintf(stderr, "fake_host: reply: no request sent yet\n");
            return false;
        }
        const uint64_t address = last_request_;
        // A reply is tied to its request by address, not by order, so replies to earlier requests
        // and unrelated messages are skipped and consumed on the way.
        auto is_reply = [&](const Msg& m) {
            const fakehost::Item* kind = fakehost::FindItem(m, fakehost::kTagKind);
            const fakehost::Item* to = fakehost::FindItem(m, fakehost::kTagReply);
            return kind && kind->type == 7 && kind->number == 2 && to && to->type == 9 &&
                   to->number == address;
        };
        if (!WaitFor(is_reply, timeout_ms_)) Fail("reply: no reply to the last request");
        return true;
    }
    if (verb == "none") {
        const std::string_view ms_text = FirstWord(&rest);
        if (!ParseNumber(ms_text, INT_MAX, &n)) return false;
        const std::string prefix(rest);
        // The link is read for the full time before the queue is examined, so messages left over
        // from earlier commands are judged together with the new ones. One failure is counted for
        // each match.
        Pump(Clock::now() + std::chrono::milliseconds(n), false);
        for (const Msg& m : queue_) {
            const std::string text = fakehost::MsgToText(m);
            if (text.compare(0, prefix.size(), prefix) == 0) Fail("none: got " + text);
        }
        queue_.clear();
        return true;
    }
    if (verb == "drain") {
        queue_.clear();
        return true;
    }
    if (verb == "sleep") {
        if (!ParseNumber(rest, INT_MAX, &n)) return false;
        const auto until = Clock::now() + std::chrono::milliseconds(n);
        Pump(until, false);
        // The link may have ended early; the time still passes.
        SleepFor(until - Clock::now());
        return true;
    }
    if (verb == "pause") {
        if (!ParseNumber(rest, INT_MAX, &n)) return false;
        SleepFor(std::chrono::milliseconds(n));
        return true;
    }
    if (verb == "close") {
        engine_->CloseLink();
        link_ended_ = true;
        return true;
    }
    if (verb == "exit") {
        const std::string_view code_text = FirstWord(&rest);
        unsigned long long code = 0;
        if (!ParseNumber(code_text, 255, &code)) return false;
        int ms = timeout_ms_;
        if (!rest.empty()) {
            if (!ParseNumber(rest, INT_MAX, &n)) return false;
            ms = static_cast<int>(n);
        }
        // Keep reading while waiting, so an engine blocked on a full link can still finish.
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        bool ended = false;
        for (;;) {
            // The child is looked at before the deadline, so "exit 0 0" still gets one look and
            // succeeds if the engine has already ended.
            if (engine_->WaitExit(0, &status)) {
                ended = true;
                break;
            }
            if (engine_->pid() <= 0 || Clock::now() >= until) break;
            if (!link_ended_ && engine_->fd() >= 0) {
                // Reading in slices of 5 ms lets the loop notice the child's end soon, while the
                // link is still being emptied. One read up to the full deadline could hold it back
                // if the link stayed open after the child had gone.
                Pump(std::min(until, Clock::now() + std::chrono::milliseconds(5)), false);
            } else {
                usleep(2000);
            }
        }
        if (!ended) {
            Fail("exit: the engine did not end within " + std::to_string(ms) + " ms");
        } else if (WIFEXITED(status)) {
            std::printf("exit %d\n", WEXITSTATUS(status));
            // The code from the script was limited to 255 when parsed, the range an exit status
            // can carry. Ending by a signal fails whatever code was expected.
            if (static_cast<unsigned long long>(WEXITSTATUS(status)) != code) {
                Fail("exit: code " + std::to_string(WEXITSTATUS(status)) + ", expected " +
                     std::to_string(code));
            }
        } else if (WIFSIGNALED(status)) {
            std::printf("signal %d\n", WTERMSIG(status));
            Fail("exit: ended by signal " + std::to_string(WTERMSIG(status)));
        }
        return true;
    }
    if (verb == "echo") {
        // The view is not NUL-terminated by itself, so its length is passed as the precision.
        std::printf("%.*s\n", static_cast<int>(rest.size()), rest.data());
        return true;
    }
    std::fprintf(stderr, "fake_host: unknown command %s (try --help)\n", verb.c_str());
    return false;
}

bool Session::Run(std::istream& in) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string_view rest = Trim(line);
        if (rest.empty() || rest.front() == '#') continue;
        // The verb is copied while rest stays a view into line, which is valid until the next
        // getline.
        const std::string verb(FirstWord(&rest));
        if (!Command(verb, rest)) {
            std::fprintf(stderr, "fake_host: line %d: bad command: %s\n", number, line.c_str());
            return false;
        }
        std::fflush(stdout);
    }
    return true;
}

// Builds the default engine path from the running program's own location, so it doesn't depend on
// the current folder. A fake_host in /opt/t gives /opt/t/mixlogic. The result is empty when the
// link can't be read; whether the file exists is not checked here.
std::string SiblingEngine() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    // readlink doesn't add a NUL, so the string is built from the returned length.
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1) + "mixlogic";
}

// The engine starts in another working folder, where a relative path would point elsewhere, so it
// is completed here from our own. The join is plain text: ./mixlogic in /opt/t becomes
// /opt/t/./mixlogic.
std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

int main(int argc, char** argv) {
    // Without this, writing to a closed pipe would kill the process by signal; ignored, the write
    // returns an error that can be handled.
    std::signal(SIGPIPE, SIG_IGN);
    // stdout would be fully buffered on a pipe or file, and a reader would see lines late. The
    // mode has to be set before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string engine_path;
    std::string output_path;
    bool quiet = false;
    bool keep = false;
    std::vector<std::string> extra_env;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--engine") {
            const char* v = value();
            if (!v) break;
            engine_path = v;
        } else if (arg == "--output") {
            const char* v = value();
            if (!v) break;
            output_path = v;
        } else if (arg == "--env") {
            const char* v = value();
            if (!v || !std::strchr(v, '=')) {
                std::fprintf(stderr, "fake_host: --env needs NAME=VALUE\n");
                return 2;
            }
            extra_env.emplace_back(v);
        } else if (arg == "--quiet-engine") {
            quiet = true;
        } else if (arg == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "fake_host: unknown option %s (try --help)\n", arg.c_str());
            return 2;
        }
    }
    if (engine_path.empty()) {
        const char* env = std::getenv("QUENDA_MIXLOGIC");
        // A variable that is set but empty counts as unset and leads to the program next to
        // fake_host.
        engine_path = env && *env ? env : SiblingEngine();
    }
    engine_path = Absolute(engine_path);
    if (engine_path.empty()) {
        std::fprintf(stderr, "fake_host: no engine program found\n");
        return 2;
    }

    fakehost::TempDir workdir;
    if (!workdir.Make("fake_host")) {
        std::fprintf(stderr, "fake_host: cannot make a working folder: %s\n", std::strerror(errno));
        return 2;
    }
    if (keep) {
        workdir.Keep();
        std::fprintf(stderr, "fake_host: working folder %s\n", workdir.path().c_str());
    }
    int output_fd = quiet ? -1 : STDERR_FILENO;
    int opened = -1;
    if (!output_path.empty()) {
        opened = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (opened < 0) {
            std::fprintf(stderr, "fake_host: %s: %s\n", output_path.c_str(), std::strerror(errno));
            return 2;
        }
        // A named output file takes precedence over --quiet-engine, whatever the order of the
        // options.
        output_fd = opened;
    }

    int failures = 0;
    bool script_ok = true;
    {
        // The inner block makes the engine's destructor run before that of workdir, so the child
        // is gone before its working folder is removed.
        fakehost::EngineProcess engine;
        std::string error;
        const bool started =
            engine.Start(engine_path, workdir.path(), output_fd, extra_env, &error);
        // Closed on success and failure alike; this process has no further use for the file once
        // Start has returned.
        if (opened >= 0) close(opened);
        if (!started) {
            std::fprintf(stderr, "fake_host: %s\n", error.c_str());
            return 2;
        }
        Session session(&engine);
        script_ok = session.Run(std::cin);
        failures = session.failures();
        engine.Stop(2000);
    }
    // A bad command outweighs failed checks: the script did not run to its end, so its count says
    // little.
    if (!script_ok) return 2;
    if (failures > 0) {
        std::fprintf(stderr, "fake_host: %d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
