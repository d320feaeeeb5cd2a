/*
 * Runs the agent binary in a network namespace of its own, so that its fixed loopback port cannot
 * clash with other tests. NetworkNamespace saves a descriptor of the thread's current namespace,
 * unshares into a new one, brings "lo" up and keeps a second descriptor that holds the new
 * namespace alive. It then moves the thread back. AgentProcess::start forks a child that joins
 * that namespace with setns, changes into the work dir, sends its stdio to files and execs the
 * agent; a close-on-exec pipe tells the parent whether the exec happened. The test then polls the
 * child's /proc view of TCP sockets until the listener appears, and connect() enters the namespace
 * only while the client socket is created. The namespace must exist before start(), and
 * RunningAgentTest declares its members in that order.
 */
#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarvel_test {

namespace {

// A file that cannot be opened yields an empty string rather than an error, so the wait loops that
// poll it simply retry.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Brings up "lo" of the namespace the calling thread is in.
bool bringLoopbackUp() {
    // Any socket in the namespace can carry interface ioctls. A datagram socket is used because it
    // needs no peer.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting them keeps every flag already on "lo" and
    // only adds IFF_UP and IFF_RUNNING.
    bool up = ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(probe, SIOCSIFFLAGS, &request) == 0;
    close(probe);
    return up;
}

}  // namespace

// ---------------------------------------------------------------- namespace

NetworkNamespace::NetworkNamespace() {
    // The namespace is per thread, hence thread-self. This descriptor must be taken before
    // unshare, which moves the calling thread and leaves no other way back.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
        ADD_FAILURE() << "cannot open the test's network namespace: " << strerror(errno);
        return;
    }
    // On failure fd_ stays -1, so valid() reports false and RunningAgentTest::SetUp stops the
    // test.
    if (unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET) failed (root needed): " << strerror(errno);
        return;
    }
    if (!bringLoopbackUp()) ADD_FAILURE() << "cannot bring lo up in the new namespace";
    // Opened while the thread is inside the new namespace; this descriptor keeps the namespace
    // alive after the thread leaves it and is what enter() and the child's setns use.
    fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (setns(home_, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot return to the test's network namespace: " << strerror(errno);
    }
}

NetworkNamespace::~NetworkNamespace() {
    if (fd_ >= 0) close(fd_);
    if (home_ >= 0) close(home_);
}

// Fails without touching the thread when the namespace was never created.
bool NetworkNamespace::enter() {
    return fd_ >= 0 && setns(fd_, CLONE_NEWNET) == 0;
}

bool NetworkNamespace::leave() {
    return home_ >= 0 && setns(home_, CLONE_NEWNET) == 0;
}

// ---------------------------------------------------------------- work dir

AgentWorkDir::AgentWorkDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array, not
    // a literal.
    char pattern[] = "/tmp/quarvel-agent-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        ADD_FAILURE() << "cannot create a working folder";
        return;
    }
    path_ = made;
    std::filesystem::create_directories(path_ + "/app");
}

AgentWorkDir::~AgentWorkDir() {
    // An empty path means mkdtemp failed and there is nothing to remove.
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing inside a destructor.
    std::filesystem::remove_all(path_, ignored);
}

