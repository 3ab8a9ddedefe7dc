// Xfg implementation: the node tree, reference counting with lazy file nodes, the handle table,
// and the XML writer and reader. See xfg.h for the model.
//
// Ownership: a node owns its first child and its next sibling (unique_ptr chains), and its
// values likewise; lists are torn down iteratively so that long sibling lists cost no stack.
// `refs` counts holders (handles, referenced children, a file read in progress); a node whose
// count falls to 0 is either removed (still provisional), or purged and, as a file node, written
// back and unloaded. Every routine below the public calls runs under g_lock.
//
// Lists stay sorted by name, and each remembers the element last found or made in it: a lookup
// of a later name starts there. A file is written in list order, so reading it back appends
// every element right after the previous one, and a load costs one step per element, not a walk
// of the list so far. Whatever unlinks elements from a list forgets its remembered one.
#include "mixlogic/profiles/xfg.h"

#include <expat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "common/util/file.h"
#include "common/util/str.h"

namespace {

constexpr size_t kNameMax = 15;
constexpr int kHandleSlots = 1024;
constexpr int kReadDepthMax = 32;
constexpr size_t kReadBlock = 4096;
// A restore file is held in memory whole; far above any real store, far below harm.
constexpr size_t kRestoreMax = size_t(64) << 20;

struct xfg_value {
    char name[kNameMax + 1] = {};
    std::unique_ptr<xfg_value> next;
    std::optional<std::string> str;
    int32_t num = 0;
    bool stale = true;

    ~xfg_value() {
        while (next) next = std::move(next->next);
    }
};

struct xfg_node {
    char name[kNameMax + 1] = {};
    std::unique_ptr<xfg_node> next;
    xfg_node* parent = nullptr;
    std::optional<std::string> text;
    uint32_t flags = 0;
    uint32_t refs = 0;
    bool unconfirmed = true;
    std::unique_ptr<xfg_value> values;
    std::unique_ptr<xfg_node> children;
    // The value and child last found or made: where a lookup of a later name starts. Null, or an
    // element of the list.
    xfg_value* value_hint = nullptr;
    xfg_node* child_hint = nullptr;

