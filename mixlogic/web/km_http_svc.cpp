// The configuration web service's listening loop and the page output stream (km_http_svc.h).
#include "mixlogic/web/km_http_svc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/platform/deadline.h"
#include "mixlogic/runtime/txn.h"

// ---------------------------------------------------------------------------------------------
// c_output_strm

c_output_strm::c_output_strm() = default;

c_output_strm::~c_output_strm() {
    // Unlink iteratively: a long page must not recurse once per segment.
    std::unique_ptr<segment> s = std::move(m_first);
    while (s) s = std::move(s->next);
}

// Puts a fresh segment at the end of the chain and makes it current. m_current is null exactly
// while the chain is empty, which is how the first segment is told from later ones. When
// allocation fails the chain is left as it was, so the page written so far stays readable.
c_output_strm::segment* c_output_strm::add_segment() {
    auto fresh = std::unique_ptr<segment>(new (std::nothrow) segment);
    if (!fresh) return nullptr;
    // Taken before the move, because fresh is null once the chain owns the segment.
    segment* raw = fresh.get();
    if (m_current)
        m_current->next = std::move(fresh);
    else
        m_first = std::move(fresh);
    m_current = raw;
    return raw;
}

// Copies byte by byte, so a text may be split over segments: 500 characters into an empty stream
// fill 240, 240 and 20. If a new segment cannot be had, the rest of the text is dropped and what
// was already copied stays. Null text writes nothing.
c_output_strm& c_output_strm::put_str(const char* text) {
    if (!text) return *this;
    for (const char* p = text; *p; ++p) {
        if (!m_current || m_current->used == kSegmentData) {
            if (!add_segment()) return *this;
        }
        m_current->data[m_current->used++] = *p;
        ++m_count;
    }
    return *this;
}

// A pending format must suit the type T that the calling writer picks, since snprintf takes the
// value as a variadic argument and cannot convert it.
template <class T>
c_output_strm& c_output_strm::put_number(const char* fallback, T value) {
    const char* fmt = m_fmt ? m_fmt : fallback;
    if (!fmt) return *this;
    char text[kSegmentData + 1];
    const int n = std::snprintf(text, sizeof text, fmt, value);
    if (n <= 0) return *this;
    // snprintf returns the length the full text would have had, which can exceed the buffer; the
    // cap of 240 is what the buffer holds besides its NUL.
    const size_t len = size_t(n) < kSegmentData ? size_t(n) : kSegmentData;
    // A number is never split. With 238 bytes used, a four-digit number starts a new segment and
    // the last two bytes stay unused; text() goes by used, so no gap shows.
    if (!m_current || kSegmentData - m_current->used < len) {
        if (!add_segment()) return *this;
    }
    std::memcpy(m_current->data + m_current->used, text, len);
    m_current->used += uint32_t(len);
    m_count += len;
    return *this;
}

// The widening to unsigned long is needed for %lu, because uint32_t is a narrower type on 64-bit
// Linux.
c_output_strm& c_output_strm::put_ulong(uint32_t value) {
    return put_number<unsigned long>("%lu", value);
}
c_output_strm& c_output_strm::put_int(int32_t value) {
    return put_number<int>("%i", value);
}
c_output_strm& c_output_strm::put_short(int16_t value) {
    return put_number<int>("%hd", value);
}
c_output_strm& c_output_strm::put_ushort(uint16_t value) {
    return put_number<unsigned>("%hu", value);
}
// With no fallback, put_number returns before writing when no format is pending.
c_output_strm& c_output_strm::put_int_fmt(uint32_t value) {
    return put_number<unsigned>(nullptr, value);
}

c_output_strm& c_output_strm::put_tag(uint32_t tag) {
    char text[5];
    for (int i = 0; i < 4; ++i) {
        // The shift runs 24, 16, 8, 0, so the top byte comes out first: 0x41423C44 gives "AB.D",
        // its 0x3C being '<'.
        const auto c = uint8_t(tag >> (24 - 8 * i));
        const bool markup = c == '<' || c == '>' || c == '&' || c == '"' || c == '\'';
        text[i] = c >= 0x20 && c < 0x7F && !markup ? char(c) : '.';
    }
    text[4] = 0;
    return put_str(text);
}

std::string c_output_strm::text() const {
    std::string out;
    out.reserve(m_count);
    for (const segment* s = m_first.get(); s; s = s->next.get()) out.append(s->data, s->used);
    return out;
}

// ---------------------------------------------------------------------------------------------
// c_km_http_svc

namespace {

constexpr int kListenRetryMs = 10;
constexpr int kRoundMs = 100;  // a stop is seen within one round
// Pause after a failed poll, so that a lasting error does not spin the loop.
constexpr int kIdleSleepMs = 10;

const char kNotFoundBody[] =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";

}  // namespace

c_km_http_svc::c_km_http_svc() = default;

c_km_http_svc::~c_km_http_svc() {
    close_all();
}

