// Web logins: which Authorization values log in as which role, the access file as it is read and
// rewritten (old MD5 digests, missing keys, a last line without a line feed, a file that cannot
// be written), and `deckhost --set-password` run as a program.
//
// The access file lives under the data folder, which is the working folder in tests; each test
// works in a scratch folder of its own and returns to the old working folder afterwards. Log lines
// are captured through the log sink.
#include "host/web/http_auth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/log.h"
#include "tests/support/child_process.h"
#include "tests/support/write_refusal.h"
#include "tests/web/http_client.h"

namespace {

// md5("password"), as an older installation stored it.
constexpr const char* kMd5OfPassword = "5f4dcc3b5aa765d61d8327deb882cf99";

using http_test::Base64;
using http_test::Basic;
using http_test::LogCapture;
using http_test::ReadAll;

void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class HttpAuth : public ::testing::Test {
protected:
    std::filesystem::path File() const { return dir_.path() / "config" / "htaccess.cfg"; }

    // Loads an access file of the given content.
    void Load(const std::string& content) {
        WriteText(File(), content);
        ASSERT_TRUE(Http_LoadHtaccess());
    }

    static HttpRole Login(const std::string& name, const std::string& password) {
        return Http_CheckCredentials(Basic(name, password).c_str(), "127.0.0.1:5000");
    }

    static LogCapture::Lines Log() { return LogCapture::All(); }
    static bool Logged(int level, const std::string& part) {
        return LogCapture::LoggedPart(level, part);
    }

    http_test::DataFolder dir_{"http_auth"};
    LogCapture log_;
};

TEST_F(HttpAuth, OnlyTheRightNameAndPasswordGiveARole) {
    Load("");
    ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "u-pass"));
    ASSERT_TRUE(Http_SetPassword(HttpRole::kAdmin, "a-pass"));
    struct Case {
        std::string authorization;
        HttpRole role;
    };
    const Case cases[] = {
        {Basic("user", "u-pass"), HttpRole::kUser},
        {Basic("admin", "a-pass"), HttpRole::kAdmin},
        {"basic\t" + Base64("admin:a-pass"), HttpRole::kAdmin},  // scheme is case-insensitive
        {Basic("guest", "u-pass"), HttpRole::kNone},
        {Basic("guest", "a-pass"), HttpRole::kNone},
        {Basic("Admin", "a-pass"), HttpRole::kNone},  // names match exactly
        {Basic("admin", "wrong"), HttpRole::kNone},
        {Basic("admin", ""), HttpRole::kNone},
        {Basic("admin", "u-pass"), HttpRole::kNone},  // the user's password is not the admin's
        {Basic("user", "a-pass"), HttpRole::kNone},
        {Basic("user", std::string("u-pass\0x", 8)), HttpRole::kNone},
        {"Basic " + Base64("admina-pass"), HttpRole::kNone},   // no colon
        {"Basic " + std::string(2000, 'A'), HttpRole::kNone},  // decodes past any bound
        {"Bearer " + Base64("admin:a-pass"), HttpRole::kNone},
        {"Basic", HttpRole::kNone},
        {"", HttpRole::kNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Http_CheckCredentials(c.authorization.c_str(), "10.0.0.9"), c.role)
            << c.authorization;
    EXPECT_EQ(Http_CheckCredentials(nullptr, nullptr), HttpRole::kNone);
}

TEST_F(HttpAuth, AUserLoginNeverGivesTheAdminRoleEvenWithTheSamePassword) {
    Load("");
    ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "same"));
    ASSERT_TRUE(Http_SetPassword(HttpRole::kAdmin, "same"));
    EXPECT_EQ(Login("user", "same"), HttpRole::kUser);
    EXPECT_EQ(Login("admin", "same"), HttpRole::kAdmin);
    // Salted: the same password gives two different digests.
    const std::string text = ReadAll(File());
    const auto user = text.find("htUserPass='$y$");
    const auto admin = text.find("htAdminPass='$y$");
    ASSERT_NE(user, std::string::npos) << text;
    ASSERT_NE(admin, std::string::npos) << text;
    EXPECT_NE(text.substr(user + 12, 40), text.substr(admin + 13, 40));
}

