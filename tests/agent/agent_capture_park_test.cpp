// End-of-string captures of the real agent wait beside everything else:
// other clients, other devices and static files are served meanwhile, each
// device's requests keep their order, and a capture's device or client
// going away mid-wait ends it cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/agent_process.h"
#include "tests/support/pty_device.h"

namespace {

using quarvel_test::AgentProcess;
using quarvel_test::AgentWorkDir;
using quarvel_test::HttpResponse;
using quarvel_test::kNeverWaitsMs;
using quarvel_test::kServedWhileWaitingMs;
using quarvel_test::monotonicMs;
using quarvel_test::NetworkNamespace;
using quarvel_test::RawClient;
using quarvel_test::ReadOutcome;

// The listing tries to open every candidate device, which may take longer
// on a busy machine; what matters is that it does not wait for the capture.
constexpr int64_t kListingWhileWaitingMs = 1000;

// The fixture serves index.html from the app directory; open checks for 200, and startCapture only
// sends, so a capture's silence can be tested while it waits.
class AgentCaptureParkTest : public quarvel_test::RunningAgentTest {
   protected:
    void SetUp() override {
        workDir_.writeAppFile("index.html", "<p>app</p>");
        RunningAgentTest::SetUp();
    }

    // One request on a fresh connection, answered in full.
    HttpResponse fetch(const std::string& method, const std::string& target,
                       const std::string& body = "", int timeoutMs = 3000) {
        RawClient client = agent_.connect();
        return exchange(client, method, target, body, timeoutMs);
    }
    // exchange works on the caller's client, and fetch wraps it around a fresh connection; each
    // sends one request and reads one complete answer.
    HttpResponse exchange(RawClient& client, const std::string& method, const std::string& target,
                          const std::string& body = "", int timeoutMs = 3000) {
        HttpResponse response;
        EXPECT_TRUE(client.send(quarvel_test::agentRequestText(method, target, body)));
        // The target in the failure message names which request did not complete.
        EXPECT_EQ(client.readResponse(response, timeoutMs), ReadOutcome::Complete) << target;
        return response;
    }
    void open(const PtyDevice& device) {
        // ASSERT in a void helper ends only the helper; the calling test goes on after a failed
        // open.
        ASSERT_EQ(fetch("GET", "/serial/open?port=" + device.path()).status, 200);
    }
    // Sends a capture and returns its client; the answer is read later.
    RawClient startCapture(const std::string& target) {
        RawClient client = agent_.connect();
        EXPECT_TRUE(client.send(quarvel_test::agentRequestText("GET", target)));
        return client;
    }
};

TEST_F(AgentCaptureParkTest, OthersAreServedWhileACaptureWaits) {
    PtyDevice silent;
    PtyDevice other;
    open(other);
    open(silent);
    // Taken before the capture is sent; its answer must land between 2000 and 3000 ms after this.
    int64_t start = monotonicMs();
    // The silent device never sends OK, so this capture can only end by its 2000 ms timeout.
    RawClient capture = startCapture("/serial/read?eos=OK&timeout=2000&port=" + silent.path());
    ASSERT_TRUE(capture.staysQuiet(200));
    struct Case {
        const char* description;
        std::string target;
        std::string body;
        // withinMs bounds the fastest try; the listing gets the looser kListingWhileWaitingMs.
        int64_t withinMs;
        PtyDevice* feeds;  // sends the body before each try; null = none
    };
    const Case cases[] = {
        {"a static file", "/index.html", "<p>app</p>", kServedWhileWaitingMs, nullptr},
        {"reads of another device", "/serial/read?port=" + other.path(), "abc",
         kServedWhileWaitingMs, &other},
        {"the listing", "/serial", "", kListingWhileWaitingMs, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        HttpResponse response;
        int64_t fastest = INT64_MAX;
        // Every try must finish under kNeverWaitsMs, while only the fastest must meet withinMs, so
        // a single slow try does not fail the case.
        for (int i = 0; i < quarvel_test::kServedWhileWaitingTries; ++i) {
            // A read takes the bytes it returns, so the other device sends abc again before every
            // try.
            if (c.feeds != nullptr) c.feeds->send(c.body);
            int64_t took = timedFetch(c.target, &response);
            EXPECT_LT(took, kNeverWaitsMs);
            fastest = std::min(fastest, took);
        }
        EXPECT_LE(fastest, c.withinMs);
        EXPECT_EQ(response.status, 200);
        // The listing's expected body is empty, and an empty expectation skips the body check, so
        // only its status is tested.
        if (!c.body.empty()) {
            EXPECT_EQ(response.body, c.body);
        }
    }
    HttpResponse answer;
    ASSERT_EQ(capture.readResponse(answer, 4000), ReadOutcome::Complete);
    int64_t took = monotonicMs() - start;
    // A capture whose timeout runs out without the pattern answers 504 with Error reading.
    EXPECT_EQ(answer.status, 504);
    EXPECT_EQ(answer.body, "Error reading");
    // The elapsed time must be at least the 2000 ms timeout and at most 1000 ms past it.
    EXPECT_GE(took, 2000);
    EXPECT_LE(took, 3000);
}

TEST_F(AgentCaptureParkTest, CapturesOnTwoDevicesEndIndependently) {
    PtyDevice first;
    PtyDevice second;
    open(first);
    open(second);
    int64_t start = monotonicMs();
    // The capture on the first device is sent before the one on the second, so if a capture
    // blocked every later one, early would be held until late ends.
    RawClient late = startCapture("/serial/read?eos=OK&timeout=3000&port=" + first.path());
    RawClient early = startCapture("/serial/read?eos=OK&timeout=3000&port=" + second.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Only the second device gets its pattern, after 500 ms; the first is still waiting.
    second.send("2:OK", false);
    HttpResponse answer;
    ASSERT_EQ(early.readResponse(answer), ReadOutcome::Complete);
    EXPECT_EQ(answer.body, "2:OK");
    EXPECT_EQ(answer.status, 200);
    int64_t earlyAt = monotonicMs() - start;
    EXPECT_GE(earlyAt, 500);
    // Under 1500 ms is far short of the first capture's 3000 ms timeout.
    EXPECT_LT(earlyAt, 1500) << "the second device's capture did not wait for the first";
    // The first capture still ends on its pattern, not its timeout.
    first.send("1:OK", false);
    ASSERT_EQ(late.readResponse(answer), ReadOutcome::Complete);
    EXPECT_EQ(answer.body, "1:OK");
    EXPECT_EQ(answer.status, 200);
    // Both answers are four bytes, so this log line fits either device.
    EXPECT_TRUE(agent_.waitForStderr("] 4 bytes read\n"));
}

TEST_F(AgentCaptureParkTest, APatternArrivingLaterGetsExactlyTheBytes) {
    PtyDevice device;
    open(device);
    int64_t start = monotonicMs();
    RawClient capture = agent_.connect();
    // %0D%0A is CR LF, so the pattern is OK CR LF; the POST body AT plus CR is written to the
    // device first, and the capture then waits for the pattern.
    ASSERT_TRUE(capture.send(
        quarvel_test::agentRequestText("POST", "/serial/write?eos=OK%0D%0A&timeout=3000", "AT\r")));
    // These three bytes match the 3 bytes written log line checked at the end.
    EXPECT_EQ(device.receive(3, 2000), "AT\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The ten bytes are an echo, a 0x01 control byte and OK CR LF, arriving 500 ms after the
    // write; the pattern ends exactly at the last byte.
    device.send(std::string("AT\r\r\n\x01OK\r\n", 10), false);
    HttpResponse answer;
    ASSERT_EQ(capture.readResponse(answer), ReadOutcome::Complete);
    EXPECT_GE(monotonicMs() - start, 500);
    EXPECT_EQ(answer.status, 200);
    // The control byte and the CR and LF come back untouched.
    EXPECT_EQ(answer.body, std::string("AT\r\r\n\x01OK\r\n", 10)) << "a write's answer is raw";
    EXPECT_TRUE(agent_.waitForStderr("] 3 bytes written\n"));
}

TEST_F(AgentCaptureParkTest, RequestsForTheCapturingDeviceAreAnsweredAfterItInOrder) {
    PtyDevice device;
    open(device);
    RawClient capture = startCapture("/serial/read?eos=OK&timeout=3000");
    // The x comes before the pattern, so the answer must also hold bytes that were there before OK
    // arrived.
    device.send("x", false);
    ASSERT_TRUE(capture.staysQuiet(200));
    RawClient read = agent_.connect();
    ASSERT_TRUE(read.send(quarvel_test::agentRequestText("GET", "/serial/read")));
    ASSERT_TRUE(read.staysQuiet(100)) << "a read of the capturing device waits";
    RawClient close = agent_.connect();
    ASSERT_TRUE(close.send(quarvel_test::agentRequestText("GET", "/serial/close")));
    ASSERT_TRUE(close.staysQuiet(100)) << "a close of the capturing device waits";
    // OK completes the capture's pattern; only then may the queued read and close run, in the
    // order they came.
    device.send("OK", false);
    HttpResponse answer;
    ASSERT_EQ(capture.readResponse(answer), ReadOutcome::Complete);
    EXPECT_EQ(answer.body, "xOK");
    ASSERT_EQ(read.readResponse(answer), ReadOutcome::Complete);
    EXPECT_EQ(answer.body, "Timeout") << "the capture's bytes were not taken by the read";
    ASSERT_EQ(close.readResponse(answer), ReadOutcome::Complete);
    EXPECT_EQ(answer.body, "Port closed");
    std::string log = agent_.stderrText();
    // The log order of 3 bytes read, then 0 bytes read, then Port closed shows the three requests
    // for the device ran one after another in arrival order.
    size_t captured = log.find("] 3 bytes read\n");
    size_t readLine = log.find("] 0 bytes read\n");
    size_t closed = log.find("] Port closed\n");
    ASSERT_NE(captured, std::string::npos) << log;
    EXPECT_LT(captured, readLine) << log;
    EXPECT_LT(readLine, closed) << log;
}

TEST_F(AgentCaptureParkTest, ACaptureWhoseDeviceOrClientGoesAway) {
    {
        SCOPED_TRACE("the device goes away: the capture ends at once");
        PtyDevice device;
        open(device);
        int64_t start = monotonicMs();
        RawClient capture = startCapture("/serial/read?eos=OK&timeout=4000");
        ASSERT_TRUE(capture.staysQuiet(200));
        // The hang-up comes 200 ms into a 4000 ms capture; an answer under 2000 ms shows the
        // capture did not wait out its timeout.
        device.hangUp();
        HttpResponse answer;
        ASSERT_EQ(capture.readResponse(answer), ReadOutcome::Complete);
        EXPECT_LT(monotonicMs() - start, 2000);
        EXPECT_EQ(answer.status, 504);
        EXPECT_EQ(answer.body, "Error reading");
        // The close still answers Port closed after the device vanished.
        EXPECT_EQ(fetch("GET", "/serial/close").body, "Port closed");
    }
    {
        SCOPED_TRACE("the client goes away: its slot is freed, the bytes stay");
        PtyDevice device;
        open(device);
        RawClient capture = startCapture("/serial/read?eos=OK&timeout=4000");
        // ab does not end the capture, since OK never comes.
        device.send("ab", false);
        ASSERT_TRUE(capture.staysQuiet(200));
        capture.close();
        // The test waits for the agent to log the client's close before going on, so the read
        // below follows it.
        EXPECT_TRUE(agent_.waitForStderr("socket closed by client\n"));
        device.send("cd");
        HttpResponse response;
        // A plain read answered within 1000 ms returns both ab and cd: the abandoned capture
        // released the device and took none of its bytes.
        EXPECT_LE(timedFetch("/serial/read", &response), 1000) << "the device is free again";
        EXPECT_EQ(response.body, "abcd");
    }
}

}  // namespace
