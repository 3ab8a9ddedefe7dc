// The monitor tests' fixture: a console object of the case's own against the answering peers of
// logic_support.h (all 64 channels configured), and a way to serve a request to one monitor and
// read its answer.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "mixlogic/logic/acl.h"
#include "tests/logic/logic_support.h"

namespace mon_test {

using namespace logic_test;

class MonTest : public LogicTest {
protected:
    // Serves `text` (a message in the test codec's text form) to monitor `mon` as the nested
    // message of a request from `from`; the answer as text.
    std::string Request(acl::c_mon_base& mon, const std::string& text, uint16_t from = kLayerAcl) {
        return ServeText(from, text,
                         [&mon](c_txn_dscr* txn, CMsg2* msg) { mon.dispatch_msg(msg, txn); });
    }
};

}  // namespace mon_test
