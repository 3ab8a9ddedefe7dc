// The channel tests' fixture: a console object of the case's own, driven on real transactions
// against the answering peers of logic_support.h (all 64 channels configured).
//
// The engine refuses the CHST block until a case sets one (echo_.SetBlock("CHST", ...)), and
// answers the display records the monitors read after a switch with a first byte 1.
// `Request`/`Wrin` serve a channel request on a transaction as if layer `from` had sent it and
// hand back the channel's answer as text ("" when it gave none).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "tests/logic/logic_support.h"

namespace channel_test {

using namespace logic_test;

class ChannelTest : public LogicTest {
protected:
    void SetUp() override {
        LogicTest::SetUp();
        if (HasFatalFailure()) return;
        echo_.SetBlock("CHST", {});
        echo_.SetBlockByte("CRSR", 0, 1);
        echo_.SetBlockByte("STSR", 0, 1);
    }

    // Serves `text` (a WRIN, READ or WRNI message) for channel k on a transaction as if layer
    // `from` had sent it; the channel's answer as text, "" when none.
    std::string Request(unsigned k, const std::string& text, uint16_t from = kLayerAcl) {
        return ServeText(from, text, [this, k](c_txn_dscr* txn, CMsg2* msg) {
            acl::c_channel& ch = Ch(k);
            if (msg->Tag() == kTagRead)
                ch.on_read(msg);
            else if (msg->Tag() == kTagWrni)
                ch.on_wrni(msg);
            else
                ch.on_msg(txn, msg);
        });
    }
    std::string Wrin(unsigned k, const std::string& items, uint16_t from = kLayerAcl) {
        return Request(k, "WRIN{" + items + "}", from);
    }
};

}  // namespace channel_test