TEST_F(HttpAuth, FailedLoginsAreLoggedWithNameAndPeerButNeverThePassword) {
    Load("htAdminPass='" + std::string(kMd5OfPassword) + "'\n");
    EXPECT_EQ(Login("admin", "secret-guess"), HttpRole::kNone);
    EXPECT_EQ(Http_CheckCredentials(Basic("guest\nforged line", "p4ss").c_str(), "10.1.2.3:77"),
              HttpRole::kNone);
    EXPECT_EQ(Login("admin", "password"), HttpRole::kAdmin);
    EXPECT_TRUE(Logged(4, "admin")) << "no level-4 line naming admin";
    EXPECT_TRUE(Logged(4, "127.0.0.1:5000"));
    EXPECT_TRUE(Logged(4, "10.1.2.3:77"));
    int failures = 0;
    for (const auto& [level, text] : Log()) {
        EXPECT_EQ(text.find("secret-guess"), std::string::npos) << text;
        EXPECT_EQ(text.find("p4ss"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        failures += level == 4;
    }
    EXPECT_EQ(failures, 2);  // a success is not logged as a failure
}

TEST_F(HttpAuth, AnOldMd5FileLogsInAndAChangeRewritesItAsYescryptWithMode0600) {
    chmod(File().parent_path().c_str(), 0755);
    WriteText(File(), "# HTTP access configuration file\n\nhtUserPass='" +
                          std::string(kMd5OfPassword) + "'\nhtAdminPass='" +
                          std::string("5F4DCC3B5AA765D61D8327DEB882CF99") + "'\n");
    chmod(File().c_str(), 0644);
    ASSERT_TRUE(Http_LoadHtaccess());
    EXPECT_EQ(Login("user", "password"), HttpRole::kUser);
    EXPECT_EQ(Login("admin", "password"), HttpRole::kAdmin);
    EXPECT_EQ(Login("user", "Password"), HttpRole::kNone);

    ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "fresh one"));
    ASSERT_TRUE(Http_SetPassword(HttpRole::kAdmin, "fresh two"));
    const std::string text = ReadAll(File());
    EXPECT_EQ(text.rfind("# HTTP access configuration file\n\nhtUserPass='$y$", 0), 0u) << text;
    EXPECT_NE(text.find("\nhtAdminPass='$y$"), std::string::npos) << text;
    EXPECT_EQ(text.find(kMd5OfPassword), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& e : std::filesystem::directory_iterator(File().parent_path()))
        EXPECT_EQ(e.path().filename(), File().filename()) << "a temporary is left";

    // What was written is what a restart reads.
    ASSERT_TRUE(Http_LoadHtaccess());
    EXPECT_EQ(Login("user", "password"), HttpRole::kNone);
    EXPECT_EQ(Login("user", "fresh one"), HttpRole::kUser);
    EXPECT_EQ(Login("admin", "fresh two"), HttpRole::kAdmin);
}

TEST_F(HttpAuth, AMissingOrEmptyDigestAcceptsNoLoginAndTheFileGetsBothLines) {
    Load("# only the admin\nhtAdminPass='" + std::string(kMd5OfPassword) + "'\n");
    for (const char* password : {"", "password", "anything"})
        EXPECT_EQ(Login("user", password), HttpRole::kNone) << password;
    EXPECT_EQ(Login("admin", "password"), HttpRole::kAdmin);
    EXPECT_EQ(ReadAll(File()), "# HTTP access configuration file\n\nhtUserPass=''\nhtAdminPass='" +
                                   std::string(kMd5OfPassword) + "'\n");

    // Garbage that is neither MD5 hex nor a crypt string never matches either.
    Load("htUserPass=''\nhtAdminPass='not-a-digest'\n");
    EXPECT_EQ(Login("user", ""), HttpRole::kNone);
    EXPECT_EQ(Login("admin", "not-a-digest"), HttpRole::kNone);
}

TEST_F(HttpAuth, ALastLineWithoutLineFeedIsRead) {
    Load("htUserPass=''\r\nhtAdminPass='" + std::string(kMd5OfPassword) + "'");
    EXPECT_EQ(Login("admin", "password"), HttpRole::kAdmin);
}

TEST_F(HttpAuth, NoFileMeansNoLoginAndGetsWritten) {
    ASSERT_TRUE(Http_LoadHtaccess());
    EXPECT_EQ(Login("admin", ""), HttpRole::kNone);
    EXPECT_EQ(ReadAll(File()),
              "# HTTP access configuration file\n\nhtUserPass=''\nhtAdminPass=''\n");
}

