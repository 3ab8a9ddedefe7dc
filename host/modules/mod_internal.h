// The inside of the module manager, shared by the files of host/modules that drive the control
// modules: module addresses and frames, the per-address state records, the surface records that
// keep what each role (channel strip, phone unit, user and accessory module, master, Combo,
// production, Intercom) should show, the host messages module input posts, and the functions the
// files call on each other.
//
// Ownership and locking: every record type here lives in the one ModManager (mod_manager.h),
// which each function is handed as its first argument; nothing is found by name. Records are read
// and changed only under the manager's Lock() (recursive: capture end and mod.enterCapture
// re-enter it), except the bus statistics counters, which the frame paths update as
// atomics. Each function says which thread calls it; "under the module lock" means the caller
// holds mm.Lock() or the function takes it. Sending a frame (Mod_SendCmd) needs no lock: it
// writes the frame to the interfaces or puts it on the send ring.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/modules/mod.h"
#include "host/modules/tcpcan.h"
#include "host/runtime/host_msg.h"

class ModManager;

// The host messages this room posts are named in host/runtime/host_msg.h (kHostMsg*).

// ---- addresses and frames ----

// One byte naming a module: high nibble type, low nibble id. 0xE0 is the host, 0xFF all modules.
using ModAddr = uint8_t;
inline constexpr ModAddr kModHost = 0xE0;
inline constexpr ModAddr kModAll = 0xFF;
inline constexpr uint8_t ModType(ModAddr a) {
    return a >> 4;
}
inline constexpr uint8_t ModId(ModAddr a) {
    return a & 15;
}

// Identifier of a frame from the host: module frames A << 18 | 0x7000 | c; interface ("special")
// commands, written with bit 7 set inside the host, 0x4007000 | (c & 0x7F).
uint32_t Mod_FrameId(ModAddr addr, uint8_t cmd);

// A frame from a module or the interface, as the manager thread receives it. Mod_FrameId and
// Mod_FrameToMsg are pure (any thread).
struct ModMsg {
    uint8_t cmd = 0;     // module frames 0x00-0x7F; interface frames 0x80-0xFF
    uint8_t src = 0;     // 0xFF for interface frames
    uint8_t length = 0;  // 0-8
    uint8_t data[8] = {};
    uint64_t time = 0;  // ms, Sys_GetMs scale
    uint8_t type = 0;   // src >> 4; 0xFF for interface frames
    uint8_t id = 0;     // src & 15; 0 for interface frames
};

// Turns a received CanFrame into a ModMsg by the receive filter (extended frames only; module
// frames to the host's types 14/15/8 with id 0 or 15, not from the host itself). False: dropped.
bool Mod_FrameToMsg(const CanFrame& frame, uint64_t now_ms, ModMsg* out);

// Any thread, no lock needed. Sends one command (ignored when length > 8, or length > 0 with no
// data): written at once when nothing is queued ahead of it and no interface has to wait, else
// queued for the send thread; writes the protocol log line "CAN:SND" (marked when the send ring
// was full and the frame dropped).
void Mod_SendCmd(ModManager& mm, ModAddr addr, uint8_t cmd, const uint8_t* data, uint8_t length);
void Mod_SendCmdBytes(ModManager& mm, ModAddr addr, uint8_t cmd,
                      std::initializer_list<uint8_t> bytes);
// "%X:%X [0x%02X] %d [%02X ...]" under "CAN:SND" or "CAN:RCV".
void Can_LogFrame(bool sent, ModAddr addr, uint8_t cmd, uint8_t length, const uint8_t* data);

// Any thread. Where this manager's Mod_SendCmd puts frames instead of the send ring (null: the
// ring). Tests use it to see the commands without a bus; the sink is called on the sending
// thread.
using ModSendSink = void (*)(const CanFrame& frame);
void Mod_SetSendSink(ModManager& mm, ModSendSink sink);

