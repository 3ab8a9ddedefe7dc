// The setup pages: the web-password section of /setup and the form handler /setpass.
//
// /setpass answers with a redirect back to /setup whose query names the outcome (ups/upf for the
// user password, aps/apf for the admin password, and for each the refusals: too short, not
// saved; apdenied when a user login asks to change the admin password); /setup turns that into a
// notice, so that nothing is refused without the page saying what and why. The pages run on the
// server thread and need no lock of their own: the digests and the access file are guarded
// inside http_auth.
#include "host/web/setup_pages.h"

#include <cstring>

#include "host/web/http_auth.h"
#include "host/web/http_pages.h"

namespace {

// The role of the request being served. Only called for pages registered with a login, so the
// name has been checked against the access file by the dispatcher already.
HttpRole ServedRole(const HttpConn* conn) {
    return strcmp(conn->user, Http_RoleName(HttpRole::kAdmin)) == 0 ? HttpRole::kAdmin
                                                                    : HttpRole::kUser;
}

// Shorter passwords are refused: an empty one would let anyone in, a short one nearly so.
constexpr size_t kPasswordMin = 8;

// The outcomes of one change, as the keys of the redirect's query: <prefix>s (changed),
// <prefix>f (the fields differ or one is missing), <prefix>short, <prefix>save (not written).
void ChangePassword(HttpConn* conn, HttpRole role, const char* pass_field,
                    const char* confirm_field, const char* prefix) {
    const char* pass = Http_GetVar(pass_field, conn, kHttpForm);
    const char* confirm = Http_GetVar(confirm_field, conn, kHttpForm);
    const char* outcome = "s";
    if (!pass || !confirm || strcmp(pass, confirm) != 0) {
        outcome = "f";
    } else if (strlen(pass) < kPasswordMin) {
        outcome = "short";
    } else if (!Http_SetPassword(role, pass)) {
        outcome = "save";  // logged by Http_SetPassword
    }
    char location[32];
    snprintf(location, sizeof location, "/setup?%s%s", prefix, outcome);
    Http_Redirect(location, conn);
}

void PasswordNotice(HttpConn* conn) {
    static const struct {
        const char* key;
        const char* text;
    } kNotices[] = {
        {"ups", "User Password Changed Successfully!"},
        {"upf", "Passwords don't match. User Password was not Changed."},
        {"aps", "Administrator Password Changed Successfully!"},
        {"apf", "Passwords don't match. Administrator Password was not Changed."},
        {"upshort", "The new password is shorter than 8 characters. User Password was not Changed."},
        {"apshort",
         "The new password is shorter than 8 characters. Administrator Password was not Changed."},
        {"upsave",
         "The new password could not be saved (the log says why). User Password was not Changed."},
        {"apsave",
         "The new password could not be saved (the log says why). Administrator Password was not "
         "Changed."},
        {"apdenied",
         "Only the admin login may change the Administrator Password. It was not Changed."},
    };
    for (const auto& notice : kNotices) {
        if (Http_GetVar(notice.key, conn, kHttpQuery)) {
            Http_Printf(conn, "<p class='notice'>%s</p>\n", notice.text);
            return;
        }
    }
}

void PasswordRows(HttpConn* conn, const char* label, const char* pass, const char* confirm,
                  const char* submit) {
    Http_Printf(conn,
                "<tr class='lhead'><td colspan=2>%s</td></tr>\n"
                "<tr><td>New password:</td><td><input type='password' name='%s' size=20 "
                "autocomplete='new-password'></td></tr>\n"
                "<tr><td>Confirm password:</td><td><input type='password' name='%s' size=20 "
                "autocomplete='new-password'></td></tr>\n"
                "<tr><td></td><td><input type='submit' name='%s' value='Change'></td></tr>\n",
                label, pass, confirm, submit);
}

}  // namespace

void Setup_Page(void*, HttpConn* conn) {
    Http_Puts(conn, "<h2>Web access password:</h2>\n");
    PasswordNotice(conn);
    Http_Puts(conn, "<form method='post' action='/setpass'>\n<table cellpadding=3>\n");
    PasswordRows(conn, "User password", "usr_pass", "usr_pcon", "usr_pass_submit");
    if (ServedRole(conn) == HttpRole::kAdmin)
        PasswordRows(conn, "Administrator password", "adm_pass", "adm_pcon", "adm_pass_submit");
    Http_Puts(conn, "</table>\n</form>\n");
}

void Setup_SetPass(void*, HttpConn* conn) {
    if (Http_GetVar("usr_pass_submit", conn, kHttpForm)) {
        ChangePassword(conn, HttpRole::kUser, "usr_pass", "usr_pcon", "up");
        return;
    }
    if (Http_GetVar("adm_pass_submit", conn, kHttpForm)) {
        if (ServedRole(conn) == HttpRole::kAdmin) {
            ChangePassword(conn, HttpRole::kAdmin, "adm_pass", "adm_pcon", "ap");
        } else {
            Http_Redirect("/setup?apdenied", conn);
        }
        return;
    }
    Http_Redirect("/setup", conn);
}

void Setup_Init() {
    Http_Register("/setup", true, true, &Setup_Page, nullptr);
    Http_Register("/setpass", false, true, &Setup_SetPass, nullptr);
}
