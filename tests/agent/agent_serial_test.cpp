// The serial API of the real quarvel-agent binary, over HTTP on loopback in
// a private network namespace, with pseudo-terminals and the device
// simulator as devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tests/support/agent_process.h"
#include "tests/support/pty_device.h"

namespace {

using quarvel_test::AgentProcess;
using quarvel_test::AgentWorkDir;
using quarvel_test::HttpResponse;
using quarvel_test::NetworkNamespace;
using quarvel_test::RawClient;
using quarvel_test::ReadOutcome;

// Longest a capture without "timeout" may hold a request, with some slack.
constexpr int kCaptureBoundMs = 5000;

// The device simulator, started as its own process.
class SimulatorProcess {
   public:
    // Starts the simulator with its standard output on a pipe and takes the first line it prints
    // as the device path. If pipe2 or fork fails, or exec fails in the child, path_ ends up empty,
    // and the test's ASSERT_FALSE on path() stops there.
    SimulatorProcess() {
        const char* dir = std::getenv("QUARVEL_BINARY_DIR");
        // With QUARVEL_BINARY_DIR unset, the binary is looked for in the current directory.
        std::string binary = std::string(dir != nullptr ? dir : ".") + "/device-simulator";
        int out[2];
        // O_CLOEXEC keeps both pipe ends out of any program exec'd later; if the pipe cannot be
        // made, pid_ stays -1 and the destructor does nothing.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        // Child branch only; on a failed fork pid_ is -1, and the parent still reaches the read
        // below, which gets end-of-file at once because the write end is closed.
        if (pid_ == 0) {
            // dup2 does not copy the close-on-exec flag to descriptor 1, so the pipe stays the
            // child's stdout after exec while the original ends close.
            dup2(out[1], 1);
            execl(binary.c_str(), "device-simulator", static_cast<char*>(nullptr));
            // If exec fails, the child exits with 127; its copy of the write end closes, so the
            // parent's read sees end-of-file and path_ stays empty.
            _exit(127);
        }
        // The parent must drop its own write end, or the read loop could never see end-of-file
        // when the simulator dies without printing a newline.
        close(out[1]);
        // The loop reads one byte at a time until the first newline or end of input; the newline
        // itself is not stored, so path_ is exactly the printed path.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') path_.push_back(c);
        // Only the first line is wanted, so the read end is closed right after it.
        close(out[0]);
    }
    // SIGTERM followed by waitpid reaps the child so no zombie outlives the test; skipped when
    // fork never produced a child (pid_ of -1).
    ~SimulatorProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // Empty when the simulator could not be started or printed nothing.
    const std::string& path() const { return path_; }

   private:
    // -1 until fork succeeds; the child's 0 never reaches the destructor because the child either
    // execs or _exits.
    pid_t pid_ = -1;
    // The device node the simulator announced on its first output line.
    std::string path_;
};

// One running agent and a keep-alive client to it.
class AgentSerialTest : public quarvel_test::RunningAgentTest {
   protected:
    // Sends one request with the headers curl would send; reconnects after
    // the agent closed the connection (it does so after a 5xx answer).
    HttpResponse request(const std::string& method, const std::string& target,
                         const std::string& body = "", const std::string& extraHeaders = "",
                         int timeoutMs = quarvel_test::kDefaultTimeoutMs) {
        if (!client_.connected()) client_ = agent_.connect();
        HttpResponse response;
        // EXPECT rather than ASSERT lets the helper still return a response (a default one on
        // failure), so the calling test goes on and reports its own mismatches.
        EXPECT_TRUE(
            client_.send(quarvel_test::agentRequestText(method, target, body, extraHeaders)));
        // Streaming the target into the failure message shows which request timed out or came back
        // incomplete.
        EXPECT_EQ(client_.readResponse(response, timeoutMs), ReadOutcome::Complete) << target;
        // Dropping the connection mirrors the agent, which closes after a 5xx; the next request
        // then reconnects instead of writing to a dead socket.
        if (response.status >= 500) client_.close();
        return response;
    }

