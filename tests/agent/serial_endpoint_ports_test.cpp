// The serial endpoint's port handling against a fake facility: which
// requests it claims, the listing, "/open", "/close" and port selection.
#include <gtest/gtest.h>

#include "http/response_header.h"
#include "tests/agent/serial_test_support.h"

namespace {

// Exactly kMaxDeviceName characters, counting the 5 of "/dev/".
const std::string kLongestName = "/dev/" + std::string(kMaxDeviceName - 5, 'x');
// One character over the limit.
const std::string kTooLongName = kLongestName + "y";

// A name that would write a "Port opened" line of its own.
const std::string kForgingName = "x\n[/dev/ttyUSB0] Port opened";

// Both long names are present, so refusing kTooLongName comes from the endpoint, not the facility.
// The C++ literal "\\\\.\\COM10" is the prefixed form that a client's "COM10" opens. "COM9" is
// present only as it stands.
void makeDevicesPresent(FakeFacility* facility) {
    facility->present = {"/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyS1", "\\\\.\\COM10",
                         "COM9",         kLongestName, kTooLongName, kForgingName};
}

// A result of 0 means the endpoint did not claim the request and it falls through;
// CONN_FROM_BUFFER means the endpoint answered it. Targets are relative to the endpoint's prefix,
// so "" is the bare prefix.
TEST(SerialEndpointClaims, OnlyTheTabledSubPathsAreClaimed) {
    struct Case {
        const char* description;
        bool portOpen;
        TestRequest request;
        bool claimed;
    };
    // A POST "/write" with no body is not claimed; the same request with a body is.
    TestRequest emptyWrite{"/write"};
    emptyWrite.post = true;
    TestRequest bodyWrite{"/write"};
    bodyWrite.post = true;
    bodyWrite.body = "x";
    const Case cases[] = {
        {"the bare prefix lists", false, {""}, true},
        {"a query without sub-path lists", false, {"?port=x"}, true},
        {"a trailing slash is another sub-path", false, {"/"}, false},
        {"sub-paths compare case-sensitively", false, {"/Open"}, false},
        {"an unknown sub-path falls through to files", false, {"/list"}, false},
        {"a longer sub-path is not a prefix match", false, {"/readx"}, false},
        {"/read is claimed without a port", false, {"/read"}, true},
        {"/open is claimed", false, {"/open"}, true},
        {"/close is claimed without a port", false, {"/close"}, true},
        {"/write without a declared body is not claimed", true, emptyWrite, false},
        {"/write with a body is claimed", true, bodyWrite, true},
        {"/setline with no current port is not claimed", false, {"/setline?DTR=1"}, false},
        {"/setline with a current port is claimed", true, {"/setline?DTR=1"}, true},
        {"/devices is claimed", false, {"/devices"}, true},
        {"/lines is claimed without a port", false, {"/lines"}, true},
        {"/break is claimed without a port", false, {"/break?duration=1"}, true},
        {"/device is another sub-path", false, {"/device"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FakeEndpoint fake;
        makeDevicesPresent(&fake.facility);
        // Cases that need a current port ("/write", "/setline") open /dev/ttyS0 first.
        if (c.portOpen) get(&fake.endpoint, "/open?port=/dev/ttyS0");
        Outcome outcome = runRequest(&fake.endpoint, c.request);
        EXPECT_EQ(outcome.result, c.claimed ? CONN_FROM_BUFFER : 0u);
    }
}

TEST(SerialEndpointListing, ListsOpenPortsThenAvailableDevicesAsJson) {
    struct Case {
        const char* description;
        std::vector<std::string> opened;     // ports opened first, in order
        std::vector<std::string> available;  // what the facility offers
        int32_t capacity;
        std::string reply;
    };
    // Open ports come first, then whatever the facility reports as available, with no removal of
    // duplicates.
    const Case cases[] = {
        {"nothing open, nothing available: an empty list", {}, {}, 4096, R"({"ports":[]})"},
        {"open ports come first, one comma between names",
         {"/dev/ttyUSB0"},
         {"/dev/ttyS0"},
         4096,
         R"({"ports":["/dev/ttyUSB0","/dev/ttyS0"]})"},
        {"an open device the probe also opens is listed twice",
         {"/dev/ttyS0"},
         {"/dev/ttyS0"},
         4096,
         R"({"ports":["/dev/ttyS0","/dev/ttyS0"]})"},
        {"a prefixed device is shown by the name the client used",
         {"COM10"},
         {},
         4096,
         R"({"ports":["COM10"]})"},
        {"quotes, backslashes and control bytes are escaped",
         {},
         {"a\"b\\c\x01\n"},
         4096,
         R"({"ports":["a\"b\\c\u0001\u000a"]})"},
        {"UTF-8 passes, bytes that are not UTF-8 become U+FFFD",
         {},
         {"caf\xc3\xa9", "x\xff\xc3"},
         4096,
         R"({"ports":["café","x\ufffd\ufffd"]})"},
        {"a name that does not fit is dropped whole",
         {},
         {"/dev/ttyS0", "/dev/ttyS1"},
         30,
         R"({"ports":["/dev/ttyS0"]})"},
        {"the closing survives when no name fits", {}, {"/dev/ttyS0"}, 14, R"({"ports":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FakeEndpoint fake;
        makeDevicesPresent(&fake.facility);
        for (const std::string& name : c.opened) get(&fake.endpoint, "/open?port=" + name);
        // Set after the opens, so it is what the facility reports at listing time.
        fake.facility.available = c.available;
        fake.log.take();
        // The bare prefix, which the claims test shows is answered with the listing.
        TestRequest request{""};
        request.capacity = c.capacity;
        Outcome outcome = runRequest(&fake.endpoint, request);
        EXPECT_EQ(outcome.result, CONN_FROM_BUFFER);
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.contentType, FILETYPE_JSON);
        EXPECT_TRUE(outcome.bounded);
        EXPECT_EQ(fake.log.take(), "") << "a listing writes no log line";
    }
}

// One request of a scenario and everything it must answer and log.
struct Step {
    std::string target;
    std::string reply;
    int32_t status;
    std::string log;
};

// Steps share one FakeEndpoint, so each step sees the open and current ports the earlier steps
// left.
struct Scenario {
    const char* description;
    std::vector<Step> steps;
};

void runScenario(const Scenario& scenario) {
    SCOPED_TRACE(scenario.description);
    FakeEndpoint fake;
    makeDevicesPresent(&fake.facility);
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        // Step numbers start at 1 in failure traces.
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.target);
        Outcome outcome = get(&fake.endpoint, step.target);
        EXPECT_EQ(outcome.result, CONN_FROM_BUFFER);
        EXPECT_EQ(outcome.reply, step.reply);
        EXPECT_EQ(outcome.status, step.status);
        EXPECT_EQ(outcome.contentType, FILETYPE_TEXT);
        EXPECT_TRUE(outcome.bounded);
        EXPECT_EQ(fake.log.take(), step.log);
    }
}

