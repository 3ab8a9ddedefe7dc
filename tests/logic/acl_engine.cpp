// mixlogic with the console logic, plus a fixture layer for the integration tests.
//
// The console logic learns a channel's source (its type, its logic port, the hybrid mode) from
// source loading, which the console does not have yet. So that the tests can run a channel as an
// Operator microphone or a telephone, this program registers a fixture in the table entry of the
// source profile service (layer 5, whose host messages are those with an SRTB item): a host
// request FIXT{SRTB=00, CHnn=INDI{SRCT=..,LPID=..,HYMO=..,ATMR=..}} writes those members into the
// channel under its attribute lock and answers INDI{DONE=01}. Everything else is the real engine:
// layer 2 is the console logic, built here as mixlogic's main builds it, and the supervisor runs
// the console's restore hooks.
#include <cstdint>
#include <memory>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/logic/acl.h"
#include "mixlogic/runtime/engine_graph.h"
#include "mixlogic/runtime/engine_main.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/web/km_http_svc.h"

namespace {

class c_fixture_layer : public c_layer {
public:
    explicit c_fixture_layer(c_acl& console) : c_layer(kLayerSsc), m_console(console) {}
    bool open() override {
        m_open = 1;
        return true;
    }
    void close() override { m_open = 0; }
    bool handle_msg(c_txn_dscr*, CMsg2* msg) override {
        for (uint16_t i = 0; i < msg->Count(); ++i) {
            const CMsg2Item* item = msg->ItemAt(i);
            // CH01..CH64: the two digits name the channel.
            const unsigned k =
                10 * ((item->tag >> 8 & 0xFF) - '0') + ((item->tag & 0xFF) - '0') - 1;
            c_acl::c_channel* ch = m_console.channel(k);
            if (item->type != kMsgNested || !item->value.msg || !ch ||
                acl_channel_tag(k) != item->tag)
                continue;
            CMsg2* set = item->value.msg;
            c_attrb_lock_grp grp(&ch->attrb_lock);
            if (!grp.lock_excl()) return false;
            msg_get_u8(set, FCC("SRCT"), &ch->srct);
            msg_get_u32(set, FCC("LPID"), &ch->lpid);
            msg_get_u8(set, FCC("HYMO"), &ch->hymo);
            msg_get_u8(set, FCC("ATMR"), &ch->atmr);
            grp.unlock(true);
        }
        auto done = std::make_unique<CMsg2>();
        done->SetTag(FCC("INDI"));
        done->SetByte(FCC("DONE"), 1);
        return txn_reply(std::move(done));
    }

private:
    c_acl& m_console;
};

}  // namespace

int main() {
    c_engine_graph engine;
    c_acl console(engine.pool, engine.connector, engine.host);
    engine.svsr.set_console_hooks(
        {[&console] { console.restore_rpl(); }, [&console] { console.restore_rpl_maps(); }});
    c_fixture_layer fixture(console);
    c_layer* const layers[] = {&console, &fixture};
    c_km_http_svc pages[2];
    c_svsr_service* const web[] = {&pages[0], &pages[1]};
    return mixlogic_run(engine, layers, web);
}
