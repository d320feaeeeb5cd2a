// Test support for the real quarvel-agent binary. The agent always binds
// 127.0.0.1:8886, so each test gives it a private network namespace with its
// own loopback: the namespace is held open by a descriptor of the test, the
// agent is started inside it, and the test's client sockets are made inside
// it by entering it for the length of a socket() call.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/engine_harness.h"

namespace quarvel_test {

// The agent's fixed port.
inline constexpr uint16_t kAgentPort = 8886;

// A fresh network namespace with "lo" up. The calling thread stays in its
// own namespace; only enter()/leave() (or NamespaceScope) switch it.
class NetworkNamespace {
   public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Moves the calling thread into the namespace / back to where it was.
    bool enter();
    bool leave();

   private:
    int fd_ = -1;
    int home_ = -1;
};

// Enters a namespace for the life of the scope.
class NamespaceScope {
   public:
    explicit NamespaceScope(NetworkNamespace& space) : space_(space) { entered_ = space_.enter(); }
    ~NamespaceScope() {
        if (entered_) space_.leave();
    }
    bool entered() const { return entered_; }

   private:
    NetworkNamespace& space_;
    bool entered_;
};

// A temporary working folder with an "app" folder, removed at the end.
class AgentWorkDir {
   public:
    AgentWorkDir();
    ~AgentWorkDir();
    const std::string& path() const { return path_; }
    void writeAppFile(const std::string& relativePath, std::string_view content) const;

   private:
    std::string path_;
};

// $QUARVEL_BINARY_DIR/quarvel-agent (or ./quarvel-agent when unset).
std::string agentBinaryPath();

// One run of the agent binary in a namespace and a working folder; stdout
// and stderr go to files in the working folder (named by `tag`, so several
// runs can share one folder).
class AgentProcess {
   public:
    AgentProcess(NetworkNamespace& space, const AgentWorkDir& workDir, std::string tag = "agent");
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Forks and execs the agent; false when the exec failed.
    bool start();
    pid_t pid() const { return pid_; }

    // Waits until the namespace has a socket listening on 127.0.0.1:8886.
    bool waitUntilListening(int timeoutMs = kDefaultTimeoutMs) const;
    // Waits for the process to end; its exit status, or 128 + signal when a
    // signal ended it; nullopt on timeout.
    std::optional<int> waitForExit(int timeoutMs = kDefaultTimeoutMs);
    // SIGTERM, then SIGKILL if it does not end; reaps it.
    void terminate();

    std::string stdoutText() const;
    std::string stderrText() const;
    bool waitForStderr(std::string_view text, int timeoutMs = kDefaultTimeoutMs) const;

    // A client connected to the agent's port from inside its namespace.
    RawClient connect();
    // VmRSS of the process in KiB, or -1.
    long residentKiB() const;

   private:
    NetworkNamespace& space_;
    std::string stdoutPath_;
    std::string stderrPath_;
    std::string workDir_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

// A request to the agent as curl would send it: the agent's Host, the
// extra header lines, and a Content-Length for a POST body.
std::string agentRequestText(const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& extraHeaders = "");

// The agent and the simulator are built beside the test binary; ctest names
// that folder in QUARVEL_BINARY_DIR, a direct run may not.
void defaultBinaryDir();

// What other requests are held to while the agent waits on a device for one
// of them: from the request sent to its answer received. The best of a few
// tries counts, as a machine shared with other work may stall any one of
// them; a request that waited behind the device would take seconds every time.
inline constexpr int64_t kServedWhileWaitingMs = 50;
inline constexpr int kServedWhileWaitingTries = 3;
inline constexpr int64_t kNeverWaitsMs = 1000;

// One running agent in a namespace and working folder of its own, for the
// tests of the real binary.
class RunningAgentTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { defaultBinaryDir(); }
    void SetUp() override;
    // The time from sending a GET on a new connection to its whole answer.
    int64_t timedFetch(const std::string& target, HttpResponse* response);

    NetworkNamespace space_;
    AgentWorkDir workDir_;
    AgentProcess agent_{space_, workDir_};
};

}  // namespace quarvel_test
