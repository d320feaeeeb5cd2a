// The serial endpoint's "/read", "/write", "/setline" and end-of-string
// capture against a scripted fake device.
#include <gtest/gtest.h>

#include <functional>

#include "http/response_header.h"
#include "tests/agent/serial_test_support.h"

namespace {

// The only device the fake facility offers in these tests.
constexpr char kDevice[] = "/dev/ttyUSB0";

using Script = std::function<void(FakeDevice*)>;

// An endpoint with kDevice open and current, its device scripted.
struct OpenDevice {
    // Holds the endpoint, its facility of fake devices and its log, all used by each case.
    FakeEndpoint fake;
    // The facility's record for kDevice, looked up after the open.
    FakeDevice* device;

    // The open runs before the script, so the script's arrivals, limits and failures apply to the
    // already open device.
    explicit OpenDevice(const Script& script) {
        fake.facility.present = {kDevice};
        get(&fake.endpoint, std::string("/open?port=") + kDevice);
        device = fake.facility.device(kDevice);
        script(device);
        // Drops the open's log line, so each case compares only the log its own request wrote.
        fake.log.take();
    }
};

// reply is the body, status the HTTP code, and log the exact text the endpoint logged.
struct Expected {
    std::string reply;
    int32_t status;
    std::string log;
};

// Every reply checked here must come back as CONN_FROM_BUFFER with the bounded flag set; the
// content type is checked separately.
void expectOutcome(const Outcome& outcome, const Expected& expected, int32_t contentType) {
    EXPECT_EQ(outcome.result, CONN_FROM_BUFFER);
    EXPECT_EQ(outcome.reply, expected.reply);
    EXPECT_EQ(outcome.status, expected.status);
    EXPECT_EQ(outcome.contentType, contentType);
    EXPECT_TRUE(outcome.bounded);
}

// The explicit length keeps zero bytes that would otherwise cut the string short.
std::string bytes(const char* text, size_t length) {
    return std::string(text, length);
}

struct ReadCase {
    const char* description;
    Script script;
    std::string target;
    // Size of the reply buffer; as the cases show, a reply holds at most capacity - 1 bytes (8
    // gives 7).
    int32_t capacity;
    Expected expected;
};

// Text is the default content type; raw replies pass FILETYPE_OCTET_STREAM.
void runReadCase(const ReadCase& c, int32_t contentType = FILETYPE_TEXT) {
    SCOPED_TRACE(c.description);
    OpenDevice open(c.script);
    TestRequest request{c.target};
    request.capacity = c.capacity;
    expectOutcome(runRequest(&open.fake.endpoint, request), c.expected, contentType);
    EXPECT_EQ(open.fake.log.take(), c.expected.log);
}

// In text mode each byte 0..9, 127 or above becomes a space: "A\r\n\0\x7f\xc3\t\x1f" turns \0,
// \x7f, \xc3 and \t (9) into four spaces and keeps \r, \n and \x1f.
TEST(SerialEndpointRead, PlainReadRepliesAndLogs) {
    const std::string read = "[/dev/ttyUSB0] ";
    const ReadCase cases[] = {
        {"nothing waiting: Timeout at once",
         [](FakeDevice*) {},
         "/read",
         4096,
         {"Timeout", 503, read + "0 bytes read\n"}},
        {"a timeout does not make a plain read wait",
         [](FakeDevice*) {},
         "/read?timeout=500",
         4096,
         {"Timeout", 503, read + "0 bytes read\n"}},
        {"bytes 0..9, 127 and above 127 become spaces, 10..31 stay",
         [](FakeDevice* d) { d->arrive(bytes("A\r\n\0\x7f\xc3\t\x1f", 8)); },
         "/read",
         4096,
         {"A\r\n    \x1f", 200, read + "8 bytes read\n"}},
        {"bytes=0 reads nothing",
         [](FakeDevice* d) { d->arrive("ABCD"); },
         "/read?bytes=0",
         4096,
         {"Timeout", 503, read + "0 bytes read\n"}},
        {"bytes limits the read",
         [](FakeDevice* d) { d->arrive("ABCD"); },
         "/read?bytes=2",
         4096,
         {"AB", 200, read + "2 bytes read\n"}},
        {"a negative bytes reads as if absent",
         [](FakeDevice* d) { d->arrive("ABCD"); },
         "/read?bytes=-5",
         4096,
         {"ABCD", 200, read + "4 bytes read\n"}},
        {"never more than capacity - 1 bytes",
         [](FakeDevice* d) { d->arrive("0123456789"); },
         "/read?bytes=100",
         8,
         {"0123456", 200, read + "7 bytes read\n"}},
        {"a device error answers Error with 502",
         [](FakeDevice* d) { d->fail(); },
         "/read",
         4096,
         {"Error", 502, read + "-1 bytes read\n"}},
    };
    // Each case opens a fresh endpoint and device through runReadCase.
    for (const ReadCase& c : cases) runReadCase(c);
}

TEST(SerialEndpointRead, RawRepliesCarryTheBytesAsTheyCame) {
    // All 256 byte values, which fit in the 4096-byte buffer with room to spare.
    const std::string every = [] {
        std::string all;
        for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
        return all;
    }();
    const std::string read = "[/dev/ttyUSB0] ";
    struct Case {
        ReadCase read;
        int32_t contentType;
    };
    // Raw replies keep every byte, but a "Timeout" reply stays text even with raw=1.
    const Case cases[] = {
        {{"raw=1: all 256 byte values, as octet-stream",
          [every](FakeDevice* d) { d->arrive(every); },
          "/read?raw=1",
          4096,
          {every, 200, read + "256 bytes read\n"}},
         FILETYPE_OCTET_STREAM},
        {{"raw=1 with eos: the capture unchanged",
          [](FakeDevice* d) { d->arrive(bytes("\x02\xffOK\r\n\0", 7)); },
          "/read?raw=1&eos=OK&timeout=500",
          4096,
          {bytes("\x02\xffOK\r\n\0", 7), 200, read + "7 bytes read\n"}},
         FILETYPE_OCTET_STREAM},
        {{"raw=1 with eos not seen: the bytes with 504",
          [](FakeDevice* d) { d->arrive("\x80x"); },
          "/read?raw=1&eos=OK&timeout=50",
          4096,
          {"\x80x", 504, read + "2 bytes read\n"}},
         FILETYPE_OCTET_STREAM},
        {{"raw=1 and nothing waiting: the Timeout text stays text",
          [](FakeDevice*) {},
          "/read?raw=1",
          4096,
          {"Timeout", 503, read + "0 bytes read\n"}},
         FILETYPE_TEXT},
        {{"raw=0 is the usual text reply",
          [](FakeDevice* d) {
              // Split so that 'A' is not taken as another hex digit of \x01.
              d->arrive(
                  "\x01"
                  "A\xff");
          },
          "/read?raw=0",
          4096,
          {" A ", 200, read + "3 bytes read\n"}},
         FILETYPE_TEXT},
    };
    for (const Case& c : cases) runReadCase(c.read, c.contentType);
}

// Every plain read hands its timeout to the device; -2 is not passed, while 300 and 0 are, so the
// device records exactly {300, 0}.
TEST(SerialEndpointRead, TimeoutIsPassedToTheDeviceOnlyWhenNotNegative) {
    OpenDevice open([](FakeDevice*) {});
    get(&open.fake.endpoint, "/read?timeout=300");
    get(&open.fake.endpoint, "/read?timeout=-2");
    get(&open.fake.endpoint, "/read?timeout=0");
    EXPECT_EQ(open.device->timeouts, (std::vector<int32_t>{300, 0}));
}

// With no port open, even a capture answers 503 "No port opened" and writes nothing to the log.
TEST(SerialEndpointRead, NoPortOpenedWritesNoLogLine) {
    FakeEndpoint fake;
    expectOutcome(get(&fake.endpoint, "/read?eos=OK"), {"No port opened", 503, ""}, FILETYPE_TEXT);
    EXPECT_EQ(fake.log.take(), "");
}

// A capture searches the bytes gathered so far for eos; once the pattern is seen it keeps taking
// bytes until the first empty read, and it ends with 504 when the time, the buffer or the device
// runs out first.
TEST(SerialEndpointCapture, RepliesAsTakingOneByteAtATimeWould) {
    const std::string read = "[/dev/ttyUSB0] ";
    const ReadCase cases[] = {
        {"pattern among waiting bytes",
         [](FakeDevice* d) { d->arrive("xxOK\r\n"); },
         "/read?eos=OK&timeout=500",
         4096,
         {"xxOK\r\n", 200, read + "6 bytes read\n"}},
        {"silent device: Error reading with 504",
         [](FakeDevice*) {},
         "/read?eos=OK&timeout=50",
         4096,
         {"Error reading", 504, read + "0 bytes read\n"}},
        {"pattern never seen: the bytes with 504",
         [](FakeDevice* d) { d->arrive("xx"); },
         "/read?eos=OK&timeout=50",
         4096,
         {"xx", 504, read + "2 bytes read\n"}},
        {"pattern split over reads, bytes behind it taken until the first empty read",
         [](FakeDevice* d) {
             // "O" and "K" arrive in separate reads; "\nzz" arrives before any empty read, so it
             // is taken as well, for 8 bytes.
             d->arrive("xxO");
             d->arrive("K\r");
             d->arrive("\nzz");
         },
         "/read?eos=OK&timeout=500",
         4096,
         {"xxOK\r\nzz", 200, read + "8 bytes read\n"}},
        {"bytes after an empty read behind the pattern are left",
         [](FakeDevice* d) {
             // The pause gives an empty read right after the pattern, so "late" is left on the
             // device.
             d->arrive("OK");
             d->pause();
             d->arrive("late");
         },
         "/read?eos=OK&timeout=500",
         4096,
         {"OK", 200, read + "2 bytes read\n"}},
        {"an empty read before the pattern is waited over",
         [](FakeDevice* d) {
             // An empty read before the pattern does not end the capture, which goes on to find
             // OK.
             d->arrive("x");
             d->pause();
             d->arrive("OK");
         },
         "/read?eos=OK&timeout=500",
         4096,
         {"xOK", 200, read + "3 bytes read\n"}},
        {"a zero byte ends the searchable text",
         [](FakeDevice* d) { d->arrive(bytes("a\0OK", 4)); },
         "/read?eos=OK&timeout=50",
         4096,
         {"a OK", 504, read + "4 bytes read\n"}},
        {"a zero byte in an earlier read hides a later pattern",
         [](FakeDevice* d) {
             // After the zero in the first read, no later pattern is found, so the capture runs
             // out with 504.
             d->arrive(bytes("a\0", 2));
             d->arrive("OK");
         },
         "/read?eos=OK&timeout=50",
         4096,
         {"a OK", 504, read + "4 bytes read\n"}},
        {"an empty pattern is seen with the first byte",
         [](FakeDevice* d) {
             // An empty eos matches as soon as the first byte arrives; the empty read that follows
             // ends the capture and leaves "late".
             d->arrive("z");
             d->pause();
             d->arrive("late");
         },
         "/read?eos=&timeout=500",
         4096,
         {"z", 200, read + "1 bytes read\n"}},
        {"a full buffer ends the capture",
         [](FakeDevice* d) { d->arrive("0123456789"); },
         "/read?eos=OK&timeout=500",
         8,
         {"0123456", 504, read + "7 bytes read\n"}},
        {"the pattern in the last byte that fits",
         [](FakeDevice* d) { d->arrive("01234OK89"); },
         "/read?eos=OK&timeout=500",
         8,
         {"01234OK", 200, read + "7 bytes read\n"}},
        {"a device error ends the capture",
         [](FakeDevice* d) {
             // A device error after "xx" ends the capture and returns what was gathered, with 504.
             d->arrive("xx");
             d->fail();
         },
         "/read?eos=OK&timeout=500",
         4096,
         {"xx", 504, read + "2 bytes read\n"}},
        {"bytes plays no part",
         [](FakeDevice* d) { d->arrive("xxOK"); },
         "/read?eos=OK&bytes=1&timeout=500",
         4096,
         {"xxOK", 200, read + "4 bytes read\n"}},
        {"a decoded pattern",
         [](FakeDevice* d) { d->arrive("A\r\n"); },
         "/read?eos=%0D%0A&timeout=500",
         4096,
         {"A\r\n", 200, read + "3 bytes read\n"}},
        {"control bytes become spaces",
         [](FakeDevice* d) { d->arrive("\x01OK\xff"); },
         "/read?eos=OK&timeout=500",
         4096,
         {" OK ", 200, read + "4 bytes read\n"}},
        {"timeout 0 still takes what is waiting",
         [](FakeDevice* d) { d->arrive("OK"); },
         "/read?eos=OK&timeout=0",
         4096,
         {"OK", 200, read + "2 bytes read\n"}},
    };
    for (const ReadCase& c : cases) runReadCase(c);
}

// A silent device must be waited on, not polled in a loop: at most 4 reads and at least one wait,
// both for a 100 ms limit and for timeout 0.
TEST(SerialEndpointCapture, SleepsWhileTheDeviceIsSilent) {
    struct Case {
        const char* description;
        std::string target;
    };
    const Case cases[] = {
        {"a time limit", "/read?eos=OK&timeout=100"},
        {"timeout 0", "/read?eos=OK&timeout=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        OpenDevice open([](FakeDevice*) {});
        EXPECT_EQ(get(&open.fake.endpoint, c.target).reply, "Error reading");
        // A spinning capture would ask thousands of times.
        EXPECT_LE(open.device->reads, 4);
        EXPECT_GE(open.device->waits.size(), 1u);
    }
}

// With no timeout, or a negative one, the capture waits at most about kDefaultCaptureMilliseconds;
// the failing wait ends the capture after that single wait.
TEST(SerialEndpointCapture, WithoutTimeoutEndsAfterTheDefaultLimit) {
    const char* const targets[] = {"/read?eos=OK", "/read?eos=OK&timeout=-7"};
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        OpenDevice open([](FakeDevice* d) { d->waitFails = true; });
        get(&open.fake.endpoint, target);
        ASSERT_EQ(open.device->waits.size(), 1u);
        EXPECT_LE(open.device->waits[0], kDefaultCaptureMilliseconds + 1);
        EXPECT_GE(open.device->waits[0], kDefaultCaptureMilliseconds - 100);
    }
}

struct WriteCase {
    const char* description;
    Script script;
    TestRequest request;
    Expected expected;
    // Compared with the device's written bytes, so a failed or partial send shows up here.
    std::string sent;  // what the device received
};

// A POST with the given body; declaredLength is left unset here.
TestRequest writeRequest(const std::string& target, const std::string& body) {
    TestRequest request{target};
    request.post = true;
    request.body = body;
    return request;
}

TEST(SerialEndpointWrite, SendsTheBodyAndReplies) {
    const std::string log = "[/dev/ttyUSB0] ";
    // A body of 5 declared bytes that was never collected, once without eos and once with it.
    TestRequest declaredOnly{"/write?port=/dev/ttyUSB0"};
    declaredOnly.declaredLength = 5;
    TestRequest declaredOnlyEos{"/write?eos=OK"};
    declaredOnlyEos.declaredLength = 5;
    // Without eos the reply is the byte count; with eos it is the captured answer, left unchanged.
    // With eos, part of the body sent gives 503 "Error writing" and none sent gives 504.
    const WriteCase cases[] = {
        {"without eos: the count",
         [](FakeDevice*) {},
         writeRequest("/write?port=/dev/ttyUSB0", "AT\r"),
         {"3", 200, log + "3 bytes written\n"},
         "AT\r"},
        {"a form-like body without query is sent as the client sent it",
         [](FakeDevice*) {},
         writeRequest("/write", "k=v"),
         {"3", 200, log + "3 bytes written\n"},
         "k=v"},
        {"a form-like body with a query is sent as it is",
         [](FakeDevice*) {},
         writeRequest("/write?port=/dev/ttyUSB0", "k=v&x=%41"),
         {"9", 200, log + "9 bytes written\n"},
         "k=v&x=%41"},
        {"binary bytes pass unchanged",
         [](FakeDevice*) {},
         writeRequest("/write", bytes("\0\xff\n", 3)),
         {"3", 200, log + "3 bytes written\n"},
         bytes("\0\xff\n", 3)},
        {"a device that accepts nothing: 0 with 504",
         [](FakeDevice* d) { d->writeLimit = 0; },
         writeRequest("/write", "AT\r"),
         {"0", 504, log + "0 bytes written\n"},
         ""},
        {"a device error: -1 with 504",
         [](FakeDevice* d) { d->writeLimit = -1; },
         writeRequest("/write", "AT\r"),
         {"-1", 504, log + "-1 bytes written\n"},
         ""},
        {"a declared body that was not collected counts as -1",
         [](FakeDevice*) {},
         declaredOnly,
         {"-1", 504, log + "-1 bytes written\n"},
         ""},
        {"with eos: the answer, control bytes unchanged",
         [](FakeDevice* d) { d->arrive("\x01OK\r\n"); },
         writeRequest("/write?eos=OK&timeout=500", "AT\r"),
         {"\x01OK\r\n", 200, log + "3 bytes written\n"},
         "AT\r"},
        {"with eos, pattern not seen: the bytes with 504",
         [](FakeDevice* d) { d->arrive("ER"); },
         writeRequest("/write?eos=OK&timeout=50", "AT\r"),
         {"ER", 504, log + "3 bytes written\n"},
         "AT\r"},
        {"with eos, no answer: Error reading with 504",
         [](FakeDevice*) {},
         writeRequest("/write?eos=OK&timeout=50", "AT\r"),
         {"Error reading", 504, log + "3 bytes written\n"},
         "AT\r"},
        {"with eos, part of the body sent: Error writing with 503",
         [](FakeDevice* d) {
             // The device takes one byte, so only "A" of "AT\r" is sent, and the "OK" waiting on
             // the device is never read.
             d->writeLimit = 1;
             d->arrive("OK");
         },
         writeRequest("/write?eos=OK&timeout=50", "AT\r"),
         {"Error writing", 503, log + "1 bytes written\n"},
         "A"},
        {"with eos, nothing sent: Error writing with 504",
         [](FakeDevice* d) { d->writeLimit = 0; },
         writeRequest("/write?eos=OK", "AT\r"),
         {"Error writing", 504, log + "0 bytes written\n"},
         ""},
        {"with eos, a body that was not collected: Error writing with 504",
         [](FakeDevice*) {},
         declaredOnlyEos,
         {"Error writing", 504, log + "-1 bytes written\n"},
         ""},
    };
    // Each case checks the reply, the log and the exact bytes the device received.
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.description);
        OpenDevice open(c.script);
        expectOutcome(runRequest(&open.fake.endpoint, c.request), c.expected, FILETYPE_TEXT);
        EXPECT_EQ(open.fake.log.take(), c.expected.log);
        EXPECT_EQ(open.device->written, c.sent);
    }
}