// Owner's thread (ModManager::Start and Stop, the frame benchmark). The frame layer: its two
// rings, the thread "ModManager send", and this manager as CAN over TCP's receiver (one manager
// at a time); commands sent while stopped are dropped and counted. Mod_RecvRing (any thread) is
// the module receive ring of ModMsg that "ModuleManager" reads (null while stopped).
bool Mod_FrameStart(ModManager& mm);
void Mod_FrameStop(ModManager& mm);
RingQueue* Mod_RecvRing(ModManager& mm);

// Bus statistics since the last sample, and the per-second rings of 512 samples.
struct ModBusStats {
    std::atomic<uint32_t> rx_frames{0}, rx_bits{0}, tx_frames{0}, tx_bits{0};
    uint32_t index = 0;  // 0-511, under the module lock
    std::array<uint32_t, 512> rx_fps{}, rx_bps{}, tx_fps{}, tx_bps{};
    std::atomic<uint32_t> dropped_tx{0};  // commands lost to a full send ring (any thread)
};
// Manager thread, under the module lock.
void Mod_TakeStatsSample(ModManager& mm);

// ---- module states ----

enum ModStateCode : uint32_t {
    kModOffLine = 0,
    kModAlive = 1,
    kModSignUp1 = 2,
    kModSignUp1a = 3,
    kModSignUp2 = 4,
    kModSignUp3 = 5,
    kModSignUp4 = 6,
    kModSignUp5 = 7,
    kModWorking = 8,
    kModBlocked = 9,
    kModError = 10,
    kModFirmware = 11,
    kModFwError = 12,
    kModInvalid = 255,
};

// Module types (high nibble).
enum ModTypeCode : uint8_t {
    kModTypeFader = 1,
    kModTypeEuPhone = 2,
    kModTypeUsPhone = 3,
    kModTypeMaster = 4,
    kModTypeUser = 5,
    kModTypeProduction = 6,
    kModTypeCombo = 7,
    kModTypeAccessory = 9,
    kModTypeIntercom = 12,
};

struct ModFirmware {  // from the version report
    uint8_t variant = 0, hw_rev = 0, major = 0, minor = 0, date_a = 0, date_b = 0;
    uint16_t year = 0;
};

struct ModState {
    ModAddr address = 0;
    uint8_t type = 0, id = 0;
    uint32_t state = kModOffLine;
    uint32_t seen_state = kModOffLine;
    int32_t ping = -1;
    uint8_t signup_seq = 0xFF;
    uint8_t last_seq = 0;
    uint64_t last_alive = 0;
    uint64_t last_step = 0;
    uint64_t last_msg = 0;
    uint32_t msg_count = 0;
    ModFirmware fw;
    uint8_t keys[16] = {};      // one bit per key 0-127
    uint16_t analog[16] = {};   // fader positions
    uint16_t encoder[16] = {};  // bits 0-14 position, bit 15 push-button
    uint32_t motorised = 0;
    uint8_t analog_count = 0, encoder_count = 0, key_count = 0;
};

// The CAN interface device.
struct ModInterface {
    uint32_t boot_loader = 0;
    uint64_t status_time = 0;
    bool status_seen = false;
    uint8_t status[8] = {};
    uint8_t gpio_out[8] = {};
    uint8_t gpio_in[8] = {};
};

bool Mod_KeyBit(const ModState& m, uint8_t key);
void Mod_SetKeyBit(ModState& m, uint8_t key, bool down);

// ---- the manager steps (mod_manager.cpp) ----
//
// Manager thread ("ModuleManager", or the caller's while it does not run: tests drive these by
// hand); each takes the module lock and asserts the thread in debug builds.