    void drop_content() {
        value_hint = nullptr;
        child_hint = nullptr;
        values.reset();
        while (children) children = std::move(children->next);
    }
    ~xfg_node() {
        drop_content();
        while (next) next = std::move(next->next);
    }
};

struct xfg_handle {
    xfg_node* node = nullptr;
    uint8_t generation = 0;
    uint32_t flags = 0;
    uint32_t count = 0;
    int parent = -1;
};

std::mutex g_lock;
std::unique_ptr<xfg_node> g_root;
std::string g_folder;  // <data folder>/config
// Set by xfg_init_memory: the store's files by path, in place of the folder's. Nothing then
// touches the disk.
std::optional<std::map<std::string, std::string>> g_memory;
xfg_handle g_handles[kHandleSlots];
int g_cursor = 0;

int name_cmp(const char* a, const char* b) {
    return std::strcmp(a, b);  // byte-wise unsigned by definition of strcmp
}

// Where name is or belongs in a sorted list: the element when it is there, else the link that
// a new element with that name replaces. The walk starts at hint when hint sorts before name.
template <class T>
struct Place {
    T* found = nullptr;
    std::unique_ptr<T>* link = nullptr;
};
template <class T>
Place<T> seek(std::unique_ptr<T>& head, T* hint, const char* name) {
    std::unique_ptr<T>* link = &head;
    if (hint != nullptr) {
        const int c = name_cmp(hint->name, name);
        if (c == 0) return {hint, nullptr};
        if (c < 0) link = &hint->next;
    }
    int cmp = 1;
    while (*link && (cmp = name_cmp((*link)->name, name)) < 0) link = &(*link)->next;
    if (*link && cmp == 0) return {link->get(), nullptr};
    return {nullptr, link};
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kNameMax) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// ---- marks ----

void mark_dirty(xfg_node* n) {
    for (; n != nullptr; n = n->parent) {
        n->flags |= XFG_NODE_DIRTY;
        if (n->flags & XFG_NODE_FILE) break;
    }
}

void confirm_up(xfg_node* n) {
    for (; n != nullptr && n->unconfirmed; n = n->parent) n->unconfirmed = false;
}

// ---- file names ----

void append_joined_name(std::string& out, const xfg_node* n) {
    if (n->parent == nullptr) return;
    if (n->parent->parent != nullptr) {
        append_joined_name(out, n->parent);
        out += '-';
    }
    out += n->name;
}

std::string file_path(const xfg_node* n) {
    std::string path = g_folder + "/";
    if (n == nullptr || n->parent == nullptr)
        path += "acl_cfg";
    else
        append_joined_name(path, n);
    path += ".xml";
    return path;
}

// ---- references ----

void node_ref(xfg_node* n) {
    for (; n != nullptr; n = n->parent) {
        if (n->refs++ != 0) break;
    }
}

// Takes back a node_ref without processing anything: used to hold a node across work that
// releases other nodes, so that the held node and its ancestors cannot be removed under it.
void node_unpin(xfg_node* n) {
    for (; n != nullptr; n = n->parent) {
        if (n->refs == 0 || --n->refs != 0) break;
    }
}

bool write_file(xfg_node* node);
void read_file(xfg_node* node, const std::string& path, bool replace);

void delete_files(xfg_node* n) {
    if (n->flags & XFG_NODE_FILE) {
        if (g_memory)
            g_memory->erase(file_path(n));
        else
            unlink(file_path(n).c_str());
    }
    for (xfg_node* c = n->children.get(); c != nullptr; c = c->next.get()) delete_files(c);
}

// Unlinks n from its parent's list and deletes it with its subtree and the files of the file
// nodes in it.
void node_delete(xfg_node* n) {
    xfg_node* parent = n->parent;
    delete_files(n);
    parent->child_hint = nullptr;
    std::unique_ptr<xfg_node>* link = &parent->children;
    while (link->get() != n) link = &(*link)->next;
    std::unique_ptr<xfg_node> gone = std::move(*link);
    *link = std::move(gone->next);
    mark_dirty(parent);
}

void node_load(xfg_node* n) {
    if (!(n->flags & XFG_NODE_FILE) || (n->flags & XFG_NODE_LOADED)) return;
    n->flags |= XFG_NODE_LOADED;
    node_ref(n);
    read_file(n, file_path(n), false);
    node_unpin(n);
}

void purge_stale(xfg_node* n) {
    if ((n->flags & XFG_NODE_FILE) && !(n->flags & XFG_NODE_LOADED)) return;
    bool gone = false;
    for (std::unique_ptr<xfg_value>* link = &n->values; *link;) {
        if ((*link)->stale) {
            n->value_hint = nullptr;
            std::unique_ptr<xfg_value> v = std::move(*link);
            *link = std::move(v->next);
            gone = true;
        } else {
            link = &(*link)->next;
        }
    }
    for (xfg_node* c = n->children.get(); c != nullptr;) {
        xfg_node* next = c->next.get();
        if (c->unconfirmed) {
            node_delete(c);
            gone = true;
        } else {
            purge_stale(c);
        }
        c = next;
    }
    if (gone) mark_dirty(n);
}

// Writes a changed file node back and drops its content. A failed write keeps it loaded and
// dirty so that the next release tries again.
void node_unload(xfg_node* n) {
    if (!(n->flags & XFG_NODE_FILE) || !(n->flags & XFG_NODE_LOADED) || n->refs != 0) return;
    if ((n->flags & XFG_NODE_DIRTY) && !write_file(n)) return;
    n->flags &= ~XFG_NODE_LOADED;
    n->drop_content();
}

void node_release(xfg_node* n, bool keep_files) {
    bool changed = false;
    while (n != nullptr) {
        if (n->refs == 0 || --n->refs != 0) return;
        xfg_node* parent = n->parent;
        if (n->unconfirmed && parent != nullptr) {
            node_delete(n);
            changed = true;
        } else {
            purge_stale(n);
            if ((n->flags & XFG_NODE_FILE) && !keep_files) {
                node_unload(n);
                changed = false;
            } else if (n->flags & XFG_NODE_DIRTY) {
                changed = true;
            }
        }
        if (parent == nullptr) {
            if (changed) write_file(n);
            return;
        }
        n = parent;
    }
}

void mark_stale(xfg_node* n) {
    node_load(n);
    // Held while its children load: a load releases nodes, and this one is provisional now.
    node_ref(n);
    n->unconfirmed = true;
    for (xfg_value* v = n->values.get(); v != nullptr; v = v->next.get()) v->stale = true;
    for (xfg_node* c = n->children.get(); c != nullptr; c = c->next.get()) mark_stale(c);
    node_unpin(n);
}

// ---- finding ----

xfg_node* find_node(xfg_node* start, std::string_view path, bool create) {
    if (path.empty()) return nullptr;
    xfg_node* cur = start != nullptr ? start : g_root.get();
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view seg = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (seg.empty()) return nullptr;
        node_load(cur);
        // Stored names are at most 15 characters, so a longer segment can only be missing; it is
        // refused rather than cut to a name that may belong to another node.
        if (seg.size() > kNameMax) return nullptr;
        char name[kNameMax + 1] = {};
        std::memcpy(name, seg.data(), seg.size());
        const Place<xfg_node> at = seek(cur->children, cur->child_hint, name);
        if (at.found != nullptr) {
            cur->child_hint = at.found;
            cur = at.found;
            continue;
        }
        if (!create || !valid_name(seg)) return nullptr;
        auto made = std::make_unique<xfg_node>();
        std::memcpy(made->name, name, sizeof name);
        made->parent = cur;
        made->next = std::move(*at.link);
        *at.link = std::move(made);
        cur->child_hint = at.link->get();
        cur = at.link->get();
        mark_dirty(cur);
    }
    return cur;
}

