// The engine as a program with a probe layer standing in for the console logic (layer 2), so the
// start-up tests can drive a write to the mixing engine from the host and see how it ended.
//
// A host request RPLW{ITEM=nested message} makes the probe send NEST{ITEM: nested message} to
// the mixing-engine connector on the serving transaction, wait up to 2 s for the engine's
// answer, and reply to the host with RPLR{STAT=the transaction status as u32, and, when an
// answer came, ECHO=its nested item}. Anything else reaching the probe (requests the engine
// itself sends through the connector) is acknowledged with an empty INDI. A VMIX message (what
// the host link makes of a logic-port input; virtual mixer 1 is given logic port 1 here) is
// passed on to the host as it came, so the host sees the input arrive. The probe owns no
// state; it runs on whatever transaction serves the message.
//
// With RPL_ENGINE_ADDR set, the program first leaves a legacy settings file naming that mixing
// engine in its data folder (the working folder it was started in), so the engine address is
// known from the first moment, as on a console upgraded from the old settings file, and polls
// go out before the host configures anything.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/cmsg/cmsg2.h"
#include "common/platform/deadline.h"
#include "mixlogic/runtime/engine_graph.h"
#include "mixlogic/runtime/engine_main.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/rudp_connector.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/uis.h"
#include "mixlogic/web/km_http_svc.h"

namespace {

constexpr uint32_t kTagRplw = FCC("RPLW");
constexpr uint32_t kTagRplr = FCC("RPLR");
constexpr uint32_t kTagStat = FCC("STAT");
constexpr uint32_t kTagEcho = FCC("ECHO");
constexpr uint32_t kTagNest = FCC("NEST");
constexpr uint32_t kTagIndi = FCC("INDI");

class c_probe_layer : public c_layer {
public:
    // The probe writes to the engine through the graph's connector and posts to its host link.
    explicit c_probe_layer(c_engine_graph& engine) : c_layer(kLayerAcl), m_engine(engine) {}
    bool open() override {
        m_open = 1;
        return true;
    }
    void close() override { m_open = 0; }
    bool handle_msg(c_txn_dscr* txn, CMsg2* msg) override {
        if (msg->Find(FCC("VMIX"))) {
            CMsg2 copy(*msg);
            return m_engine.host.post_msg(&copy);
        }
        auto answer = std::make_unique<CMsg2>();
        if (msg->Tag() != kTagRplw || msg->Count() == 0 || !txn) {
            answer->SetTag(kTagIndi);
            return txn_reply(std::move(answer));
        }
        const CMsg2Item* what = msg->ItemAt(0);
        if (what->type != kMsgNested || !what->value.msg) return false;
        CMsg2 write;
        write.SetTag(kTagNest);
        write.SetMsg(what->tag, what->value.msg);
        {
            std::lock_guard lock(txn->m_mutex);
            txn->m_status = 0;
        }
        std::unique_ptr<CMsg2> echo = txn_request(&write, &m_engine.connector);
        int32_t status = 0;
        {
            std::lock_guard lock(txn->m_mutex);
            status = txn->m_status;
        }
        // The ACK comes before the answer: wait for the answer unless the send already failed.
        if (!echo && status == 0) {
            deadline_rec deadline{{2, 0}, {0, 0}};
            set_deadline(&deadline);
            echo = txn_wait_reply(txn, &deadline);
            // A reply that came is the outcome; the status only tells why none came.
            std::lock_guard lock(txn->m_mutex);
            status = echo ? 0 : txn->m_status;
        }
        answer->SetTag(kTagRplr);
        answer->SetLong(kTagStat, uint32_t(status));
        if (echo) {
            if (const CMsg2Item* item = echo->Find(what->tag); item && item->type == kMsgNested)
                answer->SetMsg(kTagEcho, item->value.msg);
        }
        return txn_reply(std::move(answer));
    }

private:
    c_engine_graph& m_engine;
};

uint32_t vmix_lpid(unsigned mixer) {
    return mixer == 1 ? 1 : 0;
}

// The settings file is read from the data folder; this program is always started without a
// config.ini, so that folder is the working folder.
bool preset_engine_addr() {
    const char* addr = std::getenv("RPL_ENGINE_ADDR");
    if (!addr || !*addr) return true;
    ::mkdir("config", 0755);
    FILE* file = std::fopen("config/km.ini", "we");
    if (!file) return false;
    const bool ok = std::fprintf(file, "rsc_addr=%s\n", addr) > 0;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main() {
    if (!preset_engine_addr()) {
        std::fprintf(stderr, "rpl_engine: cannot write config/km.ini\n");
        return 2;
    }
    uis_set_vmix_lpid_fn(&vmix_lpid);
    c_engine_graph engine;
    c_probe_layer probe(engine);
    c_layer* extra[] = {&probe};
    c_km_http_svc pages[2];
    c_svsr_service* const web[] = {&pages[0], &pages[1]};
    return mixlogic_run(engine, extra, web);
}
