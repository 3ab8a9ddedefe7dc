// The engine's configuration web service: the listening loop that serves one port, and the
// output stream that pages are written into. This library sits above the runtime and the console
// logic: the service is a c_svsr_service that the program's entry installs in the supervisor,
// and the output stream is the c_page_writer the console logic writes its debug cells to.
//
// `c_km_http_svc` is one listening port with eight session slots. Its `run` is the whole life of
// an HTTP task: it keeps trying to listen (127.0.0.1 only: only local peers use these pages)
// every 10 ms until that works or the task is told to stop, then serves the listener and the
// sessions in short rounds until stopped, and closes everything. The pages themselves are not
// here yet: every complete request is answered with a small 404 page and the session closed.
// A session that sends more than the request limit before its header ends is closed unanswered.
//
// Ownership: the service owns its listening socket and its sessions' sockets (OwnedFd); only
// the task that runs it touches them, so no lock is needed. The destructor closes whatever is left.
//
// `c_output_strm` collects a page as a chain of fixed 248-byte segments (240 data bytes each),
// appended to at the end only; numbers use the pending printf format (`set_fmt`) when one is set,
// else the writer's own default. Not thread-safe: one page, one writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mixlogic/logic/page_writer.h"
#include "mixlogic/runtime/svsr_service.h"
#include "common/platform/owned_fd.h"

class c_txn_dscr;

class c_output_strm final : public c_page_writer {
public:
    static constexpr size_t kSegmentData = 240;
    struct segment {
        std::unique_ptr<segment> next;
        uint32_t used = 0;
        char data[kSegmentData];
    };

    c_output_strm();
    ~c_output_strm();
    c_output_strm(const c_output_strm&) = delete;
    c_output_strm& operator=(const c_output_strm&) = delete;

    c_output_strm& put_str(const char* text) override;
    c_output_strm& put_ulong(uint32_t value);
    c_output_strm& put_int(int32_t value) override;
    c_output_strm& put_short(int16_t value) override;
    c_output_strm& put_ushort(uint16_t value);
    // Only with a pending format; nothing without one.
    c_output_strm& put_int_fmt(uint32_t value) override;
    // A four-character tag, the most significant byte first. A byte that is not printable, or
    // that would be markup in a page (< > & " '), is written as '.'; the pending format is not
    // used.
    c_output_strm& put_tag(uint32_t tag) override;

    // Everything written so far, in order.
    std::string text() const;
    size_t size() const { return m_count; }

    void set_fmt(const char* fmt) override { m_fmt = fmt; }

    // The pending number format; null means each writer's default.
    const char* m_fmt = nullptr;

private:
    // Formats one number with fmt (the pending one wins) and appends it whole to one segment.
    template <class T>
    c_output_strm& put_number(const char* fallback, T value);
    // A fresh segment at the end; null when none can be had.
    segment* add_segment();

    std::unique_ptr<segment> m_first;
    segment* m_current = nullptr;
    size_t m_count = 0;
};

class c_km_http_svc final : public c_svsr_service {
public:
    static constexpr int kSessions = 8;
    static constexpr size_t kRequestLimit = 4096;

    c_km_http_svc();
    ~c_km_http_svc() override;
    c_km_http_svc(const c_km_http_svc&) = delete;
    c_km_http_svc& operator=(const c_km_http_svc&) = delete;

    // The body of an HTTP task on txn (see the top of this file).
    void run(c_txn_dscr* txn) override;
    // The same loop with its three contacts to the transaction given as functions: tests run it
    // on a plain thread. started is called once; stopping is polled; served after each request.
    void serve(const std::function<void()>& started, const std::function<bool()>& stopping,
               const std::function<void()>& served);

    // The port to listen on (0: one the system picks, for tests). Set before run.
    uint16_t m_port = 0;
    // The port actually bound, 0 while not listening. Any thread may read it.
    uint16_t bound_port() const override { return m_bound_port.load(); }
    void set_port(uint16_t port) override { m_port = port; }
    bool listening() const { return m_listening.load(); }

private:
    struct session {
        OwnedFd fd;
        std::string request;
    };
    bool try_listen();
    void accept_one();
    // Reads what a session has; true when the session is finished (answered or dropped).
    bool serve_session(session& s);
    void close_all();

    OwnedFd m_listener;
    std::atomic<bool> m_listening{false};
    std::atomic<uint16_t> m_bound_port{0};
    session m_sessions[kSessions];
    std::string m_server_name = "mixlogic";
};
