#pragma once

// Test support: an action run in a child process under a deadline and a
// memory limit, so that a call that would block or run away fails its test
// instead of hanging it or exhausting the machine's memory.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace lintara::testing {

struct ChildOutcome {
    bool finished = false;  // the child ended by itself before the deadline
    std::string text;       // what the action returned, or how the child ended
};

// Runs `action` (a callable returning a std::string, such as the message of
// the error it caught) in a forked child with at most `memory` bytes of
// address space (not under AddressSanitizer, whose shadow memory leaves no
// room for such a limit) and returns what it returned. A child still running
// at the deadline is killed.
template <class Action>
ChildOutcome run_in_child(Action&& action,
                          std::chrono::milliseconds deadline = std::chrono::seconds(60),
                          std::uint64_t memory = std::uint64_t{4} << 30) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {false, "pipe failed"};
    const ::pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return {false, "fork failed"};
    }
    if (pid == 0) {
        ::close(pipe_ends[0]);
#if !defined(__SANITIZE_ADDRESS__)
        const ::rlimit limit{memory, memory};
        ::setrlimit(RLIMIT_AS, &limit);
#else
        static_cast<void>(memory);
#endif
        std::string text;
        try {
            text = action();
        } catch (const std::exception& error) {
            text = std::string("unexpected exception: ") + error.what();
        } catch (...) {
            text = "unexpected exception";
        }
        for (std::size_t written = 0; written < text.size();) {
            const ::ssize_t count = ::write(pipe_ends[1], text.data() + written, text.size() - written);
            if (count <= 0) break;
            written += static_cast<std::size_t>(count);
        }
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    ChildOutcome outcome;
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool open = true;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        ::pollfd ready{pipe_ends[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char buffer[4096];
        const ::ssize_t count = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            open = false;
        } else {
            outcome.text.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(pipe_ends[0]);
    if (open) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (open) {
        outcome.text = "still running at the deadline";
    } else if (WIFSIGNALED(status)) {
        outcome.text = "killed by signal " + std::to_string(WTERMSIG(status));
    } else {
        outcome.finished = true;
    }
    return outcome;
}

}  // namespace lintara::testing
