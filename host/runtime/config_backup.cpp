// The configuration backup: one XML file that holds the engine's settings file and deckhost's
// variables, and its restore, which takes such a file apart again.
//
// Both directions run the same rewriting handlers over an XML parser. The engine's nodes are
// re-emitted one per line, indented two spaces per level, keeping only their v, t and x
// attributes: a node with v is one self-closed line, any other opens a level that its end tag
// closes. In backup mode the host variables follow as a <host_cfg> section where the engine's
// root ends; in restore mode a <host_cfg> section at the top level is taken out, its variables
// applied, and everything else goes to the engine's file.
//
// Output is built in memory and written only when the whole input has parsed, so that:
// - a restore of a malformed or over-deep upload applies no variable and writes no engine file;
// - a backup whose engine file cannot be read still holds the complete host section, never a
//   half-written engine part (which would make the whole backup impossible to restore).
// Nesting is limited (kMaxDepth) because each level widens every line below it: an upload of
// nested tags would otherwise grow the output with the square of its size.
//
// Files go to <data folder>/device/tmp through a durable replace. No lock is held by this file;
// the host section is rendered under the configuration lock (Cfg_Locked), and variables are
// applied through Cfg_SetString after the parse.
#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "host/runtime/config.h"

namespace {

constexpr size_t kMaxDepth = 64;
constexpr size_t kBackupPiece = 4096;
constexpr size_t kRestorePiece = 1 << 20;

enum class Mode { kBackup, kRestore };

// What an open element of the engine part became, so its end tag knows what to do.
enum class Node : uint8_t {
    kOpen,        // written as an opening line: its end tag writes the closing line
    kSelfClosed,  // written as one self-closed line: its children have no place to go
    kSkipped,     // inside a self-closed node
    kHostRoot,    // the <host_cfg> of a restore
    kHost,        // inside it
};

const char* Attr(const XML_Char** attrs, const char* name) {
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
    }
    return nullptr;
}

void AppendHostSection(std::string& out) {
    out += "  <host_cfg description=\"GUI, phone, VMIXER settings\">\n";
    Cfg_Locked(
        [](void* context) {
            CfgSink sink;
            sink.context = context;
            sink.write = [](void* ctx, const char* text, int32_t length) {
                auto* text_out = static_cast<std::string*>(ctx);
                if (length < 0) {
                    text_out->append(text);
                } else {
                    text_out->append(text, static_cast<size_t>(length));
                }
            };
            Cfg_WriteVariables(sink);
        },
        &out);
    out += "  </host_cfg>\n";
}

class Rewriter {
public:
    Rewriter(Mode mode, std::string* out) : mode_(mode), out_(out) {}

    void Start(const XML_Char* name, const XML_Char** attrs) {
        if (closed_) return;
        if (!root_seen_) {
            if (std::strcmp(name, "config") == 0 || std::strcmp(name, "configuration") == 0)
                root_seen_ = true;
            return;
        }
        if (nodes_.size() >= kMaxDepth) {
            too_deep_ = true;
            return;
        }
        const Node parent = nodes_.empty() ? Node::kOpen : nodes_.back();
        if (parent == Node::kHostRoot || parent == Node::kHost) {
            const char* var_name = Attr(attrs, "name");
            const char* var_value = Attr(attrs, "value");
            if (std::strcmp(name, "variable") == 0 && var_name && var_value)
                variables_.emplace_back(var_name, var_value);
            nodes_.push_back(Node::kHost);
            return;
        }
        if (parent == Node::kSelfClosed || parent == Node::kSkipped) {
            nodes_.push_back(Node::kSkipped);
            return;
        }
        if (mode_ == Mode::kRestore && depth_ == 0 && std::strcmp(name, "host_cfg") == 0) {
            nodes_.push_back(Node::kHostRoot);
            return;
        }
        Indent();
        *out_ += '<';
        *out_ += name;
        if (const char* v = Attr(attrs, "v")) {
            *out_ += " v=\"";
            Cfg_AppendEscaped(*out_, v);
            *out_ += "\"/>\n";
            nodes_.push_back(Node::kSelfClosed);
            return;
        }
        if (mode_ == Mode::kBackup) {
            if (std::strcmp(name, "general") == 0) {
                *out_ += " description=\"Engine IP, NTP settings\"";
            } else if (std::strcmp(name, "shows") == 0) {
                *out_ += " description=\"Show profiles\"";
            } else if (std::strcmp(name, "sources") == 0) {
                *out_ += " description=\"Source profiles\"";
            }
        }
        if (const char* t = Attr(attrs, "t")) {
            *out_ += " t=\"";
            Cfg_AppendEscaped(*out_, t);
            *out_ += '"';
        }
        if (Attr(attrs, "x") != nullptr) *out_ += " x='1'";
        *out_ += ">\n";
        nodes_.push_back(Node::kOpen);
        ++depth_;
    }

    void End(const XML_Char* name) {
        if (closed_ || !root_seen_) return;
        if (nodes_.empty()) {
            // The end of the root (or, in a restore, of an element around it).
            if (mode_ == Mode::kBackup) {
                AppendHostSection(*out_);
                closed_ = true;
            }
            return;
        }
        const Node node = nodes_.back();
        nodes_.pop_back();
        if (node != Node::kOpen) return;
        --depth_;
        Indent();
        *out_ += "</";
        *out_ += name;
        *out_ += ">\n";
    }