TEST_F(HttpAuth, AChangeThatCannotBeWrittenFailsAndKeepsTheOldPassword) {
    Load("htAdminPass='" + std::string(kMd5OfPassword) + "'\n");
    const std::string before = ReadAll(File());
    {
        const WriteRefusal full_disk;
        EXPECT_FALSE(Http_SetPassword(HttpRole::kAdmin, "new password"));
    }
    EXPECT_TRUE(Logged(3, "htaccess.cfg"));
    EXPECT_EQ(ReadAll(File()), before);
    EXPECT_EQ(Login("admin", "password"), HttpRole::kAdmin);
    EXPECT_EQ(Login("admin", "new password"), HttpRole::kNone);
    EXPECT_FALSE(Http_SetPassword(HttpRole::kNone, "x"));
}

TEST_F(HttpAuth, LoginsOnSeveralThreadsWhileThePasswordChanges) {
    Load("");
    ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "one"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                const HttpRole a = Login("user", "one");
                const HttpRole b = Login("user", "two");
                // Exactly one of the two passwords is in force at any moment (or the change
                // happened between the two checks).
                if (a == HttpRole::kAdmin || b == HttpRole::kAdmin) ++wrong;
            }
        });
    ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "two"));
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Login("user", "two"), HttpRole::kUser);
    EXPECT_EQ(Login("user", "one"), HttpRole::kNone);
}

// ---- deckhost --set-password, run as a program ----

struct RunResult {
    int status = -1;
    std::string output;
};

// Runs deckhost with args in dir, standard input from the text given, and waits (bounded).
RunResult RunDeckhost(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const std::string& input) {
    const std::filesystem::path in = dir / "stdin.txt";
    const std::filesystem::path out = dir / "deckhost.out";
    WriteText(in, input);
    quenda_test::ChildSpec spec;
    spec.argv = {std::string(QUENDA_TEST_BIN_DIR) + "/deckhost"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir.string();
    spec.stdin_path = in.string();
    spec.output_path = out.string();
    RunResult result;
    quenda_test::ChildProcess child;
    if (!child.Start(spec)) return result;
    result.status = child.WaitStatus(std::chrono::seconds(20));
    result.output = ReadAll(out);
    return result;
}

int ExitCode(const RunResult& r) {
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

TEST_F(HttpAuth, SetPasswordOptionWritesTheFileAndExitsWithoutStartingTheHost) {
    // An existing user digest survives setting the admin password.
    WriteText(File(), "htUserPass='" + std::string(kMd5OfPassword) + "'\n");
    const RunResult r = RunDeckhost(dir_.path(), {"--set-password", "admin"}, "Xy_9-secret\n");
    ASSERT_NE(r.status, -1) << "deckhost did not exit";
    EXPECT_EQ(ExitCode(r), 0) << r.output;
    EXPECT_EQ(r.output, "");  // nothing of the host's start-up ran
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log"));

    const std::string text = ReadAll(File());
    EXPECT_NE(text.find("htAdminPass='$y$"), std::string::npos) << text;
    EXPECT_EQ(text.find("Xy_9-secret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(Http_LoadHtaccess());
    EXPECT_EQ(Login("admin", "Xy_9-secret"), HttpRole::kAdmin);
    EXPECT_EQ(Login("user", "password"), HttpRole::kUser);
}

TEST_F(HttpAuth, SetPasswordOptionFailsWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {{"--set-password", "guest"}, "pw\n"},
        {{"--set-password"}, "pw\n"},
        {{"--set-password", "user"}, ""},
        {{"--set-password", "user"}, "\n"},
        {{"--set-password", "user"}, std::string(300, 'p') + "\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = RunDeckhost(dir_.path(), c.args, c.input);
        ASSERT_NE(r.status, -1) << "deckhost did not exit";
        EXPECT_NE(ExitCode(r), 0) << c.input;
        EXPECT_NE(r.output.find("deckhost"), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(File())) << c.input;
    }
    // A file that cannot be written: a plain file where its folder should be stops even root.
    std::filesystem::remove_all(File().parent_path());
    WriteText(File().parent_path(), "");
    const RunResult r = RunDeckhost(dir_.path(), {"--set-password", "admin"}, "pw\n");
    EXPECT_NE(ExitCode(r), 0);
    EXPECT_NE(r.output.find("could not be set"), std::string::npos) << r.output;
}

}  // namespace
