/*
 * Starts child processes through one spawn helper and reads their output over pipes. A SimProcess
 * lives beside the test: construct it, call waitReady() before relying on it, then stop() for its
 * exit status. runProcess blocks instead, draining both streams until they close and then reaping
 * the child.
 */
#pragma once
// Child processes for end-to-end tests: brivan-sim running beside the test, and one-shot runs
// of brivan-flash with their output captured.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace brivan::test {

namespace detail {
// Starts argv[0], which is used as a path without a PATH search, so argv must not be empty. A
// negative descriptor leaves that stream shared with the test. The caller must reap the returned
// pid.
inline pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                   const std::string& cwd = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs a null-terminated array; the other pointers borrow from argv, which
    // outlives the call.
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}
} // namespace detail

// brivan-sim in the background until stop() or destruction.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> argv) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        m_pid = detail::spawn(argv, fds[1], -1);
        // The child has its own copy of the write end. Unless this one is closed, waitReady()
        // would never see end of file when the child exits.
        close(fds[1]);
        m_out = fds[0];
    }
    ~SimProcess() {
        stop();
        if (m_out >= 0) close(m_out);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The NAME of its "ready NAME" line; throws when it does not come in time.
    std::string waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            // One byte at a time, so nothing after the ready line is consumed. End of file means
            // the child has closed its output, so the wait ends early.
            if (read(m_out, &c, 1) != 1) break;
            if (c != '\n') {
                line += c;
                continue;
            }
            // "ready " is six characters, so "ready COM7" returns "COM7"; other lines are dropped.
            if (line.rfind("ready ", 0) == 0) return line.substr(6);
            line.clear();
        }
        throw std::runtime_error("brivan-sim did not get ready");
    }

    // SIGTERM, then the exit status (the simulator writes its files on the way out).
    int stop() {
        // Later calls, the destructor's included, return the stored status and never signal a pid
        // that was already reaped.
        if (m_pid <= 0) return m_status;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        // A child killed by SIGTERM (15) reports 143.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
};

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    long maxRssKiB = 0; // the program's peak resident memory
};

// Runs a program to its end and captures both output streams.
inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = detail::spawn(argv, out[1], err[1], cwd);
    close(out[1]);
    close(err[1]);
    ProcessResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        // Both pipes are watched together, because a child blocked on a full stderr pipe would
        // never finish its stdout.
        if (poll(fds, 2, 1000) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 reaps this one child and reports its own resource usage.
    wait4(pid, &status, 0, &usage);
    r.maxRssKiB = usage.ru_maxrss;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

} // namespace brivan::test
