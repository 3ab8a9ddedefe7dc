// A CAN interface device with control modules on its bus, as the console meets them over CAN
// over TCP: the interface connects to the console's CAN port and carries the modules' frames.
//
// Each module plays its side of the console's protocol: it answers the once-per-second alive
// request (0x53 -> 0x54 with the sequence and its "configured" bit), takes 0x52 [2] as "you are
// configured" and 0x52 [0] as a reset, answers the sign-up steps (0x55 -> 0x56, 0x58 -> 0x59
// version, 0x00 -> 0x10 key report, 0x01 -> 0x11 analog report, 0x02 -> 0x15 encoder report,
// 0x52 [3] -> 0x57 done), sends keys, fader moves, encoder steps and touch on command, and keeps
// a model of what the console shows on it (module_model.h). A motorised fader goes to every
// motor target it is given and reports where it stopped (0x4A).
// The interface itself answers the status request (interface command 0x10 -> 0x11 with its
// status bytes), keeps the GPIO outputs the console sets (0x20) and sends GPIO input frames on
// command (0x31 state, 0x40 on, 0x41 off).
//
// With "stamp on" the lines carry CLOCK_MONOTONIC times, so that a benchmark can time the console
// from a frame sent to a frame received without the control and output pipes in the figure: the
// time is taken just before the send() of an input frame and just after the recv() that brought
// an output frame (all frames of one recv() share its time).
//
// Everything runs on the one thread that calls Run(); every output line goes through one sink.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/fakecan/can_wire.h"
#include "tools/fakecan/module_model.h"

namespace fakecan {

struct Options {
    uint32_t addr = 0x0100007F;  // network order: 127.0.0.1
    uint16_t port = 20502;
    bool reconnect = true;  // connect again after the console closes the connection
    int retry_ms = 200;
};

struct Module {
    uint8_t addr = 0;
    std::string type_name;
    uint8_t faders = 0, encoders = 0;
    uint8_t keys = 64;  // key report: 64 keys, or 128 with the second report
    bool motor = false;
    uint8_t variant = 0, hw = 1, major = 1, minor = 0, date_a = 1, date_b = 1;
    uint16_t year = 2024;

    bool plugged = true;
    bool silent = false;
    bool configured = false;
    bool working = false;
    uint8_t key_bits[16] = {};
    uint16_t position[16] = {};
    uint16_t encoder[16] = {};
    ModuleModel model;
};

class FakeCan {
public:
    using Sink = std::function<void(const std::string& line)>;

    FakeCan(const Options& options, Sink sink);
    ~FakeCan();
    FakeCan(const FakeCan&) = delete;
    FakeCan& operator=(const FakeCan&) = delete;

    // Serves the connection and control lines from control_fd until "quit", or until control_fd
    // ends when stay is false. Returns the exit status for the program.
    int Run(int control_fd, bool stay);
    // One control line (see kControlHelp); false when the program should end.
    bool Command(const std::string& line);

    static const char* const kControlHelp;

private:
    void Emit(const std::string& line);
    void TryConnect();
    void Disconnect(const std::string& why);
    void OnReadable();
    void OnFrame(const Frame& f);
    void OnInterfaceCommand(uint8_t cmd, const Frame& f);
    void OnModuleCommand(Module& m, uint8_t cmd, const Frame& f);
    void SendFrame(const Frame& f);
    void SendModule(const Module& m, uint8_t cmd, std::initializer_list<uint8_t> data);
    void SendModuleBytes(const Module& m, uint8_t cmd, const uint8_t* data, uint8_t length);
    void SendWords(const Module& m, uint8_t first_cmd, const uint16_t* words, uint8_t count);
    void SendInterface(uint8_t cmd, const uint8_t* data, uint8_t length);
    void SendKey(Module& m, uint8_t key, bool down);
    void Dump(const std::string& which);
    Module* Find(const std::string& addr_text);
    ModuleModel::Change ChangeSink(uint8_t addr);
    bool AddModule(const std::vector<std::string>& words);
    void SetWorking(Module& m, bool working, const char* why);

    Options opt_;
    Sink sink_;
    int sock_ = -1;
    bool connecting_ = false;
    bool verbose_ = false;
    bool stamp_ = false;
    // True while a control line is being acted on with stamp_ on: its sends print "sent" lines.
    bool stamp_sends_ = false;
    timespec rx_at_{};  // when the frames being handled now were read
    uint64_t next_try_ms_ = 0;
    std::string rx_;
    std::map<uint8_t, std::unique_ptr<Module>> modules_;
    uint8_t status_[8] = {};
    uint8_t gpio_out_[8] = {};
    bool gpio_out_seen_ = false;
};

}  // namespace fakecan
