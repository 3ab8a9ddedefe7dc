// One request as a client would send it, read by the server's request reader from a socket
// pair, then every multipart part pulled through as a page handler would.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/platform/log.h"
#include "host/web/http.h"

namespace {
void Quiet(int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Log_SetSink(&Quiet), true);
    (void)quiet;
    if (size > 100000) return 0;  // stays inside the socket buffer
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    const int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (size > 0 && send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    {
        HttpConn conn;
        conn.sock = sv[0];
        conn.timeout_ms = 50;
        conn.open = true;
        if (Http_ReadRequest(&conn)) {
            HttpPart part;
            char buf[1000];
            while (Http_MultipartNext(&conn, &part))
                if (part.is_file)
                    while (Http_MultipartRead(&conn, buf, sizeof buf) > 0) {
                    }
            Http_GetVar("x", &conn, kHttpQuery | kHttpForm | kHttpCookie);
            Http_PutEscaped(&conn, conn.path);
        }
        Http_CloseConn(&conn);
    }
    close(sv[1]);
    return 0;
}
