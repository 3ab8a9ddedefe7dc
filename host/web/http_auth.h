// Web logins: the access file <data folder>/config/htaccess.cfg and the check of Basic
// credentials against it.
//
// There are exactly two login names, user and admin, each with one stored password digest; an
// admin login can do everything a user login can, never the reverse. A role whose digest is empty
// accepts no login at all: the system has no built-in password, the installation sets the first
// one (deckhost --set-password) and logged-in users change them through the password page.
//
// A digest is either a salted yescrypt string from crypt_r ("$y$..."), which is what every
// password change writes, or the 32 hexadecimal digits of an unsalted MD5 digest left by older
// installations. Both verify; an MD5 digest stays until that role's password is next changed.
// Comparisons take the same time whatever the position of the first differing byte.
//
// The access file holds both lines always (loading writes it back) and is replaced durably with
// mode 0600, since anyone who can read a digest can try passwords against it offline.
//
// The two digests live in this module behind one short lock. Hashing (deliberately slow) is done
// outside it, so a login never waits for another login's hash; the file is written under it, so
// two password changes cannot interleave their writes. Every call may come from any thread.
#pragma once

#include <cstdint>

enum class HttpRole : uint8_t { kNone, kUser, kAdmin };

// "user", "admin", or "" for kNone: the login name of a role.
const char* Http_RoleName(HttpRole role);

// Reads the access file (both digests start empty; a missing file leaves them so) and writes it
// back in full. A file that exists but cannot be read is logged and left alone (false; no login
// works and no password change is written until a later load succeeds), so a passing fault
// cannot wipe the stored passwords. A failure to write it back is logged and not returned: the
// digests read are in force either way.
bool Http_LoadHtaccess();

// Writes the access file with the current digests; false (and logged) when it cannot be written,
// the old file then being kept.
bool Http_SaveHtaccess();

// The role that the value of an Authorization header logs in as, or kNone: no Basic credentials,
// another login name, a wrong password, or a role without a password. peer (the client's
// address, for the log) may be null. A failed login is logged at level 4 with the login name and
// the peer, never the password.
HttpRole Http_CheckCredentials(const char* authorization, const char* peer);

// Sets role's password (as a new salted digest) and writes the access file. False when role is
// kNone, the digest cannot be made, or the file cannot be written; in that case the old password
// stays in force, in memory as on disk, and the failure is logged at level 3.
[[nodiscard]] bool Http_SetPassword(HttpRole role, const char* password);
