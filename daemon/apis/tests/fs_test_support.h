// A scratch directory per test, removed with everything below it, and small
// helpers to lay out files, links and modes in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace wox::apis::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fs-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    std::string file(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string dir(const std::string& name) const {
        const std::string p = path(name);
        std::filesystem::create_directories(p);
        return p;
    }
    std::string link(const std::string& name, const std::string& text) const {
        const std::string p = path(name);
        std::filesystem::create_symlink(text, p);
        return p;
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(root_),
                                                      std::filesystem::directory_iterator()));
    }

private:
    std::string root_;
};

inline std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool running_as_root() { return ::geteuid() == 0; }

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

inline bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
inline bool exists(const std::string& path) { return exists_no_follow(path); }

}  // namespace wox::apis::testing
