// deckhost's settings: named text variables in one sorted list, read from
// <data folder>/config/host_cfg.xml at start and written back by the thread "Config saver"
// 250 ms after the first change of a burst.
//
// Names compare case-insensitively with digit runs by value (user#2 before user#10) and are
// significant to 31 characters. Every operation takes the configuration lock for its duration;
// none may be called while holding it except the sink inside Cfg_WriteVariables. The log locks
// may be held while the configuration lock is taken, never the reverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

bool Cfg_Init();
void Cfg_SetString(const char* name, const char* value);
void Cfg_SetInt(const char* name, int32_t value);
void Cfg_SetNumber(double number, const char* name);
char* Cfg_GetString(char* buffer, const char* def, const char* name, size_t size);
int32_t Cfg_GetInt(int32_t def, const char* name);
double Cfg_GetNumber(double def, const char* name);

// Receives text; a negative length means up to the NUL.
struct CfgSink {
    void (*write)(void* context, const char* text, int32_t length);
    void* context;
};
// Every variable line through the sink; the caller holds the lock (Cfg_Locked).
void Cfg_WriteVariables(const CfgSink& sink);
// Runs fn with the configuration lock held.
void Cfg_Locked(void (*fn)(void* context), void* context);

[[nodiscard]] bool Cfg_WriteBackup(const char* settings_path);
[[nodiscard]] bool Cfg_RestoreBackup(const uint8_t* bytes, size_t length);

// Reload hooks: a new hook goes to the head; after a restore they run newest first.
void Cfg_AddReloadHook(void (*hook)());
void Cfg_RunReloadHooks();
// Writes a pending save now (shut-down); true when nothing is left unsaved.
bool Cfg_Flush();

// Ends the settings: writes a pending save, stops "Config saver" and forgets every variable and
// hook, so that Cfg_Init can start afresh (tests). The shut-down of Host_Main uses Cfg_Flush.
void Cfg_Shutdown();
// The body of the page "/configuration.xml" (content type "text/xml"), taken under the lock.
std::string Cfg_ConfigurationXml();
// Where the backup is written for download, and where a restore puts the engine's part:
// <data folder>/device/tmp/backup-ful.xml and backup-acl.xml.
std::string Cfg_BackupPath();
std::string Cfg_EngineBackupPath();
// Replaces the file at path with text through a durable replace (common/util/file.h), as the
// settings file and the backup files are written: 0, or the errno-like code of the step that
// failed, the old file then kept. Logs nothing; the caller reports in its own words.
int Cfg_ReplaceFile(const std::string& path, const std::string& text);
// Appends text as an attribute value of the settings files: " & < > as entities, tab, line feed
// and carriage return as character references, every other byte as it is.
void Cfg_AppendEscaped(std::string& out, std::string_view text);
