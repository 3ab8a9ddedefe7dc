// The working folder a whole console runs from when the real programs are started together (the
// end-to-end tests and the key-to-lamp benchmark): deckhost's data folder is its working folder,
// laid out as bin/ holds it, and mixlogic, started by deckhost in the same folder, finds its own
// store there too.
//
// What goes in:
//   scripts/   a copy of the build's default surface scripts (a copy, so that nothing a run
//              writes there reaches the build);
//   font/, images/   links to the build's fonts and artwork (read only; images/ only when built);
//   config/host_cfg.xml   the CAN port on 127.0.0.1 and the web port of the caller's choice, PNG
//              screenshots, and the offscreen window back end unless the caller wants the real
//              window (then deckhost opens it on the display it is given);
//   config/channels.cfg   the modules' channel assignment the caller gives;
//   config/acl_cfg.xml    the engine's store naming the mixing engine at 10.99.0.2, the peer
//              address of the private network of tools/netns-run.
// deckhost itself gets this process's environment without the settings that would point it
// elsewhere (QUENDA_*, DISPLAY, XDG_DATA_HOME), and mixlogic from the same bin/; the display is
// only ever the one the caller names (a private X server of the test's own).
//
// Plain functions without test macros, so that a benchmark can use them; they report failure
// as text. The caller owns the folder (normally a scratch folder removed after the run).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace console_folder {

struct Layout {
    uint16_t can_port = 0;
    uint16_t http_port = 0;
    std::string channels;   // the text of config/channels.cfg
    bool offscreen = true;  // false: the SDL window, on the display deckhost is started with
};

// Lays dir out from the build folder bin; empty on success, else what failed.
inline std::string Lay(const std::string& dir, const std::string& bin, const Layout& layout) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::copy(bin + "/scripts", dir + "/scripts", fs::copy_options::recursive, error);
    if (error) return "cannot copy " + bin + "/scripts: " + error.message();
    fs::create_directory_symlink(bin + "/font", dir + "/font", error);
    if (error) return "cannot link " + bin + "/font: " + error.message();
    if (fs::exists(bin + "/images")) {
        fs::create_directory_symlink(bin + "/images", dir + "/images", error);
        if (error) return "cannot link " + bin + "/images: " + error.message();
    }
    fs::create_directories(dir + "/config", error);
    if (error) return "cannot make " + dir + "/config: " + error.message();
    const auto write = [](const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        return bool(out);
    };
    const std::string host_cfg =
        "<?xml version=\"1.0\"?>\n<config version=\"1\">\n"
        "\t<variable name=\"tcpcan.port\" value=\"" +
        std::to_string(layout.can_port) +
        "\" />\n"
        "\t<variable name=\"tcpcan.bindIP\" value=\"127.0.0.1\" />\n"
        "\t<variable name=\"http.port\" value=\"" +
        std::to_string(layout.http_port) + "\" />\n" +
        std::string(layout.offscreen ? "\t<variable name=\"gui.offscreen\" value=\"1\" />\n" : "") +
        "\t<variable name=\"screenshot.type\" value=\"png\" />\n"
        "</config>\n";
    // The engine's own store names the mixing engine (the address its settings page keeps).
    const std::string acl_cfg =
        "<?xml version=\"1.0\"?>\n<config version=\"2\">\n\t<general>\n"
        "\t\t<engine_addr v=\"10.99.0.2\"/>\n\t</general>\n</config>\n";
    if (!write(dir + "/config/host_cfg.xml", host_cfg) ||
        !write(dir + "/config/channels.cfg", layout.channels) ||
        !write(dir + "/config/acl_cfg.xml", acl_cfg))
        return "cannot write the settings in " + dir + "/config";
    return {};
}

// deckhost's environment, one "NAME=value" an entry: see the top of this file. A non-empty
// display (":N") is the X display its window opens on.
inline std::vector<std::string> DeckhostEnvironment(const std::string& bin,
                                                    const std::string& display = {}) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QUENDA_", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
            entry.rfind("XDG_DATA_HOME=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("QUENDA_MIXLOGIC=" + bin + "/mixlogic");
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
}

}  // namespace console_folder