xfg_value* find_value(xfg_node* n, const char* name, bool create) {
    node_load(n);
    const Place<xfg_value> at = seek(n->values, n->value_hint, name);
    if (at.found != nullptr) return n->value_hint = at.found;
    if (!create || !valid_name(name)) return nullptr;
    auto made = std::make_unique<xfg_value>();
    std::memcpy(made->name, name, std::strlen(name));
    made->next = std::move(*at.link);
    *at.link = std::move(made);
    mark_dirty(n);
    return n->value_hint = at.link->get();
}

// Leading blanks, a sign, decimal digits up to the first other character; wraps at 32 bits.
int32_t text_to_int(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    bool neg = false;
    if (*s == '-' || *s == '+') neg = *s++ == '-';
    uint32_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) v = v * 10u + uint32_t(*s - '0');
    if (neg) v = 0u - v;
    return static_cast<int32_t>(v);
}

// Whether s is an integer exactly as "%d" writes it ("12", "-3", "0"; not "012", "+3", "-0",
// "12 " or beyond 32 bits), and then its value. Decided on the digits: a load meets this for
// every value, and formatting each one back to compare cost more than the parse.
bool canonical_int(const char* s, int32_t* out) {
    const bool neg = *s == '-';
    const char* p = s + (neg ? 1 : 0);
    if (*p < '0' || *p > '9') return false;
    if (*p == '0') {
        if (neg || p[1] != 0) return false;
        *out = 0;
        return true;
    }
    int64_t v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 10) return false;
        v = v * 10 + (*p - '0');
    }
    if (*p != 0) return false;
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

void set_value(xfg_node* n, const char* name, const char* text, int32_t num) {
    if (text != nullptr && canonical_int(text, &num)) text = nullptr;
    xfg_value* val = find_value(n, name, true);
    if (val == nullptr) return;
    if (val->stale) {
        val->stale = false;
        confirm_up(n);
    }
    if (text == nullptr) {
        if (!val->str && val->num == num) return;
        val->str.reset();
        val->num = num;
    } else {
        if (val->str && *val->str == text) return;
        val->str = text;
    }
    mark_dirty(n);
}

void node_set_text(xfg_node* n, const char* text) {
    if (text == nullptr ? !n->text : (n->text && *n->text == text)) return;
    if (text == nullptr)
        n->text.reset();
    else
        n->text = text;
    mark_dirty(n->parent);
}

// ---- writing ----

class Writer {
public:
    explicit Writer(FILE* f) : f_(f) {}

    void raw(std::string_view s) { std::fwrite(s.data(), 1, s.size(), f_); }
    void tabs(int depth) {
        for (int i = 0; i < depth; ++i) std::fputc('\t', f_);
    }
    // The four markup characters as entities; bytes XML cannot carry as a blank.
    void escaped(std::string_view s) {
        size_t run = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            const char* rep = nullptr;
            switch (c) {
                case '"': rep = "&quot;"; break;
                case '&': rep = "&amp;"; break;
                case '<': rep = "&lt;"; break;
                case '>': rep = "&gt;"; break;
                default:
                    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') rep = " ";
            }
            if (rep == nullptr) continue;
            raw(s.substr(run, i - run));
            raw(rep);
            run = i + 1;
        }
        raw(s.substr(run));
    }
    bool failed() const { return std::ferror(f_) != 0; }

private:
    FILE* f_;
};

bool has_content(const xfg_node* n) {
    for (const xfg_value* v = n->values.get(); v != nullptr; v = v->next.get())
        if (!v->stale) return true;
    for (const xfg_node* c = n->children.get(); c != nullptr; c = c->next.get())
        if (!c->unconfirmed) return true;
    return false;
}

