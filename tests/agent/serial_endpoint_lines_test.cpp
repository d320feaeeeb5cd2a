// The serial endpoint's "/lines" (modem status) and "/break" against a
// scripted fake device.
#include <gtest/gtest.h>

#include "http/response_header.h"
#include "tests/agent/serial_test_support.h"

namespace {

// The device OpenFake opens and makes current.
constexpr char kDevice[] = "/dev/ttyUSB0";

// Opens kDevice in its constructor so each test starts with a current port. /dev/ttyS0 is also
// present so a test can open a second port. The facility creates a device only when it is opened,
// so `device` is looked up after the open. The pointer stays valid as long as `fake` does.
struct OpenFake {
    FakeEndpoint fake;
    FakeDevice* device;

    OpenFake() {
        fake.facility.present = {kDevice, "/dev/ttyS0"};
        get(&fake.endpoint, std::string("/open?port=") + kDevice);
        device = fake.facility.device(kDevice);
        // Clears the "Port opened" line so each case compares only its own log.
        fake.log.take();
    }
};

TEST(SerialEndpointLines, ReportsEachModemLineAsJson) {
    struct Case {
        const char* description;
        int32_t lines;  // what the device reports; negative = it cannot
        std::string reply;
        int32_t status;
        int32_t contentType;
        std::string log;
    };
    // The reply always names all six lines as 0 or 1, whichever bits are set.
    const Case cases[] = {
        {"DTR and RTS up, nothing from the other side", SERIAL_LINE_DTR | SERIAL_LINE_RTS,
         R"({"DTR":1,"RTS":1,"CTS":0,"DSR":0,"DCD":0,"RI":0})", 200, FILETYPE_JSON,
         "[/dev/ttyUSB0] Lines read\n"},
        {"the inputs up, the outputs down, other bits ignored",
         SERIAL_LINE_CTS | SERIAL_LINE_DSR | SERIAL_LINE_DCD | SERIAL_LINE_RI | 0x001 | 0x008,
         R"({"DTR":0,"RTS":0,"CTS":1,"DSR":1,"DCD":1,"RI":1})", 200, FILETYPE_JSON,
         "[/dev/ttyUSB0] Lines read\n"},
        {"a device that cannot tell: Error with 502", -1, "Error", 502, FILETYPE_TEXT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        OpenFake open;
        // Set after the constructor's open, on the device that open made.
        open.device->lines = c.lines;
        Outcome outcome = get(&open.fake.endpoint, "/lines");
        EXPECT_EQ(outcome.result, CONN_FROM_BUFFER);
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.contentType, c.contentType);
        EXPECT_TRUE(outcome.bounded);
        EXPECT_EQ(open.fake.log.take(), c.log);
    }
}

// Opening /dev/ttyS0 makes it current, so plain "/lines" reads its DCD. "port=" picks ttyUSB0 and
// reads its RI instead. Each endpoint in the loop has never opened anything, so both targets
// answer 503 "No port opened" and log nothing.
TEST(SerialEndpointLines, ActsOnTheCurrentPortOrNone) {
    OpenFake open;
    get(&open.fake.endpoint, "/open?port=/dev/ttyS0");
    open.fake.facility.device("/dev/ttyS0")->lines = SERIAL_LINE_DCD;
    open.device->lines = SERIAL_LINE_RI;
    EXPECT_EQ(get(&open.fake.endpoint, "/lines").reply,
              R"({"DTR":0,"RTS":0,"CTS":0,"DSR":0,"DCD":1,"RI":0})");
    EXPECT_EQ(get(&open.fake.endpoint, "/lines?port=/dev/ttyUSB0").reply,
              R"({"DTR":0,"RTS":0,"CTS":0,"DSR":0,"DCD":0,"RI":1})");
    for (const char* target : {"/lines", "/break"}) {
        SCOPED_TRACE(target);
        FakeEndpoint none;
        Outcome outcome = get(&none.endpoint, target);
        EXPECT_EQ(outcome.result, CONN_FROM_BUFFER);
        EXPECT_EQ(outcome.reply, "No port opened");
        EXPECT_EQ(outcome.status, 503);
        EXPECT_EQ(outcome.contentType, FILETYPE_TEXT);
        EXPECT_EQ(none.log.take(), "");
    }
}

TEST(SerialEndpointBreak, SendsABreakOfTheAskedLength) {
    struct Case {
        const char* description;
        std::string query;
        bool fails;            // the device refuses to start a break
        int32_t milliseconds;  // how long the break must last; 0 = none sent
        std::string reply;
        int32_t status;
        std::vector<std::string> breaks;  // the setBreak calls
        std::string log;
    };
    // One message for out-of-range and unparsable durations alike. Each refusal answers 503 and
    // logs the raw value in quotes, empty included.
    const std::string refusal = "Duration must be 1 to 5000 ms";
    // With no duration, a 250 ms break is sent. The accepted range shown is 1 to 5000 inclusive.
    const Case cases[] = {
        {"no duration: 250 ms",
         "",
         false,
         250,
         "OK",
         200,
         {"on", "off"},
         "[/dev/ttyUSB0] Break of 250 ms sent\n"},
        {"the shortest",
         "?duration=1",
         false,
         1,
         "OK",
         200,
         {"on", "off"},
         "[/dev/ttyUSB0] Break of 1 ms sent\n"},
        {"a given length",
         "?duration=120",
         false,
         120,
         "OK",
         200,
         {"on", "off"},
         "[/dev/ttyUSB0] Break of 120 ms sent\n"},
        {"a device that cannot: Error with 502", "?duration=50", true, 0, "Error", 502, {"on"}, ""},
        {"0 is refused",
         "?duration=0",
         false,
         0,
         refusal,
         503,
         {},
         "[/dev/ttyUSB0] Break refused: duration \"0\"\n"},
        {"above 5000 is refused",
         "?duration=5001",
         false,
         0,
         refusal,
         503,
         {},
         "[/dev/ttyUSB0] Break refused: duration \"5001\"\n"},
        {"not a number is refused",
         "?duration=abc",
         false,
         0,
         refusal,
         503,
         {},
         "[/dev/ttyUSB0] Break refused: duration \"abc\"\n"},
        {"empty is refused",
         "?duration=",
         false,
         0,
         refusal,
         503,
         {},
         "[/dev/ttyUSB0] Break refused: duration \"\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        OpenFake open;
        open.device->breakFails = c.fails;
        // Times the whole request, so a break that the request does not wait for, or one that
        // overruns badly, shows up below.
        auto start = std::chrono::steady_clock::now();
        Outcome outcome = get(&open.fake.endpoint, "/break" + c.query);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_EQ(outcome.result, CONN_FROM_BUFFER);
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.contentType, FILETYPE_TEXT);
        EXPECT_EQ(open.device->breaks, c.breaks);
        EXPECT_EQ(open.fake.log.take(), c.log);
        // Checked only when a break was sent; the fake records how long the line was held.
        if (c.milliseconds > 0) {
            EXPECT_GE(open.device->breakMicroseconds, c.milliseconds * 1000);
        }
        // Refused and failed cases (0 ms) must still finish within the 1000 ms margin.
        EXPECT_LE(took.count(), c.milliseconds + 1000) << "the request lasts about the break";
    }
}

}  // namespace