TEST(SerialEndpointOpenClose, RepliesStatusesAndLogLines) {
    // Failed opens answer 503 with "Error opening " plus the name and log nothing. "/close" with
    // no current port answers 503 "No port opened".
    const Scenario scenarios[] = {
        {"a second /open of the same port changes nothing",
         {{"/open?port=/dev/ttyUSB0", "OK - /dev/ttyUSB0 opened", 200,
           "[/dev/ttyUSB0] Port opened\n"},
          {"/open?port=/dev/ttyUSB0", "/dev/ttyUSB0 already opened", 200, ""},
          {"/close", "Port closed", 200, "[/dev/ttyUSB0] Port closed\n"}}},
        {"a failed /open leaves no current port and logs nothing",
         {{"/open?port=/dev/ttyACM7", "Error opening /dev/ttyACM7", 503, ""},
          {"/close", "No port opened", 503, ""}}},
        {"/open without a port tries the empty name", {{"/open", "Error opening ", 503, ""}}},
        {"COM10 opens the prefixed device and is selected by its plain name",
         {{"/open?port=COM10", "OK - COM10 opened", 200, "[\\x5C\\x5C.\\x5CCOM10] Port opened\n"},
          {"/open?port=COM10", "COM10 already opened", 200, ""}}},
        {"names from clients are logged with control bytes escaped",
         {{"/open?port=x%0A%5B%2Fdev%2FttyUSB0%5D%20Port%20opened",
           "OK - " + kForgingName + " opened", 200,
           "[x\\x0A[/dev/ttyUSB0] Port opened] Port opened\n"},
          {"/close", "Port closed", 200, "[x\\x0A[/dev/ttyUSB0] Port opened] Port closed\n"}}},
        {"COM9 is used as it is",
         {{"/open?port=COM9", "OK - COM9 opened", 200, "[COM9] Port opened\n"}}},
        {"/close acts on the current port, not on the one named",
         {{"/open?port=/dev/ttyUSB0", "OK - /dev/ttyUSB0 opened", 200,
           "[/dev/ttyUSB0] Port opened\n"},
          {"/close?port=/dev/ttyS5", "Port closed", 200, "[/dev/ttyUSB0] Port closed\n"},
          {"/close", "No port opened", 503, ""}}},
        {"several devices: /open makes the new one current, port= moves between them",
         {{"/open?port=/dev/ttyUSB0", "OK - /dev/ttyUSB0 opened", 200,
           "[/dev/ttyUSB0] Port opened\n"},
          {"/open?port=/dev/ttyS0", "OK - /dev/ttyS0 opened", 200, "[/dev/ttyS0] Port opened\n"},
          {"/close", "Port closed", 200, "[/dev/ttyS0] Port closed\n"},
          {"/close", "No port opened", 503, ""},
          {"/close?port=/dev/ttyUSB0", "Port closed", 200, "[/dev/ttyUSB0] Port closed\n"}}},
        {"a failed /open while a port is current leaves none current",
         {{"/open?port=/dev/ttyUSB0", "OK - /dev/ttyUSB0 opened", 200,
           "[/dev/ttyUSB0] Port opened\n"},
          {"/open?port=/dev/nothing", "Error opening /dev/nothing", 503, ""},
          {"/read", "No port opened", 503, ""},
          {"/read?port=/dev/ttyUSB0", "Timeout", 503, "[/dev/ttyUSB0] 0 bytes read\n"}}},
        {"a 255-character name opens whole and is shown whole",
         {{"/open?port=" + kLongestName, "OK - " + kLongestName + " opened", 200,
           "[" + kLongestName + "] Port opened\n"},
          {"/open?port=" + kLongestName, kLongestName + " already opened", 200, ""}}},
        {"a longer name is refused, not cut",
         {{"/open?port=" + kTooLongName, "Error opening " + kTooLongName, 503, ""}}},
    };
    for (const Scenario& scenario : scenarios) runScenario(scenario);
}