void write_values(Writer& w, const xfg_node* n, int depth) {
    for (const xfg_value* v = n->values.get(); v != nullptr; v = v->next.get()) {
        if (v->stale) continue;
        w.tabs(depth);
        w.raw("<");
        w.raw(v->name);
        w.raw(" v=\"");
        if (v->str) {
            w.escaped(*v->str);
        } else {
            char num[16];
            Str_Format(num, sizeof num, "%d", v->num);
            w.raw(num);
        }
        w.raw("\"/>\n");
    }
}

void write_nodes(Writer& w, xfg_node* parent, int depth, bool inlined) {
    for (xfg_node* n = parent->children.get(); n != nullptr; n = n->next.get()) {
        if (n->unconfirmed) continue;
        w.tabs(depth);
        w.raw("<");
        w.raw(n->name);
        if (n->text) {
            w.raw(" t=\"");
            w.escaped(*n->text);
            w.raw("\"");
        }
        const bool file = (n->flags & XFG_NODE_FILE) != 0;
        if (file && !inlined) {
            w.raw(" x='1'/>\n");
            if (n->refs == 0) node_unload(n);
            continue;
        }
        const bool was_loaded = (n->flags & XFG_NODE_LOADED) != 0;
        if (file) {
            w.raw(" x='1'");
            node_load(n);
        }
        if (!has_content(n)) {
            w.raw("/>\n");
        } else {
            w.raw(">\n");
            write_nodes(w, n, depth + 1, inlined);
            write_values(w, n, depth + 1);
            w.tabs(depth);
            w.raw("</");
            w.raw(n->name);
            w.raw(">\n");
        }
        if (inlined) {
            if (file && !was_loaded && n->refs == 0 && !(n->flags & XFG_NODE_DIRTY)) {
                n->flags &= ~XFG_NODE_LOADED;
                n->drop_content();
            }
        } else {
            n->flags &= ~XFG_NODE_DIRTY;
        }
    }
}

constexpr std::string_view kHeader = "<?xml version=\"1.0\"?>\n<config version=\"2\">\n";
constexpr std::string_view kTrailer = "</config>\n";

void write_document(Writer& w, xfg_node* node) {
    w.raw(kHeader);
    write_nodes(w, node, 1, false);
    write_values(w, node, 1);
    w.raw(kTrailer);
}

struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
};

