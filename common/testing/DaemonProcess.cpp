/*
 * Runs a child process for a test and collects what it writes. start and startFunction differ in
 * how the child comes to be; both go through launch, which clears the earlier run, makes the pipes
 * and starts a reader thread. That thread appends to the output strings and wakes the text waits
 * through m_changed, while the process state stays with the calling thread. m_mutex guards what
 * the two share: the strings and m_outputEnded. A wait for the exit reaps the process first and
 * finishes the reader after, so the last output is still collected.
 */
#include "testing/DaemonProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/SysPath.h"

extern char** environ;

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;
// Pause between two looks at a condition that has nothing to block on.
const std::chrono::milliseconds kStep{2};

// The test's environment with the entries of env replacing or adding to it.
std::vector<std::string> environment(const Env& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // An entry without '=' counts as a name as a whole, since find then gives npos.
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& pair : env) {
            replaced = replaced || pair.first == name;
        }
        // An overridden entry is left out here and added below, so the child does not see two
        // values: with TARN_TIME_SCALE=1 inherited and 0.5 given, just TARN_TIME_SCALE=0.5
        // remains.
        if (!replaced) {
            entries.push_back(entry);
        }
    }
    for (const auto& pair : env) {
        entries.push_back(pair.first + "=" + pair.second);
    }
    return entries;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into the given
// strings, which must outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// A socket at path that is ready: a stream socket takes a connection, a datagram socket exists.
bool socketReady(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null: with the 108 bytes Linux has here, 107
    // characters still fit.
    if (path.size() >= sizeof(address.sun_path)) {
        return true;  // cannot be probed: its existence has to do
    }
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A stream socket that is bound but not yet listening refuses the connection and is not ready.
    // EPROTOTYPE means that the path belongs to a socket of another type, such as a datagram
    // socket, for which existing is enough. A successful probe is a real connection, which the
    // server sees opened and closed.
    bool ready =
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || errno == EPROTOTYPE;
    close(fd);
    return ready;
}

// Resets the descriptor to -1, so closing it again does nothing and cannot hit a number reused
// since.
void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

DaemonProcess::~DaemonProcess() {
    kill();
}

bool DaemonProcess::start(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    return launch([&](int out, int err, std::string& error) {
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<std::string> envStrings = environment(env);
        std::vector<char*> argv = pointers(argStrings);
        std::vector<char*> envp = pointers(envStrings);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The pipe ends are close-on-exec; the copies at 1 and 2 are not, so these are what the
        // program keeps of them.
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        // Every signal at its default and none blocked, whatever the test run inherited (nohup,
        // a background job's ignored SIGINT): the program handles the signals a test sends it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // As in a shell, a name without a slash is searched for on PATH; anything else is taken as
        // a path.
        bool onPath = program.find('/') == std::string::npos;
        int rc = onPath
                     ? posix_spawnp(&m_pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
                     : posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            error = "cannot start " + program + ": " + std::strerror(rc);
        }
        return rc == 0;
    });
}

bool DaemonProcess::startFunction(const std::function<int()>& body) {
    return launch([&](int out, int err, std::string& error) {
        std::fflush(nullptr);  // nothing buffered is written twice
        m_pid = fork();
        if (m_pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            // The streams are in place before body runs; a child that cannot set them up ends with
            // 127.
            if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
                _exit(127);
            }
            int status = body();
            // _exit does not flush stdio, so this is what brings buffered output of body into the
            // pipe. _exit is used because exit would run the exit handlers and static destructors
            // copied from the test process.
            std::fflush(nullptr);
            _exit(status);
        }
        if (m_pid < 0) {
            error = std::string("fork failed: ") + std::strerror(errno);
        }
        return m_pid > 0;
    });
}

