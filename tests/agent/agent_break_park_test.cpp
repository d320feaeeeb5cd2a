// Breaks of the real agent wait beside everything else: other clients and
// devices are served while a line is in break, requests for the device wait
// behind it, and a client that goes away mid-break does not leave the line
// in break.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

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

// A break answers no earlier than its duration, less the clock's rounding.
constexpr int64_t kBreakMs = 2000;
// The 100 ms between kBreakMs and this bound is the allowance for the clock's rounding, so a break
// answered at 1950 ms still passes.
constexpr int64_t kBreakAtLeastMs = 1900;

class AgentBreakParkTest : public quarvel_test::RunningAgentTest {
   protected:
    void SetUp() override {
        // The page is written before RunningAgentTest::SetUp brings the agent up, so it is in
        // place when the static-file case asks for it and its exact text can be compared.
        workDir_.writeAppFile("index.html", "<p>app</p>");
        RunningAgentTest::SetUp();
    }
    // Sends a request and returns its client; the answer is read later.
    RawClient start(const std::string& target) {
        RawClient client = agent_.connect();
        EXPECT_TRUE(client.send(quarvel_test::agentRequestText("GET", target)));
        return client;
    }
    // ASSERT inside a void helper returns only from the helper, so a failed open marks the test
    // failed but the calling test still goes on.
    void open(const PtyDevice& device) {
        HttpResponse response;
        timedFetch("/serial/open?port=" + device.path(), &response);
        ASSERT_EQ(response.status, 200);
    }
};

TEST_F(AgentBreakParkTest, OthersAreServedWhileABreakLasts) {
    PtyDevice breaking;
    PtyDevice other;
    open(other);
    open(breaking);
    // Taken before the break is sent, so the elapsed time checked at the end spans the whole
    // break.
    int64_t begin = monotonicMs();
    RawClient pause =
        start("/serial/break?duration=" + std::to_string(kBreakMs) + "&port=" + breaking.path());
    // 200 ms of silence shows the 2000 ms break is under way and unanswered, so the cases below
    // run while it lasts.
    ASSERT_TRUE(pause.staysQuiet(200));
    struct Case {
        const char* description;
        std::string target;
        std::string body;
        PtyDevice* feeds;  // sends the body before each try; null = none
    };
    const Case cases[] = {
        {"a static file", "/index.html", "<p>app</p>", nullptr},
        {"reads of another device", "/serial/read?port=" + other.path(), "abc", &other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        HttpResponse response;
        int64_t fastest = INT64_MAX;
        // Every try must stay under kNeverWaitsMs, but only the fastest must meet
        // kServedWhileWaitingMs, so one slow try on a busy machine does not fail the case.
        for (int i = 0; i < quarvel_test::kServedWhileWaitingTries; ++i) {
            // The other device sends the body again before each try, since a read takes the bytes
            // it returns and the next read would otherwise find nothing.
            if (c.feeds != nullptr) c.feeds->send(c.body);
            int64_t took = timedFetch(c.target, &response);
            EXPECT_LT(took, kNeverWaitsMs);
            fastest = std::min(fastest, took);
        }
        EXPECT_LE(fastest, kServedWhileWaitingMs);
        // Status and body are checked on the last try only.
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.body);
    }
    HttpResponse answer;
    // The answer may take up to 4000 ms, because it cannot come before the break ends, about 2000
    // ms after begin.
    ASSERT_EQ(pause.readResponse(answer, 4000), ReadOutcome::Complete);
    EXPECT_GE(monotonicMs() - begin, kBreakAtLeastMs);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "OK");
    EXPECT_TRUE(agent_.waitForStderr("[" + breaking.path() + "] Break of 2000 ms sent\n"));
}

TEST_F(AgentBreakParkTest, ACloseWaitsForTheBreakToEnd) {
    PtyDevice device;
    open(device);
    // No port is named, here or in the close below; the test opens just this one device.
    RawClient pause = start("/serial/break?duration=1000");
    ASSERT_TRUE(pause.staysQuiet(200));
    RawClient close = start("/serial/close");
    // The close is sent 200 ms into a 1000 ms break, so 300 ms of silence shows it is held, not
    // refused.
    ASSERT_TRUE(close.staysQuiet(300)) << "a close of the breaking device waits";
    HttpResponse answer;
    ASSERT_EQ(pause.readResponse(answer), ReadOutcome::Complete);
    EXPECT_EQ(answer.body, "OK");
    ASSERT_EQ(close.readResponse(answer), ReadOutcome::Complete);
    EXPECT_EQ(answer.body, "Port closed");
    std::string log = agent_.stderrText();
    size_t sent = log.find("] Break of 1000 ms sent\n");
    ASSERT_NE(sent, std::string::npos) << log;
    // In stderr the break's line must come before the close's, so the port was not closed under
    // the running break.
    EXPECT_LT(sent, log.find("] Port closed\n")) << log;
}

TEST_F(AgentBreakParkTest, ABreakWhoseClientGoesAwayEndsAtOnce) {
    PtyDevice device;
    open(device);
    RawClient pause = start("/serial/break?duration=4000");
    ASSERT_TRUE(pause.staysQuiet(200));
    // The client leaves 200 ms into a 4000 ms break; the log line below shows the agent ended the
    // break early instead of running it out.
    pause.close();
    EXPECT_TRUE(agent_.waitForStderr("] Break cut short: ["));
    HttpResponse response;
    // A 1 ms break answered quickly shows the device is no longer held by the abandoned one, which
    // would otherwise have lasted until about 4000 ms.
    EXPECT_LT(timedFetch("/serial/break?duration=1", &response), kNeverWaitsMs)
        << "the device is free again";
    EXPECT_EQ(response.body, "OK");
}

}  // namespace