// Writes the root (node without parent) or a file node to its file through a durable replace.
bool write_file(xfg_node* node) {
    const std::string path = file_path(node);
    if (g_memory) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        if (f == nullptr) return false;
        Writer w(f);
        write_document(w, node);
        const bool ok = !w.failed();
        std::fclose(f);
        const std::unique_ptr<char, FreeBuffer> owned(buf);
        if (!ok) return false;
        (*g_memory)[path].assign(buf, len);
        node->flags &= ~XFG_NODE_DIRTY;
        return true;
    }
    safe_file_record out;
    if (!safe_file_open(path.c_str(), &out)) {
        Log_Printf(quenda::kLogError, "xfg: can't write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    Writer w(out.file());
    write_document(w, node);
    const int err = safe_file_close(&out);
    if (err != 0) {
        // Whatever the failing step, the old content is still the file's or the new content is
        // in place but not known to be durable: either way keep the node dirty and try again.
        node->flags |= XFG_NODE_DIRTY;
        Log_Printf(quenda::kLogError, "xfg: can't write %s: %s", path.c_str(), std::strerror(err));
        return false;
    }
    node->flags &= ~XFG_NODE_DIRTY;
    return true;
}

// ---- reading ----

// Files are read as ISO-8859-1 so that every byte is one character; expat hands the text over
// as UTF-8, which this maps back to the bytes (characters above U+00FF, only possible through
// character references, keep their UTF-8 bytes). The result goes to out, whose storage a read
// reuses from element to element; runs of plain ASCII, nearly all of a store, are copied whole.
void to_bytes(const char* utf8, std::string& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p != 0) {
        const unsigned char* run = p;
        while (*p != 0 && *p < 0x80) ++p;
        out.append(reinterpret_cast<const char*>(run), size_t(p - run));
        if (*p == 0) break;
        if (p[0] >= 0xC2 && p[0] <= 0xC3 && (p[1] & 0xC0) == 0x80) {
            out += static_cast<char>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else {
            out += static_cast<char>(*p++);
        }
    }
}

struct ReadState {
    xfg_node* start = nullptr;
    xfg_node* current = nullptr;
    int skip = 0;
    int depth = 0;
    bool root_seen = false;
    bool replace = false;
    // Scratch for the element's name and text, kept across elements.
    std::string name;
    std::string text;
};

// Whether n may become a file node: its file must not be the root file or another file node's,
// and in a restore also not a file already on disk that belongs to a node not in memory.
bool file_name_free(const xfg_node* n, bool restore) {
    if (n->flags & XFG_NODE_FILE) return true;
    const std::string path = file_path(n);
    if (path == file_path(nullptr) || path.size() > 255) return false;
    bool clash = false;
    auto walk = [&](auto&& self, const xfg_node* p) -> void {
        for (const xfg_node* c = p->children.get(); c != nullptr && !clash; c = c->next.get()) {
            if (c != n && (c->flags & XFG_NODE_FILE) && file_path(c) == path) clash = true;
            self(self, c);
        }
    };
    walk(walk, g_root.get());
    if (clash || !restore) return !clash;
    if (g_memory) return g_memory->count(path) == 0;
    struct stat st;
    return stat(path.c_str(), &st) != 0;
}

void end_node(ReadState& s) {
    xfg_node* n = s.current;
    if (!s.replace) n->flags &= ~XFG_NODE_DIRTY;
    s.current = n->parent;
    s.depth -= 1;
    node_release(n, false);
}

void XMLCALL on_start(void* data, const XML_Char* tag, const XML_Char** attrs) {
    auto& s = *static_cast<ReadState*>(data);
    if (s.skip > 0) {
        ++s.skip;
        return;
    }
    if (!s.root_seen) {
        if (std::strcmp(tag, "config") == 0) s.root_seen = true;
        return;
    }
    const char* v = nullptr;
    const char* t = nullptr;
    bool x = false;
    for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
        if (std::strcmp(a[0], "v") == 0) v = a[1];
        if (std::strcmp(a[0], "t") == 0) t = a[1];
        if (std::strcmp(a[0], "x") == 0) x = true;
    }
    to_bytes(tag, s.name);
    const std::string& name = s.name;
    if (v != nullptr) {
        to_bytes(v, s.text);
        set_value(s.current, name.c_str(), s.text.c_str(), 0);
        s.skip = 1;
        return;
    }
    // Deeper content than any layout of the system uses is skipped, bounding the tree and the
    // recursion of the writer.
    if (name.find('/') != std::string::npos || s.depth >= kReadDepthMax) {
        s.skip = 1;
        return;
    }
    xfg_node* n = find_node(s.current, name, true);
    if (n == nullptr) {
        s.skip = 1;
        return;
    }
    if (x && file_name_free(n, s.replace)) n->flags |= XFG_NODE_FILE;
    if (t != nullptr) to_bytes(t, s.text);
    node_set_text(n, t != nullptr ? s.text.c_str() : nullptr);
    node_ref(n);
    s.current = n;
    s.depth += 1;
    if ((n->flags & XFG_NODE_FILE) && !s.replace) {
        if (!(n->flags & XFG_NODE_LOADED)) confirm_up(n);
    } else {
        mark_stale(n);
    }
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto& s = *static_cast<ReadState*>(data);
    if (s.skip > 0) {
        --s.skip;
        return;
    }
    if (s.current != nullptr && s.depth > 0) end_node(s);
}

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Files are read as ISO-8859-1 (see to_bytes), whatever their declaration says.
Parser make_parser() {
    return Parser(XML_ParserCreate("ISO-8859-1"));
}

void log_xml_error(const char* path, XML_Parser parser, const char* outcome) {
    Log_Printf(quenda::kLogError, "xfg: %s: %s at line %lu, %s", path,
               XML_ErrorString(XML_GetErrorCode(parser)),
               static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)), outcome);
}

void keep_bad_copy(const std::string& path, XML_Parser parser) {
    const std::string bad = path + ".bad";
    if (g_memory) {
        // Looked up again: the read in progress may have added or removed files.
        const auto it = g_memory->find(path);
        if (it != g_memory->end()) {
            std::string copy = it->second;
            (*g_memory)[bad] = std::move(copy);
        }
        log_xml_error(path.c_str(), parser, it != g_memory->end() ? "kept as .bad" : "no .bad copy");
        return;
    }
    FILE* in = std::fopen(path.c_str(), "rbe");
    const bool kept = in != nullptr && Str_CopyToFile(bad.c_str(), in);
    log_xml_error(path.c_str(), parser, kept ? "kept as .bad" : "no .bad copy");
}

// A read into node: the parser with the tree handlers on state s, node held for the read.
Parser begin_read(ReadState& s, xfg_node* node, bool replace) {
    Parser parser = make_parser();
    if (!parser) return parser;
    s.start = node;
    s.current = node;
    s.replace = replace;
    node_ref(node);
    XML_SetUserData(parser.get(), &s);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    return parser;
}