bool DaemonProcess::launch(const std::function<bool(int out, int err, std::string& error)>& spawn) {
    // Ends the earlier process and joins its reader, so no late output can land in the strings
    // cleared next.
    kill();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_all.clear();
        m_out.clear();
        m_err.clear();
    }
    m_pid = -1;
    m_status = -1;
    m_termSignal = 0;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int wake = eventfd(0, EFD_CLOEXEC);
    std::string error;
    bool started = false;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || wake < 0) {
        error = std::string("pipe failed: ") + std::strerror(errno);
    } else {
        // The daemons drop console lines a pipe cannot take within a bound: a large pipe keeps a
        // reader that a loaded machine holds back from missing any.
        for (int fd : {out[1], err[1]}) {
            (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
        }
        started = spawn(out[1], err[1], error);
    }
    // The child has its own copies by now. If this process kept the write ends open, the reader
    // would never see the end of the streams.
    closeFd(out[1]);
    closeFd(err[1]);
    if (!started) {
        for (int* fd : {&out[0], &err[0], &wake}) {
            closeFd(*fd);
        }
        m_pid = -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The reason takes the place of the output. m_outputEnded is still true from before, so a
        // text wait after a failed start returns without waiting.
        m_all = error;
        return false;
    }
    m_running = true;
    // Must be set before the thread exists: set later, it could overwrite the true of a reader
    // that has already finished.
    m_outputEnded = false;
    m_wake = wake;
    m_reader = std::thread([this, out, err, wake] { readOutput(out[0], err[0], wake); });
    return true;
}