// Fills the state table (valid addresses 0x10-0xDF with id != 15 OffLine, others Invalid) and
// clears the interface record. Owner's thread before the manager thread starts, or a test.
void Mod_ResetTable(ModManager& mm);
// The start frames (0x52 [0] to all, GPIO outputs, interface 0x30) and the sequence at 0.
void Mod_ManagerStart(ModManager& mm, uint64_t now_ms);
// One pass of the 250 ms tick: statistics and time-out check and alive request, bus clock, time
// of day and status request, display refresh.
void Mod_ManagerTick(ModManager& mm, uint64_t now_ms);
// One received message (module or interface frame).
void Mod_ManagerOnMsg(ModManager& mm, const ModMsg& msg);
// Any thread. The current alive sequence (7 bits), for tests.
uint8_t Mod_AliveSeq(ModManager& mm);
// Under the module lock (manager thread, or test mode from a back end). Reset of a module:
// deactivation when Working, counts 0, OffLine, then 0x52 [0] to it.
void Mod_ResetModule(ModManager& mm, ModState& m);
// Entering / leaving Working (brightness, motor flag, Mod_Activate, key replay, log line; and
// the reverse).
void Mod_EnterWorking(ModManager& mm, ModState& m);
void Mod_LeaveWorking(ModManager& mm, ModState& m);

// ---- input (mod_input.cpp) ----
//
// Manager thread, under the module lock (each entry takes it again); the module key replay of
// activation and deactivation calls them from wherever that runs.

void Mod_OnKey(ModManager& mm, ModState& m, uint8_t key, bool down);
void Mod_OnAnalog(ModManager& mm, ModState& m, uint8_t index, uint16_t value);
void Mod_OnEncoder(ModManager& mm, ModState& m, uint8_t index, int32_t step, uint16_t value);
void Mod_OnFaderReport(ModManager& mm, ModState& m, uint8_t index, uint16_t value);
// Any thread, pure. The fader law: position to dB (below 1024: -1000000) with the offset, and
// back.
double Mod_FaderPosToDb(uint16_t position, double offset_db);
uint16_t Mod_DbToFaderPos(double level_db, double offset_db);
// Under the module lock (manager thread or a back end).
void Mod_PostFaderLevel(ModManager& mm, uint16_t position, uint8_t channel);
struct ModChannel;
bool Mod_MoveFaderPrimary(ModManager& mm, int mode, ModChannel& ch, uint16_t position);
bool Mod_MoveFaderSecondary(ModManager& mm, int mode, ModChannel& ch, uint16_t position);
bool Mod_IsKeyDown(ModManager& mm, ModAddr addr, uint8_t key);
// Restores a strip's indicator after a pass position ends (icon or channel number).
void Mod_RestoreChannelIndicator(ModManager& mm, uint8_t channel);

// ---- output (mod_output.cpp) ----

struct TextField {
    uint8_t mode = 0;  // 0 static, 1 scrolling, 2 paged
    std::string text;  // scrolling: the text; paged: blank page 0 then pages 1..size
    int32_t size = 0;
    int32_t position = 0;
    uint8_t slots[16] = {};
    char shown[10] = {};  // NUL where empty
};
struct KeyLabel {
    uint8_t lines = 0;
    char line[3][7] = {};
};

// Under the module lock, any thread: the encoders read the module state and send; the pure
// text helpers (Mod_ParseKeyLabel, Mod_SetTextField, Mod_ScrollTextField) touch only what they
// are given.
bool Mod_IsWorking(ModManager& mm, ModAddr addr);
void Mod_SendDispText(ModManager& mm, const char shown[10], uint8_t field, ModAddr addr);
// Sends only to a Working module.
void Mod_SendDispTextAt(ModManager& mm, const char shown[10], uint8_t field, ModAddr addr);
void Mod_SetDispName(ModManager& mm, const char* name, ModAddr addr, uint8_t field);
void Mod_SendNumber(ModManager& mm, uint8_t field, int32_t n, ModAddr addr);
void Mod_SendDotLevel(ModManager& mm, int32_t level, uint8_t field, ModAddr addr);
void Mod_SendBarGraph(ModManager& mm, uint8_t field, ModAddr addr, int32_t level);
void Mod_SendLedRow(ModManager& mm, int32_t n, ModAddr addr, uint8_t field);
void Mod_SetIcon(ModManager& mm, uint32_t flags, uint8_t index, uint8_t value, ModAddr addr);
void Mod_SetKeyLed(ModManager& mm, uint8_t key, uint8_t state, ModAddr addr);
struct ModKeyLed {
    uint8_t key, state;
};
void Mod_SendKeyLeds(ModManager& mm, const ModKeyLed* pairs, ModAddr addr, size_t count);
void Mod_SendLedPair(ModManager& mm, ModAddr addr, uint8_t key, uint8_t flags);
void Mod_SetKeyText(ModManager& mm, const KeyLabel& label, ModAddr addr, uint8_t key);
KeyLabel Mod_ParseKeyLabel(const char* text);
void Mod_SetKeyColors(ModManager& mm, ModAddr addr, uint8_t key, uint32_t colour1,
                      uint32_t colour2);