void end_read(ReadState& s) {
    // A file cut short leaves tags open; close them as their end tags would have.
    while (s.depth > 0 && s.current != nullptr) end_node(s);
    if (!s.replace) s.start->flags &= ~XFG_NODE_DIRTY;
    node_release(s.start, !s.replace);
}

// Reads one of the store's own files into node, keeping what came before an XML error: a
// damaged file at start-up still yields its intact part, and the damaged file is kept as .bad.
void read_file(xfg_node* node, const std::string& path, bool replace) {
    if (g_memory) {
        const auto it = g_memory->find(path);
        if (it == g_memory->end()) return;
        // A copy: the read may write or delete other files of the store.
        const std::string text = it->second;
        ReadState s;
        Parser parser = begin_read(s, node, replace);
        if (!parser) return;
        if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) ==
            XML_STATUS_ERROR)
            keep_bad_copy(path, parser.get());
        end_read(s);
        return;
    }
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return;
    ReadState s;
    Parser parser = begin_read(s, node, replace);
    if (!parser) return;
    char block[kReadBlock];
    bool failed = false;
    for (;;) {
        const size_t n = std::fread(block, 1, sizeof block, file.get());
        const bool final = n < sizeof block;
        if (XML_Parse(parser.get(), block, static_cast<int>(n), final) == XML_STATUS_ERROR) {
            failed = true;
            break;
        }
        if (final) break;
    }
    if (failed) keep_bad_copy(path, parser.get());
    end_read(s);
}

// The whole content of a restore file; false when it cannot be read to its end or is larger
// than a store file can sensibly be (it is held in memory while it is checked and applied).
bool read_restore_file(const char* path, std::string* out) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(path, "rbe"));
    if (!file) return false;
    char block[kReadBlock];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) {
        if (out->size() + n > kRestoreMax) {
            Log_Printf(quenda::kLogError, "xfg: %s: larger than %zu bytes, not loaded", path,
                       kRestoreMax);
            return false;
        }
        out->append(block, n);
    }
    return std::ferror(file.get()) == 0;
}

// Whether text is one complete, well-formed document with a "config" element. A restore applies
// nothing unless this holds, so a cut or damaged file can never leave the store half replaced.
bool whole_store_file(std::string_view text, const char* path) {
    Parser parser = make_parser();
    if (!parser) return false;
    bool config = false;
    XML_SetUserData(parser.get(), &config);
    XML_SetStartElementHandler(parser.get(), [](void* data, const XML_Char* tag, const XML_Char**) {
        if (std::strcmp(tag, "config") == 0) *static_cast<bool*>(data) = true;
    });
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) ==
        XML_STATUS_ERROR) {
        log_xml_error(path, parser.get(), "not loaded");
        return false;
    }
    if (!config) {
        Log_Printf(quenda::kLogError, "xfg: %s: no config element, not loaded", path);
        return false;
    }
    return true;
}

// Writes every unheld file node below n whose content is not on disk yet; false when one stays
// unwritten (its write failed, or a handle still holds it).
bool flush_file_nodes(xfg_node* n) {
    bool ok = true;
    for (xfg_node* c = n->children.get(); c != nullptr; c = c->next.get()) {
        const bool file = (c->flags & XFG_NODE_FILE) != 0;
        if (file && !(c->flags & XFG_NODE_LOADED)) continue;  // unloaded: on disk already
        if (file && c->refs == 0) {
            node_unload(c);
            if (c->flags & XFG_NODE_LOADED) ok = false;
            continue;
        }
        if (!flush_file_nodes(c)) ok = false;
        if (file && (c->flags & XFG_NODE_DIRTY)) ok = false;
    }
    return ok;
}

// ---- handles ----

xfg_handle* handle_slot(xfg_handle_t h) {
    if ((h >> 24) != 0xBE) return nullptr;
    xfg_handle* slot = &g_handles[(h >> 1) & 0x3FF];
    if (slot->generation != ((h >> 16) & 0xFF) || slot->node == nullptr) return nullptr;
    return slot;
}

int handle_alloc() {
    for (int i = 0; i < kHandleSlots; ++i) {
        const int idx = (g_cursor + i) % kHandleSlots;
        xfg_handle& slot = g_handles[idx];
        if (slot.node != nullptr) continue;
        slot.flags = 0;
        slot.count = 0;
        slot.parent = -1;
        slot.generation = static_cast<uint8_t>(slot.generation + 1);
        g_cursor = (idx + 1) % kHandleSlots;
        return idx;
    }
    return -1;
}

