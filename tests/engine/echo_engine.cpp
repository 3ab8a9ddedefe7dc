// The engine as a program, with an echo layer standing in for the console logic (layer 2): the
// integration tests and the pipe benchmark drive it through fake_host exactly as deckhost drives
// mixlogic. The echo layer answers every request with a copy of it tagged INDI, through the
// ordinary reply path, so the reply carries the stamps the host must get back.
#include <memory>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/runtime/engine_graph.h"
#include "mixlogic/runtime/engine_main.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/web/km_http_svc.h"

namespace {

class c_echo_layer : public c_layer {
public:
    c_echo_layer() : c_layer(kLayerAcl) {}
    bool open() override {
        m_open = 1;
        return true;
    }
    void close() override { m_open = 0; }
    bool handle_msg(c_txn_dscr* /*txn*/, CMsg2* msg) override {
        auto copy = std::make_unique<CMsg2>(*msg);
        copy->SetTag(FCC("INDI"));
        return txn_reply(std::move(copy));
    }
};

}  // namespace

int main() {
    c_engine_graph engine;
    c_echo_layer echo;
    c_layer* extra[] = {&echo};
    c_km_http_svc pages[2];
    c_svsr_service* const web[] = {&pages[0], &pages[1]};
    return mixlogic_run(engine, extra, web);
}