    // Shared by request() and by tests that drive the connection by hand, such as the one that
    // sends a capture and reads its answer later.
    RawClient client_;
};

// The steps run in order against one pseudo-terminal, so each one relies on the state the previous
// ones left (opened, then already opened, then closed).
TEST_F(AgentSerialTest, ListOpenReadWriteSetlineClose) {
    PtyDevice device;
    const std::string& port = device.path();
    struct Step {
        const char* description;
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string contentType;
        std::string reply;
        // Empty means the step sends nothing to the device, so the device is not read.
        std::string deviceGets;  // what the device must have received by then
    };
    // The device is read right after the write that sent its bytes.
    const Step steps[] = {
        {"open", "GET", "/serial/open?port=" + port + "&baudrate=115200", "", 200, "text/plain",
         "OK - " + port + " opened"},
        {"open again", "GET", "/serial/open?port=" + port, "", 200, "text/plain",
         port + " already opened"},
        {"nothing waiting", "GET", "/serial/read", "", 503, "text/plain", "Timeout"},
        {"a form-like body without query reaches the device unchanged", "POST", "/serial/write",
         "k=v", 200, "text/plain", "3", "k=v"},
        {"lines", "GET", "/serial/setline?DTR=1", "", 200, "application/octet-stream", "OK"},
        {"close", "GET", "/serial/close", "", 200, "text/plain", "Port closed"},
        {"close again", "GET", "/serial/close", "", 503, "text/plain", "No port opened"},
    };
    // SCOPED_TRACE puts the step's description into every failure below it.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.description);
        HttpResponse response = request(step.method, step.target, step.body);
        EXPECT_EQ(response.status, step.status);
        EXPECT_EQ(response.header("Content-Type").value_or(""), step.contentType);
        EXPECT_EQ(response.body, step.reply);
        // Only the write step sets deviceGets; the device is asked for exactly as many bytes as
        // expected, with 1000 as its second argument.
        if (!step.deviceGets.empty()) {
            EXPECT_EQ(device.receive(step.deviceGets.size(), 1000), step.deviceGets);
        }
    }
    // The agent's stderr log lines are checked only after all steps have run.
    EXPECT_TRUE(agent_.waitForStderr("[" + port + "] Port opened\n"));
    EXPECT_TRUE(agent_.waitForStderr("[" + port + "] 3 bytes written\n"));
    EXPECT_TRUE(agent_.waitForStderr("[" + port + "] Port closed\n"));
}

// The port is opened first so the listing has an open port that must come first.
TEST_F(AgentSerialTest, ListingIsJsonAndShowsOpenPortsFirst) {
    PtyDevice device;
    request("GET", "/serial/open?port=" + device.path());
    HttpResponse response = request("GET", "/serial");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json");
    std::string opening = "{\"ports\":[\"" + device.path() + "\"";
    // rfind with position 0 is a prefix test: the JSON has to begin with the opened port as its
    // first entry.
    EXPECT_EQ(response.body.rfind(opening, 0), 0u) << response.body;
    // The last two characters must close both the array and the object.
    EXPECT_EQ(response.body.substr(response.body.size() - 2), "]}");
}

TEST_F(AgentSerialTest, DevicesRawBytesModemLinesAndBreak) {
    HttpResponse devices = request("GET", "/serial/devices");
    EXPECT_EQ(devices.status, 200);
    EXPECT_EQ(devices.header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(devices.body.rfind("{\"devices\":[", 0), 0u) << devices.body;
    EXPECT_EQ(devices.body.substr(devices.body.size() - 2), "]}");

    PtyDevice device;
    const std::string& port = device.path();
    // A baud rate that is not a number is refused with 503 and "Error opening"; the reason appears
    // in the log checked at the end.
    HttpResponse refused = request("GET", "/serial/open?port=" + port + "&baudrate=abc");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Error opening " + port);
    // Just after the refused attempt, an open without a baud rate succeeds.
    EXPECT_EQ(request("GET", "/serial/open?port=" + port).status, 200);
    // The explicit length 5 keeps the embedded zero byte; the literal is split so that 'A' is not
    // read as another hex digit of \x7f.
    const std::string bytes(
        "\x01\0\xff\x7f"
        "A",
        5);
    device.send(bytes);
    // With raw=1 the bytes come back unchanged as octet-stream, including the zero, 0xff and 0x7f
    // bytes that a text reply would turn into spaces.
    HttpResponse raw = request("GET", "/serial/read?raw=1");
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.header("Content-Type").value_or(""), "application/octet-stream");
    EXPECT_EQ(raw.body, bytes);
    HttpResponse lines = request("GET", "/serial/lines");
    // A pseudo-terminal has no modem lines, so the lines query fails with 502 and the body
    // "Error".
    EXPECT_EQ(lines.status, 502) << "a pseudo-terminal has no modem lines";
    EXPECT_EQ(lines.body, "Error");
    // A break of 30 ms on the pseudo-terminal still answers 200 "OK" and is logged with its
    // duration.
    HttpResponse pause = request("GET", "/serial/break?duration=30");
    EXPECT_EQ(pause.status, 200);
    EXPECT_EQ(pause.body, "OK");
    EXPECT_TRUE(agent_.waitForStderr("Not opened: baud rate \"abc\" is not a positive number\n"));
    EXPECT_TRUE(agent_.waitForStderr("[" + port + "] Break of 30 ms sent\n"));
}