// Works on a local descriptor and hands it to m_listener only when every step has succeeded. An
// early return therefore leaves the members untouched, and serve can simply call again.
bool c_km_http_svc::try_listen() {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return false;
    // SO_REUSEADDR lets a restarted service bind its port while old connections still linger in
    // TIME_WAIT. Its result is ignored: bind decides.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    if (::listen(fd.get(), SOMAXCONN) != 0) return false;
    // With m_port 0 the system picks the port at bind, so the real one has to be read back.
    socklen_t len = sizeof sa;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    m_listener = std::move(fd);
    m_bound_port = ntohs(sa.sin_port);
    m_listening = true;
    return true;
}

// The listener is non-blocking: a connection that vanished between poll and accept gives an
// invalid descriptor here instead of stalling all sessions.
void c_km_http_svc::accept_one() {
    OwnedFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) return;
    for (session& s : m_sessions) {
        if (!s.fd.valid()) {
            s.fd = std::move(fd);
            s.request.clear();
            return;
        }
    }
    // Every slot busy: the connection is closed unanswered (fd goes out of scope).
}

// Makes one read per call. Bytes left in the socket make the next poll report it again, so a long
// request is gathered over several rounds without holding up other sessions.
bool c_km_http_svc::serve_session(session& s) {
    char buf[1024];
    const ssize_t n = ::recv(s.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) return true;  // peer closed or failed: nothing to answer
    s.request.append(buf, size_t(n));
    // The whole gathered request is searched, not just the new bytes, so a blank line split
    // between two reads is still found. Bare line feeds count as well.
    if (s.request.find("\r\n\r\n") == std::string::npos &&
        s.request.find("\n\n") == std::string::npos) {
        // Checked after the append, so a headerless session with exactly 4096 bytes stays open and
        // one more byte ends it.
        return s.request.size() > kRequestLimit;
    }
    char head[256];
    const int len = std::snprintf(head, sizeof head,
                                  "HTTP/1.0 404 Not Found\r\nServer: %s\r\nContent-Type: "
                                  "text/html\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                                  m_server_name.c_str(), sizeof kNotFoundBody - 1);
    std::string reply(head, size_t(len > 0 ? len : 0));
    reply += kNotFoundBody;
    // The answer is small; a peer that does not take it at once simply loses it.
    (void)::send(s.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(s.fd.get(), SHUT_RDWR);
    return true;
}

// Can be called repeatedly, and with nothing open; serve calls it on a stop and the destructor
// again.
void c_km_http_svc::close_all() {
    for (session& s : m_sessions) {
        s.fd.reset();
        s.request.clear();
    }
    if (m_listener.valid()) ::shutdown(m_listener.get(), SHUT_RDWR);
    m_listener.reset();
    m_listening = false;
    m_bound_port = 0;
}

// stopping is called unchecked and must hold a function; started and served may be empty. started
// runs before the first attempt to listen, so it does not mean that the port is open.
void c_km_http_svc::serve(const std::function<void()>& started,
                          const std::function<bool()>& stopping,
                          const std::function<void()>& served) {
    if (started) started();
    while (!try_listen()) {
        if (stopping()) return;
        ::poll(nullptr, 0, kListenRetryMs);
    }
    while (!stopping()) {
        // map runs parallel to fds and gives the session slot behind each entry, -1 for the
        // listener. With slots 0 and 3 busy it is {-1, 0, 3}. Both are rebuilt every round because
        // slots fill and empty.
        pollfd fds[1 + kSessions];
        int map[1 + kSessions];
        nfds_t count = 0;
        fds[count] = {m_listener.get(), POLLIN, 0};
        map[count++] = -1;
        for (int i = 0; i < kSessions; ++i) {
            if (!m_sessions[i].fd.valid()) continue;
            fds[count] = {m_sessions[i].fd.get(), POLLIN, 0};
            map[count++] = i;
        }
        const int ready = ::poll(fds, count, kRoundMs);
        if (ready <= 0) {
            if (ready < 0) ::poll(nullptr, 0, kIdleSleepMs);
            continue;
        }
        // The listener comes first, and accept_one fills only slots that were free when fds was
        // built, so a new connection never meets an old entry; it is polled from the next round
        // on.
        for (nfds_t k = 0; k < count; ++k) {
            if (!fds[k].revents) continue;
            if (map[k] < 0) {
                accept_one();
                continue;
            }
            session& s = m_sessions[map[k]];
            if (serve_session(s)) {
                s.fd.reset();
                s.request.clear();
                // Called whenever a session ends, including one that the peer closed or that
                // outgrew the limit.
                if (served) served();
            }
        }
    }
    close_all();
}

void c_km_http_svc::run(c_txn_dscr* txn) {
    serve([txn] { txn_notify_started(txn); }, [txn] { return txn_is_stopping(txn); },
          [txn] {
              // m_activity is written under the transaction's mutex, unlike the sockets, which
              // belong to this task alone.
              std::lock_guard lock(txn->m_mutex);
              time_now(&txn->m_activity);
          });
}
