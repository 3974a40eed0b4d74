// Forking a child that starts clean. Everything the child needs (argument
// and environment vectors, PATH candidates, message texts) is built before
// the fork; between fork and exec the child makes only async-signal-safe
// calls: it resets every signal to its default, clears the signal mask, keeps
// only descriptors 0, 1 and 2, and runs the program as execvp would.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wox::exec {

class ChildSetup {
public:
    // argv: program first. env: the child's "NAME=value" entries, whose PATH
    // is the one searched. The strings must not hold NUL bytes.
    ChildSetup(std::string program, std::vector<std::string> argv, std::vector<std::string> env,
               std::optional<std::string> current_dir);
    ChildSetup(const ChildSetup&) = delete;
    ChildSetup& operator=(const ChildSetup&) = delete;

    // Terminal children report their own failures as text on descriptor 1.
    // unsetenv_failure: the text a removal of an invalid name would write;
    // setenv_fails: a name to set is invalid, so the child ends silently.
    void set_terminal_texts(std::optional<std::string> unsetenv_failure, bool setenv_fails);

    // Forks a child whose standard streams are the three descriptors, which
    // the caller keeps. A failed chdir or exec is written as the errno (an
    // int) to error_fd, a close-on-exec pipe whose end of file means success.
    // Returns the pid, or -1 with errno set.
    pid_t fork_piped(int in_fd, int out_fd, int err_fd, int error_fd) const;

    // Forks a child in a new session whose controlling terminal and standard
    // streams are the pseudo-terminal slave. Its failures are written as text
    // to the terminal, and it ends with status 127. Returns the pid or -1.
    pid_t fork_terminal(int slave_fd) const;

private:
    int change_dir() const;
    int exec_program() const;

    std::string program_;
    std::vector<std::string> argv_strings_;
    std::vector<std::string> env_strings_;
    std::vector<std::string> candidates_;
    std::optional<std::string> current_dir_;
    int current_dir_error_ = 0;  // a path the system would refuse, found before the fork
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    mutable std::vector<char*> sh_argv_;  // slot 1 names the script, set in the child

    // Terminal texts, with room behind each prefix for an error name.
    mutable std::vector<char> chdir_message_;
    std::size_t chdir_prefix_ = 0;
    mutable std::vector<char> exec_message_;
    std::size_t exec_prefix_ = 0;
    std::optional<std::string> unsetenv_failure_;
    bool setenv_fails_ = false;
    unsigned int close_limit_ = 0;  // for systems without close_range
};

// The symbolic name of an error number, such as ENOENT; safe after fork.
const char* errno_name(int errnum) noexcept;

}  // namespace wox::exec