xfg_handle_t handle_value(int idx) {
    return 0xBE000000u | uint32_t(g_handles[idx].generation) << 16 | uint32_t(idx) << 1;
}

void handle_release(int idx) {
    while (idx >= 0) {
        xfg_handle& slot = g_handles[idx];
        if (slot.node == nullptr || slot.count == 0 || --slot.count != 0) return;
        xfg_node* n = slot.node;
        slot.node = nullptr;
        node_release(n, false);
        idx = slot.parent;
    }
}

// Undoes the creation of a node that no handle could be taken for.
void drop_unheld(xfg_node* n) {
    node_ref(n);
    node_release(n, false);
}

}  // namespace

bool xfg_is_valid_name(const char* name) {
    return name != nullptr && valid_name(name);
}

namespace {
void init_locked() {
    for (xfg_handle& h : g_handles) h.node = nullptr;
    g_cursor = 0;
    g_root = std::make_unique<xfg_node>();
    std::memcpy(g_root->name, "acl_cfg", 8);
    g_root->unconfirmed = false;
    read_file(g_root.get(), file_path(nullptr), false);
    std::printf("Xfg initialized\n");
    std::fflush(stdout);
}
}  // namespace

bool xfg_init_in(const char* data_folder) {
    std::lock_guard lock(g_lock);
    g_memory.reset();
    g_folder = std::string(data_folder) + "/config";
    mkdir(g_folder.c_str(), 0777);
    init_locked();
    return true;
}

bool xfg_init_memory(std::string_view root_file) {
    std::lock_guard lock(g_lock);
    g_folder = "config";
    g_memory.emplace();
    (*g_memory)[file_path(nullptr)] = std::string(root_file);
    init_locked();
    return true;
}

bool xfg_init() {
    return xfg_init_in(Sys_DataFolder());
}

void xfg_exit() {
    std::lock_guard lock(g_lock);
    for (xfg_handle& h : g_handles) h.node = nullptr;
    g_root.reset();
    g_memory.reset();
}

xfg_handle_t xfg_open(const char* path, uint32_t flags) {
    if (path == nullptr || *path == 0) return 0;
    std::lock_guard lock(g_lock);
    if (!g_root) return 0;
    if (!(flags & XFG_WRITE)) flags = (flags & ~0x50u) | XFG_EXISTING;
    xfg_node* n = find_node(nullptr, path, !(flags & XFG_EXISTING));
    if (n == nullptr || ((flags & XFG_EXISTING) && n->unconfirmed)) return 0;
    const int idx = handle_alloc();
    if (idx < 0) {
        drop_unheld(n);
        return 0;
    }
    xfg_handle& slot = g_handles[idx];
    node_ref(n);
    slot.node = n;
    slot.flags = flags;
    slot.count = 1;
    slot.parent = -1;
    if (flags & XFG_REPLACE) mark_stale(n);
    if ((flags & XFG_FILE_NODE) && !(n->flags & XFG_NODE_FILE)) {
        mark_dirty(n);
        n->flags |= XFG_NODE_FILE;
        if (flags & XFG_REPLACE) n->flags |= XFG_NODE_LOADED;
    }
    return handle_value(idx);
}

xfg_handle_t xfg_open_child(xfg_handle_t parent, const char* path) {
    if (path == nullptr) return 0;
    std::lock_guard lock(g_lock);
    xfg_handle* p = handle_slot(parent);
    if (p == nullptr) return 0;
    xfg_node* n = find_node(p->node, path, !(p->flags & XFG_EXISTING));
    if (n == nullptr) return 0;
    const int idx = handle_alloc();
    if (idx < 0) {
        drop_unheld(n);
        return 0;
    }
    p->count += 1;
    xfg_handle& slot = g_handles[idx];
    node_ref(n);
    slot.node = n;
    slot.flags = p->flags;
    slot.count = 1;
    slot.parent = static_cast<int>(p - g_handles);
    return handle_value(idx);
}

void xfg_close(xfg_handle_t handle) {
    std::lock_guard lock(g_lock);
    xfg_handle* h = handle_slot(handle);
    if (h == nullptr) return;
    handle_release(static_cast<int>(h - g_handles));
}

xfg_names xfg_child_names(xfg_handle_t handle) {
    std::lock_guard lock(g_lock);
    xfg_handle* h = handle_slot(handle);
    if (h == nullptr) return nullptr;
    node_load(h->node);
    size_t count = 0, chars = 0;
    for (const xfg_node* c = h->node->children.get(); c != nullptr; c = c->next.get()) {
        ++count;
        chars += std::strlen(c->name) + 1;
    }
    if (count == 0) return nullptr;
    const size_t table = (count + 1) * sizeof(char*);
    xfg_names block(static_cast<char**>(std::malloc(table + chars)));
    if (!block) return nullptr;
    char* text = reinterpret_cast<char*>(block.get()) + table;
    size_t i = 0;
    for (const xfg_node* c = h->node->children.get(); c != nullptr; c = c->next.get()) {
        const size_t len = std::strlen(c->name) + 1;
        std::memcpy(text, c->name, len);
        block[i++] = text;
        text += len;
    }
    block[i] = nullptr;
    return block;
}

