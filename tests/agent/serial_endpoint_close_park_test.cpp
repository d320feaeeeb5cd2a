// A close whose device still has output queued waits for it inside the
// running engine: other clients and other devices are served meanwhile,
// requests for the closing device wait behind it, and a client that goes
// away still gets its device closed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/agent/serial_test_support.h"
#include "tests/support/engine_harness.h"

namespace {

using namespace quarvel_test;

constexpr char kClosing[] = "/dev/ttyUSB0";
constexpr char kOther[] = "/dev/ttyUSB1";
// Longest time a request that needs no device may take while a close waits.
constexpr int kPromptMs = 1000;
// Queued bytes that would take minutes at 1 ms each: the close may wait its
// longest, 2 s, and the queue empties only when a test says so.
constexpr int32_t kSlowQueue = 100000;

uint32_t serveFakeSerial(HandlerCall* call) {
    return serveSerialRequest(static_cast<SerialEndpoint*>(call->handlerContext), call);
}

class SerialCloseParkTest : public ::testing::Test {
   protected:
    void SetUp() override {
        fake_.facility.present = {kClosing, kOther};
        engine_.addRoute("serial", serveFakeSerial, &fake_.endpoint);
        engine_.writeFile("page.html", "<p>page</p>");
        ASSERT_TRUE(engine_.start());
        for (const char* device : {kOther, kClosing}) {
            ASSERT_EQ(fetch(std::string("/serial/open?port=") + device).status, 200);
        }
    }

    RawClient send(const std::string& target) {
        RawClient client(engine_.port());
        EXPECT_TRUE(client.send(getRequest(target)));
        return client;
    }
    HttpResponse answer(RawClient& client, int timeoutMs = kDefaultTimeoutMs) {
        HttpResponse response;
        EXPECT_EQ(client.readResponse(response, timeoutMs), ReadOutcome::Complete);
        return response;
    }
    HttpResponse fetch(const std::string& target) {
        RawClient client = send(target);
        return answer(client, kPromptMs);
    }
    // Device records are the loop's: look at them while it is paused.
    void onDevice(const char* name, const std::function<void(FakeDevice*)>& fn) {
        engine_.withLoopPaused([&] { fn(fake_.facility.device(name)); });
    }
    bool deviceClosed(const char* name) {
        bool closed = false;
        onDevice(name, [&](FakeDevice* device) { closed = device->closed; });
        return closed;
    }
    // Whether the close has parked, holding its device (nothing else holds one here).
    bool closeWaits() {
        bool waits = false;
        engine_.withLoopPaused([&] {
            for (const DeviceActivity& activity : fake_.endpoint.devices) {
                waits = waits || activity.holder != nullptr;
            }
        });
        return waits;
    }
    std::string endpointLog() {
        std::string text;
        engine_.withLoopPaused([&] { text = fake_.log.take(); });
        return text;
    }

    FakeEndpoint fake_;
    EngineHarness engine_;
};

TEST_F(SerialCloseParkTest, OthersAreServedWhileQueuedOutputLeaves) {
    onDevice(kClosing, [](FakeDevice* device) { device->pending = {kSlowQueue}; });
    RawClient closing = send(std::string("/serial/close?port=") + kClosing);
    ASSERT_TRUE(waitUntil([&] { return closeWaits(); }));

    EXPECT_EQ(fetch("/page.html").status, 200);
    fetch(std::string("/serial/read?port=") + kOther);  // another device answers at once
    EXPECT_EQ(fetch("/serial").status, 200);
    RawClient queuedRead = send(std::string("/serial/read?port=") + kClosing);
    EXPECT_FALSE(deviceClosed(kClosing)) << "the output has not left yet";
    EXPECT_TRUE(queuedRead.staysQuiet(50)) << "a request for the closing device waits behind it";

    onDevice(kClosing, [](FakeDevice* device) { device->pending = {0}; });
    HttpResponse closed = answer(closing);
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, "Port closed");
    HttpResponse read = answer(queuedRead);
    EXPECT_EQ(read.status, 503);
    EXPECT_EQ(read.body, "No port opened") << "served as if the port had closed before it came";
    EXPECT_TRUE(deviceClosed(kClosing));
    EXPECT_FALSE(deviceClosed(kOther));
    EXPECT_EQ(endpointLog().find("discarded"), std::string::npos);
}

TEST_F(SerialCloseParkTest, StuckOutputIsDiscardedWhenItsTimeIsUp) {
    // 100 bytes at 1 ms each that never leave: 100 ms plus 100 ms of slack.
    onDevice(kClosing, [](FakeDevice* device) { device->pending = {100}; });
    int64_t sent = monotonicMs();
    RawClient closing = send(std::string("/serial/close?port=") + kClosing);
    HttpResponse closed = answer(closing);
    EXPECT_GE(monotonicMs() - sent, 200);
    EXPECT_EQ(closed.body, "Port closed");
    std::string log = endpointLog();
    size_t discarded = log.find(std::string("[") + kClosing + "] 100 bytes not sent, discarded\n");
    size_t closedLine = log.find(std::string("[") + kClosing + "] Port closed\n");
    EXPECT_NE(discarded, std::string::npos) << log;
    EXPECT_LT(discarded, closedLine) << log;
}

TEST_F(SerialCloseParkTest, AnOpenOfTheClosingDeviceOpensItAfresh) {
    onDevice(kClosing, [](FakeDevice* device) { device->pending = {kSlowQueue}; });
    RawClient closing = send(std::string("/serial/close?port=") + kClosing);
    ASSERT_TRUE(waitUntil([&] { return closeWaits(); }));
    RawClient reopening = send(std::string("/serial/open?port=") + kClosing);
    EXPECT_TRUE(reopening.staysQuiet(50)) << "not \"already opened\" for a port about to go";

    onDevice(kClosing, [](FakeDevice* device) { device->pending = {0}; });
    EXPECT_EQ(answer(closing).body, "Port closed");
    HttpResponse reopened = answer(reopening);
    EXPECT_EQ(reopened.status, 200);
    EXPECT_EQ(reopened.body, std::string("OK - ") + kClosing + " opened");
    EXPECT_FALSE(deviceClosed(kClosing)) << "the newest port of the device is open";
}

TEST_F(SerialCloseParkTest, AClientThatGoesAwayStillHasItsDeviceClosed) {
    onDevice(kClosing, [](FakeDevice* device) { device->pending = {kSlowQueue}; });
    RawClient closing = send(std::string("/serial/close?port=") + kClosing);
    ASSERT_TRUE(waitUntil([&] { return closeWaits(); }));
    RawClient queuedRead = send(std::string("/serial/read?port=") + kClosing);
    closing.abort();

    EXPECT_TRUE(waitUntil([&] { return deviceClosed(kClosing); }, kPromptMs));
    HttpResponse read = answer(queuedRead, kPromptMs);
    EXPECT_EQ(read.body, "No port opened");
    std::string log = endpointLog();
    EXPECT_NE(log.find(std::string("[") + kClosing + "] 100000 bytes not sent, discarded\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("[") + kClosing + "] Port closed\n"), std::string::npos) << log;
}

}  // namespace