// Posting with no port open answers 503 "No port opened" and logs nothing.
TEST(SerialEndpointWrite, NoPortOpened) {
    FakeEndpoint fake;
    expectOutcome(post(&fake.endpoint, "/write", "AT\r"), {"No port opened", 503, ""},
                  FILETYPE_TEXT);
    EXPECT_EQ(fake.log.take(), "");
}

// Each call is a sign followed by a number: "+" raises and "-" lowers, and DTR, RTS and CTS show
// up as 2, 4 and 32. Calls always come in the order DTR, RTS, CTS, whatever the order in the
// query.
TEST(SerialEndpointSetLine, RaisesAndLowersTheNamedLines) {
    struct Case {
        const char* description;
        std::string query;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"DTR up, RTS down, CTS left", "?DTR=1&RTS=0", {"+2", "-4"}},
        {"an empty value lowers", "?DTR=", {"-2"}},
        {"other values change nothing", "?DTR=2&RTS=-1&CTS=x1", {"-32"}},
        {"CTS raised; order DTR, RTS, CTS", "?CTS=1&RTS=1&DTR=1", {"+2", "+4", "+32"}},
        {"no lines named", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        OpenDevice open([](FakeDevice*) {});
        Outcome outcome = get(&open.fake.endpoint, "/setline" + c.query);
        // The fake's line calls fail, as on a pseudo-terminal: the reply does not care.
        expectOutcome(outcome, {"OK", 200, ""}, FILETYPE_OCTET_STREAM);
        // The calls record what was asked of the device, even though every one of them fails.
        EXPECT_EQ(open.device->lineCalls, c.calls);
        // "Line set" is logged even when no line is named.
        EXPECT_EQ(open.fake.log.take(), "[/dev/ttyUSB0] Line set\n");
    }
}

}  // namespace