void Mod_SendDispSetting(ModManager& mm, uint8_t mode, ModAddr addr);
void Mod_SendCbg(ModManager& mm, uint16_t value, uint8_t index, ModAddr addr);
bool Mod_SendFaderTarget(ModManager& mm, uint16_t position, uint8_t fader, ModAddr addr,
                         int mode_flag);
void Mod_SendOledText(ModManager& mm, const char* text, ModAddr addr, uint8_t area, uint8_t font,
                      int32_t x, uint8_t y, bool no_centre);
void Mod_SendOledTextDiff(ModManager& mm, const char* text, ModAddr addr, uint8_t area, uint8_t y,
                          const char* old_text);
void Mod_SendOledMarker(ModManager& mm, ModAddr addr, uint8_t y, uint8_t area, uint8_t kind,
                        uint8_t height);
struct IcomMenu;
void Mod_SendIcomMenu(ModManager& mm, ModAddr addr, uint8_t area, const IcomMenu& menu);
// Text-field flags (mod.LEFT/RIGHT/CENTER/SCROLL/BLINK).
inline constexpr uint32_t kTextRight = 1, kTextCenter = 2, kTextScroll = 4, kTextBlink = 8;
void Mod_SetTextField(const char* text, TextField& field, uint32_t flags);
bool Mod_ScrollTextField(TextField& field, uint32_t tick);
// Manager thread, every 250 ms; takes the module lock: advance and send the text fields.
void Mod_RefreshDisplays(ModManager& mm);
// The up and down arrows of a pending pass position on a number display.
void Mod_SendPassArrow(ModManager& mm, uint8_t field, ModAddr addr, bool up);

// ---- surface records (mod_records.cpp) ----

struct ModChannelMapEntry {
    uint8_t count = 0;
    uint8_t entry[16] = {};  // 0 none, 1-64 first fader of that channel, 65-128 second fader
};

// Channel flag bits.
inline constexpr uint8_t kChMoving1 = 1 << 0, kChMoving2 = 1 << 1, kChTouch1 = 1 << 2,
                         kChTouch2 = 1 << 3, kChReleasedWhileTouch2 = 1 << 4, kChMotor1 = 1 << 5,
                         kChMotor2 = 1 << 6;