// Creates any missing folders under "app" first, so nested relative paths work.
void AgentWorkDir::writeAppFile(const std::string& relativePath, std::string_view content) const {
    std::filesystem::path path = std::filesystem::path(path_) / "app" / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string agentBinaryPath() {
    const char* dir = std::getenv("QUARVEL_BINARY_DIR");
    std::string base = dir != nullptr ? dir : ".";
    // Absolute: the child changes its working folder before the exec.
    return std::filesystem::absolute(base + "/quarvel-agent").string();
}

// ---------------------------------------------------------------- process

AgentProcess::AgentProcess(NetworkNamespace& space, const AgentWorkDir& workDir, std::string tag)
    : space_(space),
      stdoutPath_(workDir.path() + "/" + tag + ".stdout"),
      stderrPath_(workDir.path() + "/" + tag + ".stderr"),
      workDir_(workDir.path()) {}

// Stops and reaps the child if the test did not, so no agent outlives its namespace or work dir.
AgentProcess::~AgentProcess() {
    terminate();
}

bool AgentProcess::start() {
    std::string binary = agentBinaryPath();
    // The exec closes this pipe; a failure before it writes its errno there.
    int report[2];
    // Close-on-exec means a successful exec closes the write end in the child, and the parent's
    // read then sees end of file.
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid_ == 0) {
        // These files are opened before chdir; their paths are built from the work dir path and do
        // not depend on the current folder.
        int out = open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int devNull = open("/dev/null", O_RDONLY);
        // The steps short-circuit in order. setns must come before the exec so the agent's
        // listening socket is created in the private namespace, and chdir lets the agent resolve
        // its relative "app" folder.
        bool ready = out >= 0 && err >= 0 && devNull >= 0 &&
                     setns(space_.fd(), CLONE_NEWNET) == 0 && chdir(workDir_.c_str()) == 0 &&
                     dup2(devNull, 0) == 0 && dup2(out, 1) == 1 && dup2(err, 2) == 2;
        if (ready) {
            // An ignored signal stays ignored across exec, so the disposition is reset here before
            // the agent starts.
            signal(SIGPIPE, SIG_DFL);  // the agent must cope with the default disposition
            execl(binary.c_str(), "quarvel-agent", static_cast<char*>(nullptr));
        }
        int failure = errno;
        ssize_t ignored = write(report[1], &failure, sizeof failure);
        (void)ignored;
        // _exit skips the atexit handlers and stdio flushes copied from the test process. Status
        // 127 marks a failed start.
        _exit(127);
    }
    // The parent must close its own write end, or the read below would never see end of file.
    close(report[1]);
    int failure = 0;
    ssize_t n;
    do {
        n = read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // n > 0 means the child wrote an errno before or instead of exec; n == 0 means the pipe closed
    // on a successful exec.
    if (n > 0) {
        ADD_FAILURE() << "cannot start " << binary << ": " << strerror(failure);
        // Reaps the failed child so it does not linger as a zombie.
        waitForExit(1000);
        return false;
    }
    return true;
}

bool AgentProcess::waitUntilListening(int timeoutMs) const {
    // Port 8886 on 127.0.0.1 in the LISTEN state (0A), as the kernel lists it.
    const std::string wanted = "0100007F:22B6 00000000:0000 0A";
    // /proc/<pid>/net/tcp lists the sockets of the namespace that process is in, which is how the
    // test sees the private listener from outside.
    std::string table = "/proc/" + std::to_string(pid_) + "/net/tcp";
    return waitUntil([&] { return readWholeFile(table).find(wanted) != std::string::npos; },
                     timeoutMs);
}

std::optional<int> AgentProcess::waitForExit(int timeoutMs) {
    // A cached status is returned again, and a process that was never started has none.
    if (exitStatus_ || pid_ <= 0) return exitStatus_;
    int64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A process ended by a signal maps to 128 plus the signal number, so SIGKILL (9) gives
            // 137.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        // A waitpid error other than EINTR, such as a child already reaped elsewhere, gives up at
        // once.
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (monotonicMs() >= deadline) return std::nullopt;
        usleep(5000);
    }
}

// Does nothing when the child never started or was already reaped.
void AgentProcess::terminate() {
    if (pid_ <= 0 || exitStatus_) return;
    kill(pid_, SIGTERM);
    // SIGTERM gets a 2000 ms grace period before SIGKILL, and the child is reaped either way.
    if (!waitForExit(2000)) {
        kill(pid_, SIGKILL);
        waitForExit(5000);
    }
}

std::string AgentProcess::stdoutText() const {
    return readWholeFile(stdoutPath_);
}

std::string AgentProcess::stderrText() const {
    return readWholeFile(stderrPath_);
}

bool AgentProcess::waitForStderr(std::string_view text, int timeoutMs) const {
    return waitUntil([&] { return stderrText().find(text) != std::string::npos; }, timeoutMs);
}

// A socket stays in the namespace it was created in, so the client keeps working after the scope
// moves the thread back. If entering fails, the client comes back unconnected.
RawClient AgentProcess::connect() {
    RawClient client;
    NamespaceScope inside(space_);
    if (inside.entered()) client.connect(kAgentPort);
    return client;
}

long AgentProcess::residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // A status line reads like "VmRSS:    1234 kB"; strtol skips the spaces and stops at "
        // kB". A missing line, for example after the process ended, gives -1.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::string agentRequestText(const std::string& method, const std::string& target,
                             const std::string& body, const std::string& extraHeaders) {
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8886\r\n" + extraHeaders;
    // Only a POST gets a Content-Length; any other method sends the body with no length header.
    if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

void defaultBinaryDir() {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    // The last argument 0 keeps a QUARVEL_BINARY_DIR that ctest already set; otherwise the test
    // binary's own folder is used.
    setenv("QUARVEL_BINARY_DIR", self.parent_path().c_str(), 0);
}

// Each ASSERT ends SetUp early, and gtest then skips the test body. The order is required: a valid
// namespace, a started agent, then its listener.
void RunningAgentTest::SetUp() {
    ASSERT_TRUE(space_.valid());
    ASSERT_TRUE(agent_.start());
    ASSERT_TRUE(agent_.waitUntilListening());
}

int64_t RunningAgentTest::timedFetch(const std::string& target, HttpResponse* response) {
    RawClient client = agent_.connect();
    // The clock starts after the connection is made, so the time covers only the request and its
    // whole answer.
    int64_t begin = monotonicMs();
    EXPECT_TRUE(client.send(agentRequestText("GET", target)));
    EXPECT_EQ(client.readResponse(*response), ReadOutcome::Complete) << target;
    return monotonicMs() - begin;
}

}  // namespace quarvel_test