void xfg_set_text(xfg_handle_t handle, const char* text) {
    std::lock_guard lock(g_lock);
    if (xfg_handle* h = handle_slot(handle)) node_set_text(h->node, text);
}

void xfg_get_text(xfg_handle_t handle, const char* def, char buf[32]) {
    std::lock_guard lock(g_lock);
    const xfg_handle* h = handle_slot(handle);
    const char* src = def != nullptr ? def : "";
    if (h != nullptr && h->node->text) src = h->node->text->c_str();
    Str_Copy(buf, 32, src);
}

void xfg_set_str(xfg_handle_t handle, const char* name, const char* text) {
    if (name == nullptr) return;
    std::lock_guard lock(g_lock);
    const xfg_handle* h = handle_slot(handle);
    if (h == nullptr || !(h->flags & XFG_WRITE)) return;
    set_value(h->node, name, text != nullptr ? text : "", 0);
}

void xfg_set_int(xfg_handle_t handle, const char* name, int32_t value) {
    if (name == nullptr) return;
    std::lock_guard lock(g_lock);
    const xfg_handle* h = handle_slot(handle);
    if (h == nullptr || !(h->flags & XFG_WRITE)) return;
    set_value(h->node, name, nullptr, value);
}

char* xfg_get_str(xfg_handle_t handle, const char* name, char* buf, size_t size, const char* def) {
    std::lock_guard lock(g_lock);
    const xfg_handle* h = handle_slot(handle);
    const xfg_value* v = nullptr;
    if (h != nullptr && (h->flags & XFG_READ) && name != nullptr)
        v = find_value(h->node, name, false);
    if (v != nullptr && !v->stale) {
        if (v->str)
            Str_Copy(buf, size, v->str->c_str());
        else
            Str_Format(buf, size, "%d", v->num);
    } else if (def != nullptr) {
        Str_Copy(buf, size, def);
    }
    return buf;
}

int32_t xfg_get_int(xfg_handle_t handle, const char* name, int32_t def) {
    std::lock_guard lock(g_lock);
    const xfg_handle* h = handle_slot(handle);
    if (h == nullptr || !(h->flags & XFG_READ) || name == nullptr) return def;
    const xfg_value* v = find_value(h->node, name, false);
    if (v == nullptr || v->stale) return def;
    return v->str ? text_to_int(v->str->c_str()) : v->num;
}

bool xfg_save_to(FILE* file) {
    if (file == nullptr) return false;
    Writer w(file);
    w.raw(kHeader);
    {
        std::lock_guard lock(g_lock);
        if (g_root) {
            write_nodes(w, g_root.get(), 1, true);
            write_values(w, g_root.get(), 1);
        }
    }
    w.raw(kTrailer);
    const bool ok = !w.failed();
    return std::fclose(file) == 0 && ok;
}

namespace {
bool load_locked(std::string_view text, const char* path) {
    if (!g_root) return false;
    // Checked whole before anything is applied; the apply pass then parses the same bytes with
    // the same parser settings, so it cannot meet an error part-way.
    if (!whole_store_file(text, path)) return false;
    ReadState s;
    Parser parser = begin_read(s, g_root.get(), true);
    if (!parser) return false;
    XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    end_read(s);
    write_file(g_root.get());
    return true;
}
}  // namespace

bool xfg_load_from(const char* path) {
    if (path == nullptr) return false;
    std::string text;
    if (!read_restore_file(path, &text)) return false;
    std::lock_guard lock(g_lock);
    return load_locked(text, path);
}

bool xfg_load_text(std::string_view text) {
    std::lock_guard lock(g_lock);
    return load_locked(text, "restore text");
}

bool xfg_flush() {
    std::lock_guard lock(g_lock);
    if (!g_root) return false;
    xfg_node* root = g_root.get();
    // A held root may be part-way through a rewrite by its holder; its file waits for the
    // release, as it always does.
    if (root->refs == 0 && (root->flags & XFG_NODE_DIRTY)) write_file(root);
    const bool files = flush_file_nodes(root);
    return files && !(root->flags & XFG_NODE_DIRTY);
}
