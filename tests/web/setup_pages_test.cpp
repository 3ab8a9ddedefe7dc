// The password pages over loopback: who may change which password, what the form needs, and
// what the access file holds afterwards. Each case starts with user password "u-pass" and admin
// password "a-pass"; whether a change took effect is judged by logging in, not by looking inside
// the access module.
#include "host/web/setup_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "host/web/http_auth.h"
#include "host/web/http_pages.h"
#include "tests/support/write_refusal.h"
#include "tests/web/http_client.h"

namespace {

using http_test::AuthLine;
using http_test::Basic;
using http_test::Body;

// Each test posts forms or fetches the page under one of the two logins and then asks the access
// module which passwords work.
class SetupPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Http_LoadHtaccess());
        // Both passwords are set after the load, so each test starts from the same pair whatever
        // the load brought.
        ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "u-pass"));
        ASSERT_TRUE(Http_SetPassword(HttpRole::kAdmin, "a-pass"));
        Setup_Init();
        port_ = http_test::StartServer(2000);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override { http_test::StopServer(); }

    std::string Get(const std::string& path, const std::string& auth) const {
        return http_test::Request(port_, "GET " + path + " HTTP/1.0\r\n" + auth + "\r\n");
    }
    // Posts to /setpass for both kinds of change; the field names in the form decide whose
    // password is meant.
    std::string Post(const std::string& auth, const std::string& form) const {
        return http_test::Request(port_, "POST /setpass HTTP/1.0\r\n" + auth +
                                             "Content-Type: application/x-www-form-urlencoded\r\n"
                                             "Content-Length: " +
                                             std::to_string(form.size()) + "\r\n\r\n" + form);
    }
    // Returns the text between the header's name and the end of its line, or an empty string if
    // there is no such header, so that a comparison fails instead of throwing.
    static std::string Location(const std::string& answer) {
        const std::string key = "\r\nLocation: ";
        const size_t at = answer.find(key);
        if (at == std::string::npos) return "";
        const size_t start = at + key.size();
        return answer.substr(start, answer.find("\r\n", start) - start);
    }
    // Asks the access module directly instead of sending a request, so it sees the passwords in
    // force at that moment. kNone means the login was refused.
    static HttpRole LoginAs(const char* name, const char* password) {
        return Http_CheckCredentials(Basic(name, password).c_str(), nullptr);
    }

    // These hold the starting passwords. Once a test has changed one, it has to build a new line
    // with AuthLine.
    const std::string user_ = AuthLine("user", "u-pass");
    const std::string admin_ = AuthLine("admin", "a-pass");
    // Constructed before SetUp, so the access file is loaded from and written to the scratch
    // folder.
    http_test::DataFolder dir_{"setup_pages"};
    uint16_t port_ = 0;
};

TEST_F(SetupPages, BothPagesNeedALogin) {
    EXPECT_EQ(Get("/setup", "").rfind("HTTP/1.0 401 ", 0), 0u);
    EXPECT_EQ(Post(AuthLine("guest", "x"), "usr_pass=a&usr_pcon=a&usr_pass_submit=Change")
                  .rfind("HTTP/1.0 401 ", 0),
              0u);
    // The form above came with an unknown login, so the user's password must still be the old one.
    EXPECT_EQ(LoginAs("user", "u-pass"), HttpRole::kUser);
}

TEST_F(SetupPages, UserLoginCannotChangeTheAdminPassword) {
    const std::string answer =
        Post(user_, "adm_pass=mine-mine&adm_pcon=mine-mine&adm_pass_submit=Change");
    EXPECT_EQ(answer.rfind("HTTP/1.0 302 ", 0), 0u) << answer;
    // Refused, and the page says so.
    EXPECT_EQ(Location(answer), "/setup?apdenied");
    EXPECT_NE(Body(Get("/setup?apdenied", user_))
                  .find("Only the admin login may change the Administrator Password. It was not "
                        "Changed."),
              std::string::npos);
    // Checked from both sides: the old password still works and the one asked for does not.
    EXPECT_EQ(LoginAs("admin", "a-pass"), HttpRole::kAdmin);
    EXPECT_EQ(LoginAs("admin", "mine-mine"), HttpRole::kNone);
    // Nor does the user page offer the admin fields.
    const std::string page = Body(Get("/setup", user_));
    EXPECT_NE(page.find("name='usr_pass'"), std::string::npos) << page;
    EXPECT_EQ(page.find("adm_pass"), std::string::npos) << page;
}

