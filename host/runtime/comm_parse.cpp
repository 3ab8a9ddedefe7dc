// What happens to a message from the engine before the scripts see it, on the reader thread of
// the link that brought it.
//
// The walk reads the message once with deckhost's Cmsg reader and decides three things:
//  - the reply header of the CommMsg, from the stamp items at the top level only (kTagStampKind,
//    a byte, is the kind; kTagStampFrom and kTagStampAddr, quads, the request and reply
//    addresses, copied in wire order), so
//    the script host can match a reply to the request that is waiting for it;
//  - meter data (MDAT of type 4 at the top of an INDI) goes to the meter hook and never to the
//    scripts: it comes many times a second and the scripts have no use for it;
//  - an engine log line (the first level-tagged text at the top of an SLOG) goes into deckhost's
//    log as "acl: ..." at the line's level, and reaches the scripts only when it was the last item.
// A message that is not well formed at any depth is dropped without a word: it cannot be trusted
// to mean anything. Nested messages are checked down to kCmsgMaxDepth levels and no further, so
// a hostile message cannot exhaust the reader's stack.
//
// The meter hook is the only state: an atomic pointer, set by the meters at their start.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "common/cmsg/cmsg.h"
#include "common/cmsg/cmsg2.h"
#include "common/cmsg/msg_tags.h"
#include "common/platform/log.h"
#include "host/runtime/comm.h"
#include "host/runtime/protolog.h"

namespace {

std::atomic<CommMdatHook> g_mdat_hook{nullptr};

// The log level an SLOG item tag stands for, or -1 for any other tag.
int LevelOf(uint32_t tag) {
    for (int level = quenda::kLogEmergency; level <= quenda::kLogDebug; ++level) {
        if (kTagSlogLevel[level] == tag) return level;
    }
    return -1;
}

bool WalkDone(const CmsgReader& reader) {
    return reader.position != nullptr && reader.bytes_left == 0;
}

// A nested message: well formed all the way down, or the whole message is refused.
bool WalkNested(const uint8_t* bytes, uint32_t length, int depth) {
    if (depth > kCmsgMaxDepth) return false;
    CmsgReader reader;
    if (!Cmsg_ReaderInit(&reader, length, bytes)) return false;
    CmsgItem item;
    while (Cmsg_ReaderNext(&reader, &item)) {
        if (item.type == kMsgNested && !WalkNested(item.data, item.count, depth + 1)) return false;
    }
    return WalkDone(reader);
}

void ToMeters(const CmsgItem& item) {
    const CommMdatHook hook = g_mdat_hook.load(std::memory_order_acquire);
    if (!hook) return;
    // The entries are big-endian on the wire; the meters take them as numbers.
    thread_local std::vector<uint16_t> values;
    values.resize(item.count);
    for (uint16_t i = 0; i < item.count; ++i) values[i] = Cmsg_GetBe16(item.data + 2 * i);
    hook(values.data(), item.count);
}

}  // namespace

void Comm_SetMdatHook(CommMdatHook hook) {
    g_mdat_hook.store(hook, std::memory_order_release);
}

bool Host_ParseAclMsg(const uint8_t* bytes, uint32_t length, CommMsg* header) {
    CmsgReader reader;
    if (!Cmsg_ReaderInit(&reader, length, bytes)) return false;
    const bool indi = reader.tag == kTagIndi;
    const bool slog = reader.tag == kTagSlog;
    CmsgItem item;
    while (Cmsg_ReaderNext(&reader, &item)) {
        if (item.type == kMsgByte && item.tag == kTagStampKind) {
            if (header) header->kind = uint8_t(item.value);
            continue;
        }
        if (item.type == kMsgQuad) {
            if (item.tag == kTagStampFrom) {
                if (header) Cmsg_PutBe64(header->request, item.value, item.high);
                continue;
            }
            if (item.tag == kTagStampAddr) {
                if (header) Cmsg_PutBe64(header->reply, item.value, item.high);
                continue;
            }
            if (item.tag == kTagStampOther) continue;
        }
        if (item.type == kMsgShortArray && indi && item.tag == kCmsgTagMdat) {
            ToMeters(item);
            return false;
        }
        if (item.type == kMsgString && slog) {
            const int level = LevelOf(item.tag);
            if (level < 0) continue;
            const auto* text = reinterpret_cast<const char*>(item.data);
            Log_Printf(level, "acl: %.*s", int(strnlen(text, item.count)), text);
            return reader.left == 0 && WalkDone(reader);
        }
        if (item.type == kMsgNested && !WalkNested(item.data, item.count, 1)) return false;
    }
    return WalkDone(reader);
}

void Host_OnAclRecv(std::unique_ptr<CommMsg> msg) {
    if (!msg) return;
    msg->ClearHeader();
    if (!Host_ParseAclMsg(msg->bytes.get(), msg->length, msg.get())) return;
    ProtoLog_Hex(msg->length, "COM:RCV", msg->bytes.get());
    std::unique_ptr<HostPayload> payload = std::move(msg);
    if (!Host_PostMsg(kHostMsgEngine, 0, 0, 0, 0, payload)) {
        Log_Printf(quenda::kLogWarning,
                   "host: unable to send host message; probably queue is full");
    }
}
