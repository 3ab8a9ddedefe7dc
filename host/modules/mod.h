// The control modules as the rest of deckhost sees them: start and end of the module manager,
// the lock that guards every module and surface record, and the surface back ends through which
// the scripts (the `mod` object) and the user and accessory modules read and set the surface by
// role. Indexes are 0-based here (channel 0-63, phone unit 0-14, user and accessory module
// 0-14); the script object checks the 1-based ranges its callers use.
//
// These functions carry no manager: each reaches the one module manager the program installed
// (Mod_Install, mod_manager.h; deckhost's main makes and installs it, a test installs its own).
// Calling one with no manager installed is a program error.
//
// Threads: every back end may be called from any thread (the window thread for the scripts, the
// host threads of the user and accessory modules) and takes Mod_Lock() for its whole work. A
// change is stored in the surface records and sent at once when the module serving that role is
// Working and test mode is off; otherwise it waits in the record and is sent when the module
// signs up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Window thread (deckhost's module start hook): ModManager::Start of the installed manager:
// starts the frame layer and the thread "ModuleManager", loads the settings and the channel
// configuration, registers the reload hooks. Call after TcpCan_Init.
bool Mod_Init();
// Window thread (the end hook): stops the installed manager's threads, if one is installed;
// records stay as they are.
void Mod_Shutdown();
// Any thread: the installed manager's lock (recursive), for callers that read several records
// at once.
std::recursive_mutex& Mod_Lock();

const char* Mod_TypeName(uint32_t type);
const char* Mod_StateName(uint32_t state);

// Channels.
bool Mod_GetChnKey(uint8_t c, uint8_t key);
double Mod_GetChnFader(uint8_t c);
bool Mod_SetChnFader(uint8_t c, double level_db);
bool Mod_SetChnText(uint8_t c, const char* text, uint32_t flags);
bool Mod_SetChnKeyLed(uint8_t key, uint8_t c, uint8_t state);
bool Mod_SetChnIcon(uint8_t c, uint8_t icon, uint32_t flags);
// Character i is 1 when channel i + 1 has a first fader (all 0 in capture mode).
std::string Mod_GetChnConfig();

// Phone units.
bool Mod_GetPhoneKey(uint8_t key, uint8_t u);
bool Mod_SetPhoneIcon(uint8_t u, uint8_t line, uint8_t icon, uint32_t flags);
// false when the unit has no module (or capture mode); *out "host,user,password" or empty.
bool Mod_GetPhoneConfig(uint8_t u, std::string* out);

// Master and Combo.
bool Mod_GetMasterKey(uint32_t key);
bool Mod_SetMasterKeyLed(uint8_t state, uint8_t key);
bool Mod_ComboPresent();

// Production.
bool Mod_GetProdKey(uint32_t key);
bool Mod_SetProdText(const char* text, uint32_t flags);
bool Mod_SetProdIcon(uint8_t icon, uint32_t flags);
bool Mod_SetProdCBG(uint8_t index, uint16_t value);
bool Mod_SetProdLED(uint8_t state, uint8_t index);

// Intercom.
bool Mod_GetIcomKey(uint32_t key);
bool Mod_GetIcomBtn(uint32_t key);
int32_t Mod_GetIcomType();  // -1 without an Intercom
bool Mod_SetIcomKeyLed(uint8_t state, uint8_t key);
bool Mod_SetIcomLed(uint8_t state, uint32_t index);
bool Mod_SetIcomOled(uint32_t area, uint32_t line, const char* text);
bool Mod_SetIcomMenu(uint8_t selected, const char* const texts[4]);

// GPIO of the CAN interface.
bool Mod_GetGpioIn(uint8_t byte, uint8_t bit);
bool Mod_SetGpioOut(uint8_t byte, uint8_t bit, bool on);

// User and accessory modules.
bool Mod_UserGetKey(uint8_t m, uint8_t key);
bool Mod_UserGetMappedKey(uint8_t m, uint8_t button);
bool Mod_UserSetKeyLed(uint8_t state, uint8_t m, uint8_t key);
bool Mod_UserSetText(uint8_t m, const char* text, uint32_t flags);
bool Mod_UserSetMode(uint8_t m, uint8_t mode);
bool Mod_UserSetKeyText(uint8_t key, uint8_t m, const char* text);
bool Mod_UserSetKeyColorA(uint8_t key, uint32_t colour, uint8_t m);
bool Mod_UserSetKeyColorB(uint8_t key, uint32_t colour, uint8_t m);
bool Mod_AccSetKeyLed(uint8_t state, uint8_t m, uint8_t button);
bool Mod_AccSetText(uint8_t m, const char* text);
bool Mod_AccSetKeyText(uint8_t key, uint8_t m, const char* text);
bool Mod_AccSetKeyColorA(uint8_t m, uint32_t colour, uint8_t key);
bool Mod_AccSetKeyColorB(uint8_t m, uint32_t colour, uint8_t key);

// Capture mode, test mode. Any thread, under the module lock.
bool Mod_InCapture();
void Mod_EnterCapture();
bool Mod_TestBegin();
bool Mod_TestEnd();
bool Mod_TestSetKeyLed(uint8_t addr, uint8_t key, uint8_t state);
bool Mod_TestSetDispText(const char* text, uint8_t addr, uint8_t field);
bool Mod_TestSetIcon(uint8_t addr, uint8_t index, uint8_t value, uint32_t flags);
bool Mod_TestSetCBG(uint8_t addr, uint8_t index, uint16_t value);

// Settings. Any thread (the reload hooks run on the thread that reloaded the configuration).
bool Mod_SetFaderOffset(double db);
void Mod_OnConfigChange();
void Mod_OnPhoneCfgChange();

// The module list for host.getVerInfo: the interface line and one line per module in state
// Working, Firmware or F/W error, at most n lines.
std::vector<std::string> Mod_ListText(size_t n);