// "/open" of an open port whose device has gone (unplugged) closes the dead
// handle and opens the path afresh; while the device is missing it fails.
TEST(SerialEndpointOpenClose, AGoneDeviceIsOpenedAfresh) {
    // Opens ttyUSB0 and then ttyS0, so the port under test is open but not current when it is
    // opened again.
    struct Case {
        const char* description;
        bool gone;     // the open port's device has gone
        bool present;  // the path opens again now
        std::string reply;
        int32_t status;
        std::string log;
    };
    const Case cases[] = {
        {"a healthy port stays as it is", false, true, "/dev/ttyUSB0 already opened", 200, ""},
        {"plugged in again: reopened", true, true, "OK - /dev/ttyUSB0 opened", 200,
         "[/dev/ttyUSB0] Port closed\n[/dev/ttyUSB0] Port opened\n"},
        {"still missing: the dead handle goes, the open fails", true, false,
         "Error opening /dev/ttyUSB0", 503, "[/dev/ttyUSB0] Port closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FakeEndpoint fake;
        makeDevicesPresent(&fake.facility);
        ASSERT_EQ(get(&fake.endpoint, "/open?port=/dev/ttyUSB0").status, 200);
        ASSERT_EQ(get(&fake.endpoint, "/open?port=/dev/ttyS0").status, 200);  // now current
        FakeDevice* first = fake.facility.device("/dev/ttyUSB0");
        first->gone = c.gone;
        // Taking the path out of `present` makes the fresh open fail.
        if (!c.present) fake.facility.present.erase("/dev/ttyUSB0");
        fake.log.take();
        Outcome outcome = get(&fake.endpoint, "/open?port=/dev/ttyUSB0");
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(fake.log.take(), c.log);
        // Only a gone device's handle is closed; a healthy one is kept as it is.
        EXPECT_EQ(first->closed, c.gone) << "the dead handle is closed";
        size_t open = fake.endpoint.registry.openPorts.size();
        // Two when the path reopens or was never dropped (ttyS0 and ttyUSB0). One when the dead
        // handle was closed and the reopen failed.
        EXPECT_EQ(open, c.present ? 2u : 1u);
        std::string current = fake.endpoint.registry.currentPort != nullptr
                                  ? fake.endpoint.registry.currentPort->deviceName()
                                  : "";
        // Even the "already opened" answer makes ttyUSB0 current, while a failed reopen leaves no
        // port current.
        EXPECT_EQ(current, c.present ? "/dev/ttyUSB0" : "");
        // "port=" selects ttyS0 so its close shows it was untouched.
        EXPECT_EQ(get(&fake.endpoint, "/close?port=/dev/ttyS0").reply, "Port closed")
            << "the other device stays open";
    }
}

// The unknown sub-path is not claimed (result 0), yet its "port=" still makes ttyUSB0 current. So
// the next plain "/close" closes ttyUSB0, not ttyS0, which was current before.
TEST(SerialEndpointOpenClose, UnclaimedRequestSelectsTheNamedPort) {
    FakeEndpoint fake;
    makeDevicesPresent(&fake.facility);
    get(&fake.endpoint, "/open?port=/dev/ttyUSB0");
    get(&fake.endpoint, "/open?port=/dev/ttyS0");
    fake.log.take();
    EXPECT_EQ(get(&fake.endpoint, "/unknown?port=/dev/ttyUSB0").result, 0u);
    EXPECT_EQ(get(&fake.endpoint, "/close").reply, "Port closed");
    EXPECT_EQ(fake.log.take(), "[/dev/ttyUSB0] Port closed\n");
    EXPECT_TRUE(fake.facility.device("/dev/ttyUSB0")->closed);
    EXPECT_FALSE(fake.facility.device("/dev/ttyS0")->closed);
}

TEST(SerialEndpointOpenClose, PassesRateProtocolAndTimeoutToTheDevice) {
    struct Case {
        const char* description;
        std::string query;
        int32_t baudRate;
        std::string protocol;
        // Each timeout the device was given, in order; empty means none was set.
        std::vector<int32_t> timeouts;
    };
    const Case cases[] = {
        {"defaults: 9600, 8N1, no timeout", "", 9600, "8N1", {}},
        {"given values reach the device",
         "&baudrate=115200&protocol=7e2&timeout=500",
         115200,
         "7e2",
         {500}},
        {"a negative timeout is not passed on", "&timeout=-1", 9600, "8N1", {}},
        {"a custom rate reaches the device as given", "&baudrate=250000", 250000, "8N1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FakeEndpoint fake;
        makeDevicesPresent(&fake.facility);
        ASSERT_EQ(get(&fake.endpoint, "/open?port=/dev/ttyS0" + c.query).status, 200);
        FakeDevice* device = fake.facility.device("/dev/ttyS0");
        EXPECT_EQ(device->baudRate, c.baudRate);
        EXPECT_EQ(device->protocol, c.protocol);
        EXPECT_EQ(device->timeouts, c.timeouts);
    }
}

// A bad rate is refused before any port is made, so the facility creates no device and no port
// becomes current.
TEST(SerialEndpointOpenClose, ARateThatIsNotAPositiveNumberIsRefusedBeforeOpening) {
    struct Case {
        const char* query;   // as the client sends it
        const char* logged;  // as decoded
    };
    const Case cases[] = {{"abc", "abc"},
                          {"", ""},
                          {"0", "0"},
                          {"-9600", "-9600"},
                          {"9600abc", "9600abc"},
                          {"%2B9600", "+9600"},
                          {"+9600", " 9600"},
                          {"4294967296", "4294967296"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("baudrate=") + c.query);
        FakeEndpoint fake;
        makeDevicesPresent(&fake.facility);
        Outcome outcome =
            get(&fake.endpoint, std::string("/open?port=/dev/ttyS0&baudrate=") + c.query);
        EXPECT_EQ(outcome.reply, "Error opening /dev/ttyS0");
        EXPECT_EQ(outcome.status, 503);
        EXPECT_EQ(outcome.contentType, FILETYPE_TEXT);
        EXPECT_TRUE(fake.facility.made.empty()) << "no port is made, so no device is opened";
        EXPECT_EQ(fake.log.take(), std::string("[/dev/ttyS0] Not opened: baud rate \"") + c.logged +
                                       "\" is not a positive number\n");
        EXPECT_EQ(get(&fake.endpoint, "/close").reply, "No port opened");
    }
}

TEST(SerialEndpointClose, LetsQueuedOutputDrainWithinItsBound) {
    struct Case {
        const char* description;
        // Pending output counts, returned one per query in order; -1 means the device cannot tell.
        std::deque<int32_t> pending;  // what the device reports, call by call
        int32_t characterMicroseconds;
        int32_t boundMs;  // how long the close may wait: 0 = not at all
        std::string discarded;
    };
    // The wait allowed is the queued bytes times the per-character time, plus 100 ms, capped at 2
    // s. 100 bytes × 1 ms + 100 = 200. 30000 bytes would give 30.1 s, capped to 2000. 50 × 10 ms +
    // 100 = 600, and the 7 bytes still queued then are discarded. 1000 × 1 ms + 100 = 1100 ms, and
    // that queue drains in time.
    const Case cases[] = {
        {"nothing queued: closes at once", {0}, 1000, 0, ""},
        {"a device that cannot tell: closes at once", {-1}, 1000, 0, ""},
        {"output that leaves in time: nothing discarded", {1000, 500, 0}, 1000, 1100, ""},
        {"stuck output: waits its time plus 100 ms, then discards",
         {100},
         1000,
         200,
         "[/dev/ttyUSB0] 100 bytes not sent, discarded\n"},
        {"slow line: never more than 2 s",
         {30000},
         1000,
         2000,
         "[/dev/ttyUSB0] 30000 bytes not sent, discarded\n"},
        {"what is left when the time is up is what is discarded",
         {50, 7},
         10000,
         600,
         "[/dev/ttyUSB0] 7 bytes not sent, discarded\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FakeEndpoint fake;
        makeDevicesPresent(&fake.facility);
        get(&fake.endpoint, "/open?port=/dev/ttyUSB0");
        FakeDevice* device = fake.facility.device("/dev/ttyUSB0");
        device->pending = c.pending;
        device->characterMicroseconds = c.characterMicroseconds;
        fake.log.take();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get(&fake.endpoint, "/close").reply, "Port closed");
        // Measured to the moment the fake device closed, not to when the reply arrived.
        auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(device->closedAt - start);
        bool stuck = !c.discarded.empty();
        // Only stuck cases must wait their full bound; queues that drain may close early.
        if (stuck) {
            EXPECT_GE(waited.count(), c.boundMs);
        }
        EXPECT_LE(waited.count(), c.boundMs + 1000) << "generous margin for a busy machine";
        // The discard line, when there is one, comes before "Port closed".
        EXPECT_EQ(fake.log.take(), c.discarded + "[/dev/ttyUSB0] Port closed\n");
        EXPECT_TRUE(device->closed);
    }
}

// With capacity 8 the reply keeps 7 bytes, "OK - /d": it is cut off mid-word, and the open itself
// still succeeds.
TEST(SerialEndpointOpenClose, RepliesAreCutToTheCapacity) {
    FakeEndpoint fake;
    makeDevicesPresent(&fake.facility);
    TestRequest request{"/open?port=/dev/ttyUSB0"};
    request.capacity = 8;
    Outcome outcome = runRequest(&fake.endpoint, request);
    EXPECT_EQ(outcome.reply, "OK - /d");
    EXPECT_TRUE(outcome.bounded);
}

}  // namespace