TEST_F(SetupPages, AdminChangesBothPasswords) {
    EXPECT_NE(Body(Get("/setup", admin_)).find("name='adm_pass_submit'"), std::string::npos);
    EXPECT_EQ(Location(Post(admin_,
                            "adm_pass=new-admin&adm_pcon=new-admin&adm_pass_submit=Change")),
              "/setup?aps");
    EXPECT_EQ(LoginAs("admin", "new-admin"), HttpRole::kAdmin);
    EXPECT_EQ(LoginAs("admin", "a-pass"), HttpRole::kNone);
    // The header in admin_ stopped being valid with the change above, so the next request needs
    // the new password.
    const std::string admin = AuthLine("admin", "new-admin");
    EXPECT_EQ(Location(Post(admin, "usr_pass=new-user&usr_pcon=new-user&usr_pass_submit=Change")),
              "/setup?ups");
    EXPECT_EQ(LoginAs("user", "new-user"), HttpRole::kUser);

    // The file holds salted digests only, readable by the owner alone.
    const std::string file = http_test::ReadAll("config/htaccess.cfg");
    // $y$ is the prefix of a yescrypt hash in crypt format. The search for the plain password
    // below must find nothing.
    EXPECT_NE(file.find("htUserPass='$y$"), std::string::npos) << file;
    EXPECT_EQ(file.find("new-user"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat("config/htaccess.cfg", &st), 0);
    // The mask drops the file type bits from the mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupPages, AChangeNeedsTwoEqualFieldsOfAtLeast8CharactersInTheBody) {
    // A form and the redirect it must lead to. "one-long" has exactly 8 characters, so in the
    // first case the mismatch is the sole reason to refuse, while "seven77" has 7 and fails on
    // length alone. Two empty fields are equal and so count as too short. Without the button's
    // field the answer is a plain /setup with no outcome.
    struct Case {
        const char* form;
        const char* location;
    } cases[] = {
        {"usr_pass=one-long&usr_pcon=two-long&usr_pass_submit=Change", "/setup?upf"},
        {"usr_pass=one-long&usr_pass_submit=Change", "/setup?upf"},
        {"usr_pass=&usr_pcon=&usr_pass_submit=Change", "/setup?upshort"},
        {"usr_pass=seven77&usr_pcon=seven77&usr_pass_submit=Change", "/setup?upshort"},
        {"usr_pass=one-long&usr_pcon=one-long", "/setup"},
        {"", "/setup"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Location(Post(user_, c.form)), c.location) << c.form;
        EXPECT_EQ(LoginAs("user", "u-pass"), HttpRole::kUser) << c.form;
    }
    // Both values are also too short, yet the mismatch is what is reported: equality is judged
    // before length.
    EXPECT_EQ(Location(Post(admin_, "adm_pass=x&adm_pcon=y&adm_pass_submit=Change")), "/setup?apf");
    EXPECT_EQ(Location(Post(admin_, "adm_pass=short&adm_pcon=short&adm_pass_submit=Change")),
              "/setup?apshort");
    EXPECT_EQ(LoginAs("admin", "a-pass"), HttpRole::kAdmin);
    // Exactly 8 is enough.
    EXPECT_EQ(Location(Post(user_, "usr_pass=eight888&usr_pcon=eight888&usr_pass_submit=Change")),
              "/setup?ups");
    EXPECT_EQ(LoginAs("user", "eight888"), HttpRole::kUser);

    // Fields in the query of a link do not count.
    const std::string answer =
        Get("/setpass?usr_pass=one-long&usr_pcon=one-long&usr_pass_submit=Change",
            AuthLine("user", "eight888"));
    // No outcome is added to the address, the same answer as for a form without the button's
    // field.
    EXPECT_EQ(Location(answer), "/setup");
    EXPECT_EQ(LoginAs("user", "eight888"), HttpRole::kUser);
}

TEST_F(SetupPages, SetupShowsTheOutcomeOfTheLastChange) {
    // The outcome comes from the query alone, so each notice can be fetched without making a
    // change first. In the codes "up" goes with the user's password and "ap" with the
    // administrator's.
    const struct {
        const char* query;
        const char* notice;
    } cases[] = {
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
    };
    for (const auto& c : cases) {
        const std::string page = Body(Get(std::string("/setup?") + c.query, admin_));
        EXPECT_NE(page.find(c.notice), std::string::npos) << c.query;
        EXPECT_NE(page.find("<!-- user part -->"), std::string::npos) << "framed";
    }
    // With no query there must be no notice; this relies on "Changed" appearing nowhere else on
    // the page.
    EXPECT_EQ(Body(Get("/setup", user_)).find("Changed"), std::string::npos);
}

TEST_F(SetupPages, APasswordThatCannotBeSavedIsReportedAndTheOldOneStays) {
    std::string answer;
    {
        // The refusal lasts for this inner block, so it covers the POST, and the checks after it
        // run with writing possible again.
        const WriteRefusal full_disk;
        answer = Post(admin_, "adm_pass=new-admin&adm_pcon=new-admin&adm_pass_submit=Change");
    }
    EXPECT_EQ(Location(answer), "/setup?apsave");
    // LoginAs asks the running access module, so a password that had been changed in memory but
    // not saved would be caught here.
    EXPECT_EQ(LoginAs("admin", "a-pass"), HttpRole::kAdmin);
    EXPECT_EQ(LoginAs("admin", "new-admin"), HttpRole::kNone);
}

}  // namespace