    bool too_deep() const { return too_deep_; }
    bool host_written() const { return closed_; }
    std::vector<std::pair<std::string, std::string>>& variables() { return variables_; }

    static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
        auto* rewriter = static_cast<Rewriter*>(self);
        rewriter->Start(name, attrs);
        if (rewriter->too_deep_) XML_StopParser(rewriter->parser_, XML_FALSE);
    }
    static void XMLCALL OnEnd(void* self, const XML_Char* name) {
        static_cast<Rewriter*>(self)->End(name);
    }
    void Attach(XML_Parser parser) {
        parser_ = parser;
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, OnStart, OnEnd);
    }

private:
    void Indent() { out_->append(2 * depth_ + 2, ' '); }

    Mode mode_;
    std::string* out_;
    XML_Parser parser_ = nullptr;
    bool root_seen_ = false;
    bool closed_ = false;
    bool too_deep_ = false;
    size_t depth_ = 0;  // written levels open
    std::vector<Node> nodes_;
    std::vector<std::pair<std::string, std::string>> variables_;
};

struct ParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

// Why a parse failed, in the log's words; empty when it did not.
std::string ParseFailure(XML_Parser parser, const Rewriter& rewriter) {
    if (rewriter.too_deep()) {
        return "nodes nested deeper than " + std::to_string(kMaxDepth) + " levels";
    }
    char text[160];
    std::snprintf(text, sizeof text, "error at line %d: %s",
                  static_cast<int>(XML_GetCurrentLineNumber(parser)),
                  XML_ErrorString(XML_GetErrorCode(parser)));
    return text;
}

bool MakeDeviceTmp() {
    const std::string device = std::string(Sys_DataFolder()) + "/device";
    if (mkdir(device.c_str(), 0700) != 0 && errno != EEXIST) return false;
    const std::string tmp = device + "/tmp";
    return mkdir(tmp.c_str(), 0700) == 0 || errno == EEXIST;
}

// Replaces path with text; false (logged) when it cannot be written.
bool WriteWhole(const std::string& path, const std::string& text) {
    const int err = MakeDeviceTmp() ? Cfg_ReplaceFile(path, text) : errno;
    if (err != 0) {
        Log_Printf(quenda::kLogError, "cfg: unable to write %s: %s", path.c_str(),
                   std::strerror(err));
        return false;
    }
    return true;
}

// Re-emits the engine's settings file into out in backup mode; false when it could not be read
// whole (out then holds nothing of it).
bool AppendEngineSettings(const char* settings_path, std::string& out, bool* host_written) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(settings_path, "rbe"), std::fclose);
    if (!in) return false;
    Parser parser(XML_ParserCreate(nullptr));
    if (!parser) {
        Log_Printf(quenda::kLogError, "cfg: unable to create XML parser");
        return false;
    }
    std::string engine;
    Rewriter rewriter(Mode::kBackup, &engine);
    rewriter.Attach(parser.get());
    char piece[kBackupPiece];
    bool ok = true;
    for (;;) {
        const size_t got = std::fread(piece, 1, sizeof piece, in.get());
        const bool last = got < sizeof piece;
        if (last && std::ferror(in.get())) {
            Log_Printf(quenda::kLogWarning, "cfg: backup without the engine's settings: %s: %s",
                       settings_path, std::strerror(errno));
            return false;
        }
        if (XML_Parse(parser.get(), piece, static_cast<int>(got), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            ok = false;
            break;
        }
        if (last) break;
    }
    if (!ok) {
        Log_Printf(quenda::kLogWarning, "cfg: backup without the engine's settings: %s: %s",
                   settings_path, ParseFailure(parser.get(), rewriter).c_str());
        return false;
    }
    out += engine;
    *host_written = rewriter.host_written();
    return true;
}

}  // namespace

bool Cfg_WriteBackup(const char* settings_path) {
    std::string out = "<configuration version=\"2\">\n";
    bool host_written = false;
    if (settings_path != nullptr) AppendEngineSettings(settings_path, out, &host_written);
    // A settings file whose root is not config or configuration never reaches its end: the host
    // section still belongs in the backup.
    if (!host_written) AppendHostSection(out);
    out += "</configuration>\n";
    return WriteWhole(Cfg_BackupPath(), out);
}

bool Cfg_RestoreBackup(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) return false;
    Parser parser(XML_ParserCreate(nullptr));
    if (!parser) {
        Log_Printf(quenda::kLogError, "cfg: unable to create XML parser");
        return false;
    }
    std::string out = "<?xml version=\"1.0\"?>\n<config version=\"2\">\n";
    Rewriter rewriter(Mode::kRestore, &out);
    rewriter.Attach(parser.get());
    const char* text = reinterpret_cast<const char*>(bytes);
    size_t done = 0;
    do {
        const size_t piece = std::min(length - done, kRestorePiece);
        const bool last = done + piece == length;
        if (XML_Parse(parser.get(), text + done, static_cast<int>(piece),
                      last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            Log_Printf(quenda::kLogError, "cfg: restore refused, nothing applied: %s",
                       ParseFailure(parser.get(), rewriter).c_str());
            return false;
        }
        done += piece;
    } while (done < length);
    out += "</config>\n";
    if (!WriteWhole(Cfg_EngineBackupPath(), out)) return false;
    for (const auto& [name, value] : rewriter.variables())
        Cfg_SetString(name.c_str(), value.c_str());
    return true;
}
