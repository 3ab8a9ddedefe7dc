// Logic ports: the lamps, relays and switches of the studio furniture, wired to logic-port
// (GPIO) devices on the network, as the console logic drives and reads them.
//
// A port is named by its logic-port id (LPID, up to 23 bits; 0 is no port). A pin of it is one
// item tag, the key ((LPID & 0x7FFFFF) << 8) | pin, holding one byte. Output pins 8 to 4 are the
// owner's lamps and indicators, written 0x80 off, 0xC0 on (0xCA pulses); input pins 9 to 13 are
// read. Requests leave through the GPIO service (layer 8) toward the devices' group, stamped as
// requests of the calling transaction.
//
// Writes are never confirmed: each is sent twice instead, and nothing waits. A read waits for
// the device's answer on the calling transaction, at most two windows of 100 ms; replies of that
// transaction that are not the answer are discarded.
//
// Locking: none of its own. Callers hold the lock groups of the objects whose outputs they
// compute; the sends take the GPIO service's layer lock shared.
#pragma once

#include <cstdint>

#include "common/platform/deadline.h"
#include "mixlogic/runtime/gpio_svc.h"  // gpio_write_attrb, gpio_pin_key

// Output values.
inline constexpr uint8_t kGpioOff = 0x80;
inline constexpr uint8_t kGpioOn = 0xC0;
inline constexpr uint8_t kGpioPulse = 0xCA;

// Writes pins 8, 7, 6, 5, 4 in that order from bytes 0 to 4; without bytes each pin gets 0x80.
// LPID 0 sends nothing. The result of the last write (always true).
bool gpio_write_pins(uint32_t lpid, const uint8_t* five_or_null);

// Reads input pins 9 to 13: out[j] is the state of pin 13 - j (out[4] pin 9), 0 for a pin the
// answer lacks or gives as anything but a byte. True when the port answered: a reply holding
// pin 9 within one of the two 100 ms windows (the request is sent again for the second). False
// leaves out all 0.
bool gpio_read_inputs(uint32_t lpid, uint8_t (&out)[5]);

// Sleeps the calling transaction until the deadline (armed by the caller with set_deadline):
// true when it passed, false when the transaction is being stopped (status -2).
bool txn_sleep(const deadline_rec* deadline);
