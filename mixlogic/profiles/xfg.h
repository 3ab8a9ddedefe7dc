// Xfg: the engine's store of settings and profiles, a tree of named nodes persisted as XML.
//
// Each node has a name (1 to 15 of A-Z a-z 0-9 - . : _), an optional text, named integer or
// string values and child nodes; children and values are kept sorted by byte-wise name order.
// The root ("acl_cfg") lives in <config folder>/acl_cfg.xml. Any node may be a file node: its
// subtree lives in a file of its own, named by the node's path with "-" between the names
// (sources.xml, shows-id00000001.xml), read the first time the node is touched and written back
// and dropped from memory when nobody references it any more. Only what is referenced stays in
// memory, and only files whose content changed are rewritten, each through a durable replace
// (DurableFile), so a crash leaves every file whole, old or new.
//
// Clients never see nodes: they open a node by path and get a handle (0xBE000000 | generation <<
// 16 | slot << 1 over 1024 slots; 0 is no handle), read and write through it and close it.
// Opening with XFG_REPLACE marks what is below the node as provisional: whatever is not written
// again before the last handle on it closes is removed then. A node that never receives a value
// anywhere below it disappears at its last release.
//
// Errors are not reported beyond the results: opens give 0, getters their default, setters do
// nothing. A failed file write keeps the node in memory and dirty and is retried at the next
// release; xfg_flush retries at once and tells whether every change has reached the disk. One of
// the store's own files that fails to parse yields the part before the error and is copied to
// "<file>.bad" before anything rewrites it; a restore file (xfg_load_from) is taken whole or not
// at all.
// Texts are byte strings: every byte except NUL is kept, and bytes that XML cannot carry (control
// bytes other than tab, line feed and carriage return) are written as a blank.
//
// Locking: one mutex serialises every public call, including the file reading and writing it
// causes, so handles may be used from any thread. Several calls are not atomic together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

// Open flags.
inline constexpr uint32_t XFG_READ = 0x01;       // getters work through the handle
inline constexpr uint32_t XFG_WRITE = 0x02;      // setters work; missing nodes are created
inline constexpr uint32_t XFG_REPLACE = 0x10;    // what is not written again goes at release
inline constexpr uint32_t XFG_EXISTING = 0x20;   // create nothing; provisional nodes are missing
inline constexpr uint32_t XFG_FILE_NODE = 0x40;  // the node gets a file of its own

// Node flags (kept in the tree; exposed for the tests of the file layout).
inline constexpr uint32_t XFG_NODE_FILE = 1;
inline constexpr uint32_t XFG_NODE_LOADED = 2;
inline constexpr uint32_t XFG_NODE_DIRTY = 4;

using xfg_handle_t = uint32_t;

// Creates <data folder>/config, the root, and reads acl_cfg.xml into it; prints
// "Xfg initialized". The data folder is Sys_DataFolder(). Always true.
bool xfg_init();
// The same with an explicit data folder (the store lives in <data_folder>/config).
bool xfg_init_in(const char* data_folder);
// The same with no folder: the store's files live in memory, root_file is acl_cfg.xml's content,
// and nothing is read from or written to the disk until the next init (for the fuzz target,
// which runs the whole reader and writer per input).
bool xfg_init_memory(std::string_view root_file);
// Drops the whole tree and every handle without writing anything, as the end of the process
// would; the store may be initialised again afterwards. Everything released has been written.
void xfg_exit();

// Whether name may be a node or value name: 1 to 15 characters of A-Z a-z 0-9 - . : _.
bool xfg_is_valid_name(const char* name);

// Opens the node at path ("shows/id00000001"); 0 when the path is empty or malformed, the node
// is missing and may not be created, or no handle is free.
xfg_handle_t xfg_open(const char* path, uint32_t flags);
// Opens a node below the parent handle's node with the parent's flags. The parent handle stays
// in use until the child is closed.
xfg_handle_t xfg_open_child(xfg_handle_t parent, const char* path);
// Releases the handle, and the parent handle too when it was closed already and this was its
// last child. The last release of a changed file node writes its file.
void xfg_close(xfg_handle_t handle);

// The children's names, in list order, as a null-terminated array in one heap block that the
// deleter frees; empty when the node has no children.
struct xfg_names_free {
    void operator()(char** block) const { std::free(block); }
};
using xfg_names = std::unique_ptr<char*[], xfg_names_free>;
xfg_names xfg_child_names(xfg_handle_t handle);

// The node's text (none removes it). get copies the text, else the default, else "", at most 31
// characters and a terminator.
void xfg_set_text(xfg_handle_t handle, const char* text);
void xfg_get_text(xfg_handle_t handle, const char* def, char buf[32]);

// Values. A text in canonical decimal form ("12", "-3"; not "012" or "+3") is stored as an
// integer. The setters need XFG_WRITE, the getters XFG_READ.
void xfg_set_str(xfg_handle_t handle, const char* name, const char* text);
void xfg_set_int(xfg_handle_t handle, const char* name, int32_t value);
// Copies the value (an integer formatted "%d") into buf; when missing, the default; with no
// default buf is left as it was. Returns buf.
char* xfg_get_str(xfg_handle_t handle, const char* name, char* buf, size_t size, const char* def);
// The value as a number (a string: leading blanks, a sign, decimal digits; 0 without digits).
int32_t xfg_get_int(xfg_handle_t handle, const char* name, int32_t def);

// Writes the whole tree with file nodes inlined to file and closes it; false when a write
// failed.
bool xfg_save_to(FILE* file);
// Reads a file written by xfg_save_to into the tree, replacing the content of every node it
// names, then rewrites the root file. The file is checked whole first: when it cannot be read,
// is not well-formed XML to its end (cut short, a syntax error, a byte XML cannot carry) or has
// no config element, nothing changes and the result is false. Whether the rewritten files
// reached the disk is xfg_flush's to tell.
bool xfg_load_from(const char* path);
// The same with the restore file's content given.
bool xfg_load_text(std::string_view text);

// Writes now every change that no open handle holds (including changes whose earlier write
// failed). True when every change made so far is on disk; false when a write failed (logged;
// the change stays in memory and is tried again later) or a change is still held by an open
// handle (its file is written when that handle closes).
bool xfg_flush();