// Body of the reader thread. It works on its own copies of the descriptors and closes both pipe
// ends itself; wake stays open for finishReader to close. It runs until both streams have ended
// or, once asked to stop, until both are drained.
void DaemonProcess::readOutput(int out, int err, int wake) {
    int fds[2] = {out, err};
    bool stopping = false;
    while (fds[0] >= 0 || fds[1] >= 0) {
        bool readable[2] = {stopping, stopping};
        if (!stopping) {
            // poll skips a negative descriptor, so a stream that has ended needs no special case.
            pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                continue;  // EINTR
            }
            // Any event counts, not just POLLIN: a hang-up without data must also lead to the read
            // that finds the end.
            readable[0] = p[0].revents != 0;
            readable[1] = p[1].revents != 0;
            if (p[2].revents != 0) {
                // Asked to stop: take what is there without waiting for the end of the stream.
                stopping = true;
                for (int i = 0; i < 2; ++i) {
                    if (fds[i] >= 0) {
                        // Some other process may have inherited the write end and keep it open, so
                        // a blocking read could wait forever. Without blocking, an empty pipe
                        // gives an error, which closes the stream below.
                        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
                        readable[i] = true;
                    }
                }
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !readable[i]) {
                continue;
            }
            char buffer[4096];
            ssize_t n = read(fds[i], buffer, sizeof(buffer));
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_all.append(buffer, static_cast<size_t>(n));
                (i == 0 ? m_out : m_err).append(buffer, static_cast<size_t>(n));
                // Notified for every piece, so that a waiting thread searches the text again as it
                // grows.
                m_changed.notify_all();
            } else if (n == 0 || errno != EINTR) {
                closeFd(fds[i]);  // the end, or (when stopping) drained
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Lets the text waits give up early, as nothing more can arrive.
    m_outputEnded = true;
    m_changed.notify_all();
}

// Stops the reader after it has taken what is in the pipes. Call it when the process has been
// reaped, so that everything it wrote is already there. Calling it again is harmless: there is no
// thread to join and m_wake is -1.
void DaemonProcess::finishReader() {
    if (m_reader.joinable()) {
        uint64_t one = 1;
        ssize_t n = write(m_wake, &one, sizeof(one));
        (void)n;
        // The join comes before m_wake is closed, because the reader still polls that descriptor.
        m_reader.join();
    }
    closeFd(m_wake);
}

// True when there is no process left to wait for, which includes one never started. With block
// false it returns at once, and false means that the process is still running.
bool DaemonProcess::reap(bool block) {
    if (!m_running) {
        return true;
    }
    int status = 0;
    pid_t done = 0;
    do {
        done = waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) {
        return false;
    }
    // Also reached when waitpid fails, for instance because the child was reaped elsewhere; it
    // then counts as ended and m_status stays -1.
    m_running = false;
    if (done == m_pid && WIFSIGNALED(status)) {
        m_termSignal = WTERMSIG(status);
        // The shell's convention: SIGKILL, signal 9, gives 137.
        m_status = 128 + m_termSignal;
    } else if (done == m_pid) {
        m_status = WEXITSTATUS(status);
    }
    return true;
}

bool DaemonProcess::running() {
    return !reap(false);
}

bool DaemonProcess::waitForSocket(const std::string& systemPath, Duration deadline) {
    std::string path = util::sysPath(systemPath);
    auto end = Clock::now() + deadline;
    while (!socketReady(path)) {
        if (!running() || Clock::now() >= end) {
            // One last look, since the socket may have become ready between the probe and this
            // check.
            return socketReady(path);
        }
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

// Waits until found() holds, the output ends or the deadline passes. found runs with m_mutex held,
// so it may read the strings directly but must not call output(), which takes the same lock.
template <class Found>
bool DaemonProcess::waitForText(Found found, Duration deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_until(lock, Clock::now() + deadline, [&] { return found() || m_outputEnded; });
    // Asked again because the wait also ends with the output, whose last piece may hold the text.
    return found();
}

bool DaemonProcess::waitForOutput(const std::string& text, Duration deadline) {
    return waitForText([&] { return m_all.find(text) != std::string::npos; }, deadline);
}

bool DaemonProcess::waitForMatch(const std::string& pattern, Duration deadline,
                                 std::vector<std::string>* groups) {
    regex_t compiled;
    if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NEWLINE) != 0) {
        return false;
    }
    // One entry for the whole match and one for each group in parentheses.
    std::vector<regmatch_t> match(compiled.re_nsub + 1);
    bool found = waitForText(
        [&] {
            if (regexec(&compiled, m_all.c_str(), match.size(), match.data(), 0) != 0) {
                return false;
            }
            if (groups != nullptr) {
                // The predicate can succeed twice, in the wait and after it, so the list is
                // started afresh each time.
                groups->clear();
                for (const regmatch_t& m : match) {
                    // A group that took no part in the match has offset -1 and becomes an empty
                    // string, which keeps the later groups at their index.
                    groups->push_back(m.rm_so < 0 ? "" : m_all.substr(m.rm_so, m.rm_eo - m.rm_so));
                }
            }
            return true;
        },
        deadline);
    regfree(&compiled);
    return found;
}

bool DaemonProcess::signal(int sig) {
    // running() reaps a process that has ended, so the signal goes to a pid that is still ours:
    // until it is reaped, the system does not give the number to another process.
    return running() && ::kill(m_pid, sig) == 0;
}

int DaemonProcess::waitExit(Duration deadline) {
    auto end = Clock::now() + deadline;
    // Readable when the process ends; without pidfds (old kernels) the loop polls.
    int ended = m_running ? static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0)) : -1;
    bool late = false;
    while (!reap(false)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            late = true;
            kill();
            // kill() has reaped the process and recorded SIGKILL, but late makes the result -1,
            // which tells a missed deadline from an exit.
            break;
        }
        if (ended >= 0) {
            pollfd p{ended, POLLIN, 0};
            // left is cut to whole milliseconds, so one is added to avoid waking just before the
            // deadline. The cap keeps the value within int: 300 left waits up to 301, 20000 left
            // waits in steps of 1000.
            poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
        } else {
            std::this_thread::sleep_for(kStep);
        }
    }
    closeFd(ended);
    finishReader();
    return late ? -1 : m_status;
}

int DaemonProcess::stop(int sig, Duration deadline) {
    // The result is ignored: if the process has already ended, waitExit still gives its status.
    signal(sig);
    return waitExit(deadline);
}

void DaemonProcess::kill() {
    if (m_running) {
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
    finishReader();
}

std::string DaemonProcess::output() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_all;
}

std::string DaemonProcess::standardOutput() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_out;
}

std::string DaemonProcess::standardError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_err;
}

}  // namespace testkit
