// The supervisor's view of the configuration store: the few reads and writes of settings that
// the supervisor, its tasks and the start-up make, and the whole-store save and load of the
// save-and-load service.
//
// Settings are addressed by a node path ("general", "general/NTP") and a value name. Every
// call is complete in itself (open, read or write, close), so callers hold nothing between
// calls. The store behind this interface does its own locking; any thread may call it.
//
// `load_from` is all-or-nothing: a file that cannot be read or parsed leaves the store exactly
// as it was and returns false, so the caller can report failure truthfully.
//
// `svsr_store()` is a small in-memory store (`c_mem_cfg_store`) until another is installed with
// `svsr_set_store`: the engine's entry installs the Xfg store (`c_xfg_cfg_store`), tests their
// own. The installed store is not owned here and must outlive its use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

class c_cfg_store {
public:
    virtual ~c_cfg_store() = default;
    // The value as text; false (out untouched) when missing.
    virtual bool get_str(const char* node, const char* name, std::string* out) = 0;
    // The value as a signed 32-bit number (text read as a decimal number); def when missing.
    virtual int32_t get_int(const char* node, const char* name, int32_t def) = 0;
    virtual void set_str(const char* node, const char* name, const std::string& text) = 0;
    virtual void set_int(const char* node, const char* name, int32_t value) = 0;
    // Writes the whole store to file and closes it; false when anything failed.
    virtual bool save_to(FILE* file) = 0;
    // Replaces the store's content by the file's, only when the whole file was read.
    virtual bool load_from(const char* path) = 0;
    // Makes every value set so far durable; false when that failed (the values may be lost at
    // the next start). The legacy import deletes its file only after this succeeded.
    virtual bool commit() { return true; }
};

// An in-memory store: one ordered map of "node/name" to text. Its file form is one line per
// value, "node<TAB>name<TAB>text", behind a first line naming the form.
class c_mem_cfg_store final : public c_cfg_store {
public:
    bool get_str(const char* node, const char* name, std::string* out) override;
    int32_t get_int(const char* node, const char* name, int32_t def) override;
    void set_str(const char* node, const char* name, const std::string& text) override;
    void set_int(const char* node, const char* name, int32_t value) override;
    bool save_to(FILE* file) override;
    bool load_from(const char* path) override;

private:
    std::mutex m_lock;  // guards m_values
    std::map<std::string, std::string> m_values;
};

// The engine's configuration store (Xfg) behind the same interface; xfg_init must have run.
// Xfg writes a changed node's file when its last handle closes, which every call here does; a
// write that failed stays pending, and commit() retries it and reports the outcome (xfg_flush).
class c_xfg_cfg_store final : public c_cfg_store {
public:
    bool get_str(const char* node, const char* name, std::string* out) override;
    int32_t get_int(const char* node, const char* name, int32_t def) override;
    void set_str(const char* node, const char* name, const std::string& text) override;
    void set_int(const char* node, const char* name, int32_t value) override;
    bool save_to(FILE* file) override;
    bool load_from(const char* path) override;
    bool commit() override;
};

// The store the supervisor uses.
c_cfg_store& svsr_store();
// Installs store (null restores the built-in one); returns nothing. Only while no transaction
// uses the store (start-up, tests).
void svsr_set_store(c_cfg_store* store);