TEST_F(AgentSerialTest, TheSimulatorAnswersAtCommands) {
    SimulatorProcess simulator;
    // An empty path means the simulator never announced a device, so nothing after this line could
    // work.
    ASSERT_FALSE(simulator.path().empty());
    request("GET", "/serial/open?port=" + simulator.path());
    // eos is URL-encoded "OK\r\n"; the reply is the echoed "AT\r" followed by the simulator's
    // "\r\nOK\r\n", and it ends once the pattern is seen.
    HttpResponse response = request("POST", "/serial/write?eos=OK%0D%0A&timeout=2000", "AT\r");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "AT\r\r\nOK\r\n");
    // "hello" is only echoed, and OK never follows, so after 300 ms the capture answers 504
    // carrying the echoed bytes.
    response = request("POST", "/serial/write?eos=OK&timeout=300", "hello");
    EXPECT_EQ(response.status, 504) << "an echo without the pattern";
    EXPECT_EQ(response.body, "hello");
}

// An Origin header from another site makes the agent refuse with 403 and log the origin.
TEST_F(AgentSerialTest, CrossSiteRequestsAreRefused) {
    PtyDevice device;
    HttpResponse refused =
        request("GET", "/serial/open?port=" + device.path(), "", "Origin: http://evil.example\r\n");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Forbidden");
    EXPECT_TRUE(agent_.waitForStderr("Serial request refused: Origin: http://evil.example\n"));
    // The close answers "No port opened", which shows the refused open had no effect on the
    // device.
    EXPECT_EQ(request("GET", "/serial/close").body, "No port opened") << "nothing was opened";
    // A loopback origin with Sec-Fetch-Site set to same-origin is let through.
    HttpResponse own = request("GET", "/serial/open?port=" + device.path(), "",
                               "Origin: http://127.0.0.1:8886\r\nSec-Fetch-Site: same-origin\r\n");
    EXPECT_EQ(own.status, 200) << "the agent's own page passes";
}

// After the device hangs up, a plain read answers 502 "Error" and a capture answers "Error
// reading", yet the close and the listing still work.
TEST_F(AgentSerialTest, AVanishedDeviceAnswersErrorsAndTheAgentCarriesOn) {
    PtyDevice device;
    request("GET", "/serial/open?port=" + device.path());
    device.hangUp();
    HttpResponse response = request("GET", "/serial/read");
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.body, "Error");
    EXPECT_EQ(request("GET", "/serial/read?eos=OK").body, "Error reading");
    EXPECT_EQ(request("GET", "/serial/close").body, "Port closed");
    EXPECT_EQ(request("GET", "/serial").status, 200);
}

// The client waits 3000 ms longer than the bound, so a timeout seen here comes from the agent's
// capture limit and not from the client giving up.
TEST_F(AgentSerialTest, ACaptureWithoutTimeoutIsBounded) {
    PtyDevice device;
    request("GET", "/serial/open?port=" + device.path());
    auto start = std::chrono::steady_clock::now();
    HttpResponse response = request("GET", "/serial/read?eos=OK", "", "", kCaptureBoundMs + 3000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.status, 504);
    EXPECT_EQ(response.body, "Error reading");
    // The capture must have held the request for at least the bound before answering 504.
    EXPECT_GE(took, std::chrono::milliseconds(kCaptureBoundMs));
}

// The engine writes its log between loop steps; a capture holds the step for
// seconds, so what led to it must already be in the log file meanwhile.
TEST_F(AgentSerialTest, TheLogIsOnDiskWhileACaptureWaits) {
    PtyDevice device;
    request("GET", "/serial/open?port=" + device.path());
    // A fresh connection is used so the request can be sent without waiting for its answer, as
    // request() would.
    client_ = agent_.connect();
    ASSERT_TRUE(client_.send(quarvel_test::getRequest("/serial/read?eos=NEVER&timeout=3000")));
    // The log line for the request must appear within 2500 ms, while the 3000 ms capture is still
    // holding the answer back.
    ASSERT_TRUE(agent_.waitForStderr("] Request: serial/read?eos=NEVER&timeout=3000\n", 2500));
    std::string early;
    // staysQuiet with 0 checks that no answer has arrived yet; anything that did come is put into
    // early for the message.
    EXPECT_TRUE(client_.staysQuiet(0, &early)) << "the capture ended already: " << early;
    HttpResponse response;
    // 6000 ms leaves room for the 3000 ms capture to run out.
    ASSERT_EQ(client_.readResponse(response, 6000), ReadOutcome::Complete);
    EXPECT_EQ(response.status, 504);
}

}  // namespace
