// The supervisor's store seam and its in-memory store (see svsr_store.h).
#include "mixlogic/runtime/svsr_store.h"

#include "mixlogic/profiles/xfg.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Settings are kept as text under a node and a name, either in a locked map or through Xfg, and
// callers reach the installed store through one process-wide atomic pointer. The map store joins
// node and name into a single key that is also the start of its saved line, so saving writes keys
// as they are and loading cuts them out again. The Xfg store keeps no data of its own: its reads
// and writes each open a handle that a scope object closes.
constexpr const char* kMemStoreHeader = "quenda-settings 1";

// A null node or name gives the same key as an empty one.
std::string key_of(const char* node, const char* name) {
    return std::string(node ? node : "") + '\t' + (name ? name : "");
}

c_mem_cfg_store g_builtin_store;
std::atomic<c_cfg_store*> g_store{&g_builtin_store};

// Settings texts are single lines without tabs; anything else cannot be written back.
bool is_line_text(std::string_view text) {
    return text.find_first_of("\t\r\n") == std::string_view::npos;
}

}  // namespace

bool c_mem_cfg_store::get_str(const char* node, const char* name, std::string* out) {
    std::lock_guard lock(m_lock);
    auto it = m_values.find(key_of(node, name));
    if (it == m_values.end()) return false;
    if (out) *out = it->second;
    return true;
}

int32_t c_mem_cfg_store::get_int(const char* node, const char* name, int32_t def) {
    std::string text;
    // get_str takes the lock itself, and std::mutex is not recursive, so nothing may be locked
    // here. def covers only a missing value: stored "12ab" gives 12, and stored "ab" gives 0.
    if (!get_str(node, name, &text)) return def;
    return int32_t(std::strtol(text.c_str(), nullptr, 10));
}

void c_mem_cfg_store::set_str(const char* node, const char* name, const std::string& text) {
    // Refused text leaves the earlier value in place, and the caller isn't told.
    if (!is_line_text(text)) return;
    std::lock_guard lock(m_lock);
    m_values[key_of(node, name)] = text;
}

void c_mem_cfg_store::set_int(const char* node, const char* name, int32_t value) {
    set_str(node, name, std::to_string(value));
}

bool c_mem_cfg_store::save_to(FILE* file) {
    if (!file) return false;
    bool ok = std::fprintf(file, "%s\n", kMemStoreHeader) > 0;
    {
        std::lock_guard lock(m_lock);
        for (const auto& [key, text] : m_values)
            if (ok) ok = std::fprintf(file, "%s\t%s\n", key.c_str(), text.c_str()) > 0;
    }
    // Output is buffered, so a full disk may show only at the flush or the close. Both run even
    // after a failed write, because a non-null file is closed here in every case.
    if (std::fflush(file) != 0) ok = false;
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

bool c_mem_cfg_store::load_from(const char* path) {
    if (!path) return false;
    FILE* file = std::fopen(path, "rbe");
    if (!file) return false;
    // Lines collect here first, so a failure at any point leaves m_values untouched.
    std::map<std::string, std::string> fresh;
    bool ok = true;
    bool first = true;
    char line[1024];
    while (ok && std::fgets(line, sizeof line, file)) {
        const size_t len = std::strlen(line);
        // With the newline and the terminator in the buffer, a line holds at most 1022 characters;
        // the last one needs its newline too.
        if (len == 0 || line[len - 1] != '\n') {
            ok = false;  // over-long or cut line
            break;
        }
        line[len - 1] = 0;
        if (first) {
            ok = std::strcmp(line, kMemStoreHeader) == 0;
            first = false;
            continue;
        }
        char* tab1 = std::strchr(line, '\t');
        char* tab2 = tab1 ? std::strchr(tab1 + 1, '\t') : nullptr;
        if (!tab1 || !tab2 || std::strchr(tab2 + 1, '\t')) {
            ok = false;
            break;
        }
        // For "general/NTP<TAB>server<TAB>5" the second tab is at offset 18, so the first 18
        // characters are the key and "5" the value. A repeated key keeps its last value.
        fresh[std::string(line, size_t(tab2 - line))] = tab2 + 1;
    }
    // If first is still set, no line was read, so an empty file fails.
    if (std::ferror(file) || first) ok = false;
    std::fclose(file);
    if (!ok) return false;
    std::lock_guard lock(m_lock);
    // The lock covers just the swap, so readers see the old content or the new, never a mix.
    m_values.swap(fresh);
    return true;
}

namespace {

// One open handle, closed when the scope ends (the close is what writes a change back).
class xfg_scoped {
public:
    xfg_scoped(const char* path, uint32_t flags) : m_handle(xfg_open(path, flags)) {}
    ~xfg_scoped() {
        if (m_handle) xfg_close(m_handle);
    }
    // A copy would close the same handle twice.
    xfg_scoped(const xfg_scoped&) = delete;
    xfg_scoped& operator=(const xfg_scoped&) = delete;
    xfg_handle_t get() const { return m_handle; }

private:
    xfg_handle_t m_handle;
};

}  // namespace

bool c_xfg_cfg_store::get_str(const char* node, const char* name, std::string* out) {
    xfg_scoped h(node, XFG_READ | XFG_EXISTING);
    // A node that can't be opened counts as a missing value.
    if (!h.get()) return false;
    // Values never hold a NUL, so a buffer starting with one tells a missing value apart.
    char buf[256];
    buf[0] = 0;
    buf[1] = 1;
    xfg_get_str(h.get(), name, buf, sizeof buf, nullptr);
    if (buf[0] == 0 && buf[1] == 1) return false;
    if (out) *out = buf;
    return true;
}

int32_t c_xfg_cfg_store::get_int(const char* node, const char* name, int32_t def) {
    xfg_scoped h(node, XFG_READ | XFG_EXISTING);
    return h.get() ? xfg_get_int(h.get(), name, def) : def;
}

void c_xfg_cfg_store::set_str(const char* node, const char* name, const std::string& text) {
    xfg_scoped h(node, XFG_READ | XFG_WRITE);
    if (h.get()) xfg_set_str(h.get(), name, text.c_str());
}

void c_xfg_cfg_store::set_int(const char* node, const char* name, int32_t value) {
    xfg_scoped h(node, XFG_READ | XFG_WRITE);
    if (h.get()) xfg_set_int(h.get(), name, value);
}

bool c_xfg_cfg_store::save_to(FILE* file) {
    return file && xfg_save_to(file);
}

bool c_xfg_cfg_store::load_from(const char* path) {
    return xfg_load_from(path);
}

bool c_xfg_cfg_store::commit() {
    return xfg_flush();
}

c_cfg_store& svsr_store() {
    // A reference obtained earlier still points to the previous store after svsr_set_store.
    return *g_store.load();
}

void svsr_set_store(c_cfg_store* store) {
    g_store = store ? store : &g_builtin_store;
}
