// Logic-port writes, reads and the transaction sleep (see logic_ports.h).
#include "mixlogic/logic/logic_ports.h"

#include <cstring>
#include <memory>

#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/runtime/gpio_svc.h"
#include "mixlogic/runtime/rudp_if_layer.h"
#include "mixlogic/runtime/txn.h"

namespace {

// Position here is the index into the caller's bytes: byte 0 goes to pin 8, byte 4 to pin 4.
constexpr uint8_t kOutputPins[5] = {8, 7, 6, 5, 4};
constexpr uint8_t kFirstInputPin = 9;
constexpr uint8_t kLastInputPin = 13;
constexpr uint32_t kReadWindowMs = 100;
constexpr int kReadTries = 2;

}  // namespace

bool gpio_write_pins(uint32_t lpid, const uint8_t* five_or_null) {
    bool result = true;
    for (size_t i = 0; i < std::size(kOutputPins); ++i)
        result = gpio_write_attrb(lpid, kOutputPins[i], five_or_null ? five_or_null[i] : kGpioOff);
    return result;
}

bool gpio_read_inputs(uint32_t lpid, uint8_t (&out)[5]) {
    // Nothing below writes to out until an answer is found, so this clearing gives the zeros on
    // failure.
    std::memset(out, 0, sizeof out);
    c_txn_dscr* txn = txn_current();
    CMsg2 request(8);
    request.SetTag(kTagRead);
    for (uint8_t pin = kFirstInputPin; pin <= kLastInputPin; ++pin)
        request.SetByte(gpio_pin_key(lpid, pin), 1);
    // Stamped once, before the loop, so both tries send the same request.
    txn_stamp_request(txn, &request);
    auto* svc = gpio_svc_of(txn);
    const uint32_t pin9 = gpio_pin_key(lpid, kFirstInputPin);
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        // A failed send uses up its try without waiting; with no service both tries fall through
        // at once.
        if (!svc || !layer_send(svc, svc->write_dest(), &request)) continue;
        // 100 ms becomes 0 s and 100000 us, in a fresh record so the second try gets a full
        // window.
        deadline_rec deadline{{0, kReadWindowMs * 1000}, {}};
        set_deadline(&deadline);
        // The deadline is armed once per send, so discarded replies do not lengthen the window.
        while (std::unique_ptr<CMsg2> reply = txn_wait_reply(txn, &deadline)) {
            // Only the presence of pin 9 makes a reply the answer; its verb is not looked at.
            if (!reply->Find(pin9)) continue;
            for (unsigned j = 0; j < 5; ++j) {
                const CMsg2Item* item = reply->Find(gpio_pin_key(lpid, uint8_t(kLastInputPin - j)));
                out[j] = item && item->type == kMsgByte ? uint8_t(item->value.num) : 0;
            }
            return true;
        }
    }
    return false;
}

bool txn_sleep(const deadline_rec* deadline) {
    return txn_sleep_until(txn_current(), deadline);
}