struct ModChannel {  // channels 1-64 at index 0-63
    ModAddr addr1 = 0;
    uint8_t strip1 = 0;
    bool has1 = false;
    ModAddr addr2 = 0;
    uint8_t strip2 = 0;
    bool has2 = false;
    uint8_t flags = 0;
    uint8_t key_led[16] = {};
    uint8_t icon = 0;
    TextField text;
    uint16_t position1 = 0;
    uint16_t pass = 0;
};
struct ModPhoneUnit {  // units 1-15 at index 0-14
    ModAddr addr = 0;
    bool has = false;
    uint8_t icon[24] = {};
    char host[32] = {}, user[32] = {}, password[32] = {};
};
struct ModUser {  // ids 0-14
    ModAddr addr = 0;
    bool has = false;
    uint8_t subtype = 0, key_count = 0, layout = 0;
    uint8_t key_led[10] = {};
    uint32_t colour1[10], colour2[10];  // 0xFFFFFFFF: unset
    KeyLabel label[10];
    TextField text;
    uint8_t disp_setting = 255;
};
struct ModAccessory {  // ids 0-14
    ModAddr addr = 0;
    bool has = false;
    uint8_t subtype = 0;
    uint8_t key_map[10] = {};
    uint8_t led[10] = {};
    uint32_t colour1[4], colour2[4];
    KeyLabel label[4];
    TextField text;
};
struct ModMaster {
    ModAddr master = 0, combo = 0;
    bool has_master = false, has_combo = false;
    uint8_t master_led[64] = {};
    uint8_t combo_led[32] = {};
};
struct ModProduction {
    ModAddr addr = 0;
    bool has = false;
    uint16_t cbg[14] = {};
    uint8_t led_pair[8] = {};
    uint16_t icon = 0;
    TextField text;
};
struct IcomMenu {
    char line[4][11] = {};
    uint8_t selected = 0;  // 1-4, 0 none
};
struct ModIntercom {
    ModAddr addr = 0;  // 0: none
    uint8_t subtype = 0, key_split = 0, oled_areas = 0, menu = 0, button_leds = 0;
    uint8_t key_led[10] = {};
    uint8_t button_led[5] = {};
    uint8_t area_led[11][4] = {};
    char area_text[11][2][11] = {};
    IcomMenu menu_text;
};

// Under the module lock: the manager thread for activation and deactivation, the back ends,
// capture mode and the channel configuration for the map check.
// Clears every record (colours unset, display settings 255, key maps row 0).
void Mod_ClearRecords(ModManager& mm);
void Mod_CheckChannelMap(ModManager& mm);
void Mod_Activate(ModManager& mm, ModState& m);
void Mod_Deactivate(ModManager& mm, ModState& m);
// The accessory key map row of a sub-type, and the user key count and layout of a sub-type.
const uint8_t* Mod_AccKeyMap(uint8_t subtype);

// ---- settings, channel configuration, capture (mod_settings.cpp) ----

struct ModPid {
    uint16_t kp = 96, ki = 60, kd = 600;
    uint8_t vlim = 50, acc = 1;
};
// Any thread; each takes the module lock where it reads or changes a record. The configuration
// lock (Cfg_*) may be taken while the module lock is held, never the other way round.
void Mod_SendBrightness(ModManager& mm, ModAddr addr);
void Mod_LoadSettings(ModManager& mm);
void Mod_StoreBrightness(ModManager& mm);
void Mod_SendMotorPid(ModManager& mm);
// Clears the records, then Mod_ReadChannels.
void Mod_LoadChannels(ModManager& mm);
void Mod_ReadChannels(ModManager& mm);
// Durable replace; false when it cannot be written.
bool Mod_SaveChannels(ModManager& mm);
void Mod_ReadPhoneSettings(ModManager& mm);
// Manager thread, under the module lock. Capture mode: strip keys (action 0 down, 1 up, 2
// cycle) and phone keys; the master's end key saves.
void Mod_CaptureStripKey(ModManager& mm, ModState& m, uint8_t strip, int action);
void Mod_CapturePhoneKey(ModManager& mm, ModState& m, bool up);
void Mod_CaptureSave(ModManager& mm);
// The path of config/channels.cfg in the data folder.
std::string Mod_ChannelsPath();

// The brightness items (setting key, page label, item code, default, options in percent), in
// the order the 0x38 frames carry them; the values live in the manager under the module lock.
struct ModBrightItem {
    const char* key;
    const char* label;
    uint8_t code;
    uint8_t def;
    uint8_t option_count;  // 0: a free value 0-255; else the value is an option index
    uint8_t options[8];
};
inline constexpr size_t kModBrightCount = 9;
const ModBrightItem& Mod_BrightItem(size_t i);
uint8_t Mod_GetBrightness(ModManager& mm, size_t i);
// Clamped to the item's range.
void Mod_SetBrightness(ModManager& mm, size_t i, uint8_t value);
// A percentage 0-100 as the item stores it: (p * 255 + 50) / 100 for a free value, else the
// index of the first option not below p.
uint8_t Mod_BrightFromPercent(size_t i, int32_t percent);
