#include "exec/child_setup.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "exec/debug_text.h"
#include "util/fd.h"
#include "util/utf8.h"

namespace wox::exec {
namespace {

constexpr std::size_t kNameRoom = 48;  // longest errno name, line feed, margin

// Built once before any fork; the child only indexes it.
const std::array<const char*, 256>& errno_names() {
    static const std::array<const char*, 256> names = [] {
        std::array<const char*, 256> table{};
        for (int i = 0; i < static_cast<int>(table.size()); ++i) table[i] = strerrorname_np(i);
        return table;
    }();
    return names;
}

// Every call below is async-signal-safe.

void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo == SIGKILL || signo == SIGSTOP) continue;
        ::sigaction(signo, &dfl, nullptr);  // glibc's reserved signals refuse: fine
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

void close_from(unsigned int first, unsigned int last, unsigned int limit) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    for (unsigned int fd = first; fd <= last && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// prefix + errno name + "\n", in the buffer prepared for it.
void write_with_name(std::vector<char>& buffer, std::size_t prefix, int errnum) {
    const char* name = errno_name(errnum);
    std::size_t len = std::strlen(name);
    if (len > kNameRoom - 1) len = kNameRoom - 1;
    std::memcpy(buffer.data() + prefix, name, len);
    buffer[prefix + len] = '\n';
    (void)util::write_all(1, buffer.data(), prefix + len + 1);
}

void write_errno(int fd, int errnum) { (void)util::write_all(fd, &errnum, sizeof errnum); }

std::vector<char> message_buffer(const std::string& prefix) {
    std::vector<char> buffer(prefix.begin(), prefix.end());
    buffer.resize(prefix.size() + kNameRoom);
    return buffer;
}

}  // namespace

const char* errno_name(int errnum) noexcept {
    const auto& names = errno_names();
    if (errnum < 0 || errnum >= static_cast<int>(names.size()) || names[errnum] == nullptr) return "UnknownErrno";
    return names[errnum];
}

ChildSetup::ChildSetup(std::string program, std::vector<std::string> argv, std::vector<std::string> env,
                       std::optional<std::string> current_dir)
    : program_(std::move(program)),
      argv_strings_(std::move(argv)),
      env_strings_(std::move(env)),
      current_dir_(std::move(current_dir)) {
    (void)errno_names();

    // execvp's search: a name with a slash is run as is; else every PATH
    // element in turn, an empty element meaning the current directory.
    if (program_.find('/') != std::string::npos) {
        candidates_.push_back(program_);
    } else if (!program_.empty()) {
        std::string path = "/bin:/usr/bin";
        for (const auto& entry : env_strings_) {
            if (entry.starts_with("PATH=")) {
                path = entry.substr(5);
                break;
            }
        }
        std::size_t start = 0;
        for (;;) {
            std::size_t end = path.find(':', start);
            std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            candidates_.push_back(dir.empty() ? program_ : dir + "/" + program_);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

    if (current_dir_) {
        if (current_dir_->size() >= 4096) current_dir_error_ = ENAMETOOLONG;
        else if (current_dir_->find('\0') != std::string::npos) current_dir_error_ = EINVAL;
    }

    for (auto& s : argv_strings_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    for (auto& s : env_strings_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
    static char sh_path[] = "/bin/sh";
    sh_argv_.push_back(sh_path);
    sh_argv_.push_back(nullptr);
    for (std::size_t i = 1; i < argv_strings_.size(); ++i) sh_argv_.push_back(argv_strings_[i].data());
    sh_argv_.push_back(nullptr);

    rlimit limit{};
    close_limit_ = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                       ? static_cast<unsigned int>(limit.rlim_cur)
                       : 65536u;
}

void ChildSetup::set_terminal_texts(std::optional<std::string> unsetenv_failure, bool setenv_fails) {
    unsetenv_failure_ = std::move(unsetenv_failure);
    setenv_fails_ = setenv_fails;
    std::string dir = current_dir_ ? util::lossy_utf8(*current_dir_) : std::string();
    std::string chdir_prefix = "Failed to change current dir to [" + dir + "]: ";
    chdir_prefix_ = chdir_prefix.size();
    chdir_message_ = message_buffer(chdir_prefix);
    std::string exec_prefix = "Failed to execute execvp for " + debug_utf8_outcome(program_) + ": ";
    exec_prefix_ = exec_prefix.size();
    exec_message_ = message_buffer(exec_prefix);
}

// 0, or the errno of a failed change of directory.
int ChildSetup::change_dir() const {
    if (!current_dir_) return 0;
    if (current_dir_error_ != 0) return current_dir_error_;
    return ::chdir(current_dir_->c_str()) == 0 ? 0 : errno;
}

// Returns only on failure, with the errno execvp would report.
int ChildSetup::exec_program() const {
    if (candidates_.empty()) return ENOENT;
    bool got_eacces = false;
    int last = ENOENT;
    for (const auto& candidate : candidates_) {
        ::execve(candidate.c_str(), argv_.data(), envp_.data());
        int err = errno;
        if (err == ENOEXEC) {
            // A script without an interpreter line runs under the shell.
            sh_argv_[1] = const_cast<char*>(candidate.c_str());
            ::execve(sh_argv_[0], sh_argv_.data(), envp_.data());
            err = errno;
        }
        if (candidates_.size() == 1) return err;
        switch (err) {
            case EACCES: got_eacces = true; [[fallthrough]];
            case ENOENT:
            case ESTALE:
            case ENOTDIR:
            case ENODEV:
            case ETIMEDOUT: last = err; continue;
            default: return err;
        }
    }
    return got_eacces ? EACCES : last;
}

namespace {

// Blocks every signal for the fork, so no handler of the daemon runs in the
// child before its dispositions are reset; restores the mask in the parent.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

}  // namespace

pid_t ChildSetup::fork_piped(int in_fd, int out_fd, int err_fd, int error_fd) const {
    SignalsBlocked blocked;
    pid_t pid = ::fork();
    if (pid != 0) return pid;

    // Child. The caller made sure every descriptor here is 3 or more.
    reset_signals();
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
        write_errno(error_fd, errno);
        ::_exit(127);
    }
    unsigned int keep = static_cast<unsigned int>(error_fd);
    close_from(3, keep - 1, close_limit_);
    close_from(keep + 1, ~0U, close_limit_);
    if (int err = change_dir(); err != 0) {
        write_errno(error_fd, err);
        ::_exit(127);
    }
    write_errno(error_fd, exec_program());
    ::_exit(127);
}

pid_t ChildSetup::fork_terminal(int slave_fd) const {
    SignalsBlocked blocked;
    pid_t pid = ::fork();
    if (pid != 0) return pid;

    // Child: a new session with the slave as controlling terminal.
    reset_signals();
    ::setsid();
    ::ioctl(slave_fd, TIOCSCTTY, 0);
    if (::dup2(slave_fd, 0) < 0 || ::dup2(slave_fd, 1) < 0 || ::dup2(slave_fd, 2) < 0) ::_exit(127);
    close_from(3, ~0U, close_limit_);

    if (int err = change_dir(); err != 0) {
        write_with_name(chdir_message_, chdir_prefix_, err);
        ::_exit(127);
    }
    if (unsetenv_failure_) {
        (void)util::write_all(1, unsetenv_failure_->data(), unsetenv_failure_->size());
        ::_exit(127);
    }
    if (setenv_fails_) ::_exit(127);
    write_with_name(exec_message_, exec_prefix_, exec_program());
    ::_exit(127);
}

}  // namespace wox::exec
