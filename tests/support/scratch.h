// Test scaffolding for things a test borrows from the machine and must give back: a private
// scratch folder (removed with its contents when the test ends), the same folder as the
// working folder (the old one restored when the test ends) and an environment variable
// (restored to its old value, or unset, when the test ends).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class ScratchDir {
public:
    explicit ScratchDir(const char* prefix = "quenda") {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// A ScratchDir that is the process's working folder while it lives, for code that resolves its
// names against "." (the data folder in a test run). The working folder belongs to the whole
// process: one of these at a time, and no other thread may lean on "." meanwhile. The old
// working folder comes back before the base class removes the scratch folder, so nothing is
// left standing inside a deleted folder; a failure to go back is ignored, as a destructor has
// no one to report it to.
class ScratchWorkDir : public ScratchDir {
public:
    explicit ScratchWorkDir(const char* prefix = "quenda")
        : ScratchDir(prefix), old_(std::filesystem::current_path()) {
        std::filesystem::current_path(path());
    }
    ~ScratchWorkDir() {
        std::error_code ignored;
        std::filesystem::current_path(old_, ignored);
    }

private:
    std::filesystem::path old_;
};

class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) value_ = v;
    }
    ~SavedEnv() {
        if (value_)
            setenv(name_, value_->c_str(), 1);
        else
            unsetenv(name_);
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};
