// The serial endpoint over the termios layer, with pseudo-terminals as
// devices: the test answers on the master side as a device would.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "http/response_header.h"
#include "tests/agent/serial_test_support.h"
#include "tests/support/pty_device.h"

namespace {

// The members are built in declaration order, so the log exists before the facility and the
// endpoint take its stream, and the facility exists before the endpoint takes its address. The
// facility gets an empty pattern list; these tests only open the pseudo-terminal by its path.
struct PtyEndpoint {
    LogCapture log;
    TermiosFacility facility{{}, log.stream()};
    SerialEndpoint endpoint{{}, &facility, log.stream()};
    PtyDevice device;

    // The extra query is appended unchanged after the port parameter, so a caller passes text that
    // starts with "&", such as "&protocol=7e2".
    Outcome open(const std::string& query = "") {
        return get(&endpoint, "/open?port=" + device.path() + query);
    }
};

// Plays a device that answers one request: waits for `request`, then sends `answer`.
class Responder {
   public:
    // The thread starts inside the member initializer and writes heard_ through the captured this.
    // heard_ is declared before thread_, so it is already constructed when the thread runs. The
    // answer is sent only when the bytes heard equal the request exactly, and the device must
    // outlive the Responder.
    Responder(PtyDevice* device, std::string request, std::string answer)
        : thread_([device, request = std::move(request), answer = std::move(answer), this] {
              heard_ = device->receive(request.size(), 2000);
              if (heard_ == request) device->send(answer, false);
          }) {}
    // The destructor joins because destroying a joinable std::thread terminates the program, and
    // the thread still uses heard_ and the device.
    ~Responder() { join(); }
    // The joinable check lets a test call join() and the destructor call it again. heard_ can only
    // be read without a race after the join.
    const std::string& join() {
        if (thread_.joinable()) thread_.join();
        return heard_;
    }

   private:
    std::string heard_;
    std::thread thread_;
};

TEST(SerialEndpointOverPty, OpensWithValidLineFormatsOnly) {
    struct Case {
        const char* description;
        std::string query;
        bool opens;
    };
    // The 250000 case opens even though it is not a standard rate; the port tests show such a rate
    // falling back to 38400 on a pseudo-terminal.
    const Case cases[] = {
        {"the default 8N1", "", true},
        {"7e2 with lower-case parity", "&protocol=7e2", true},
        {"a rate the driver cannot divide for still opens", "&baudrate=250000", true},
        {"parity X is refused", "&protocol=8X1", false},
        {"nine data bits are refused", "&protocol=9N1", false},
        {"three stop bits are refused", "&protocol=8N3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // A fresh endpoint and device per case keeps a port opened by one case from being current
        // in the next.
        PtyEndpoint pty;
        Outcome opened = pty.open(c.query);
        const std::string& name = pty.device.path();
        EXPECT_EQ(opened.reply, (c.opens ? "OK - " + name + " opened" : "Error opening " + name));
        EXPECT_EQ(opened.status, c.opens ? 200 : 503);
        // After an open, a plain /read with nothing waiting gives "Timeout". After a refusal it
        // must give "No port opened", which shows that a failed open leaves no port current.
        Outcome read = get(&pty.endpoint, "/read");
        EXPECT_EQ(read.reply, c.opens ? "Timeout" : "No port opened")
            << "no port current after a refusal";
    }
}

TEST(SerialEndpointOverPty, CapturesUntilThePatternAndSilence) {
    struct Case {
        const char* description;
        std::string waiting;  // sent by the device before the request
        std::string reply;
        int32_t status;
    };
    const Case cases[] = {
        {"pattern seen", "xxOK\r\n", "xxOK\r\n", 200},
        {"bytes behind the pattern come along", "OK\r\nmore", "OK\r\nmore", 200},
        {"pattern not seen", "xx", "xx", 504},
        {"silent device", "", "Error reading", 504},
        {"a zero byte before the pattern hides it", std::string("a\0OK", 4), "a OK", 504},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        PtyEndpoint pty;
        ASSERT_EQ(pty.open().status, 200);
        // The device sends before the request, so the bytes already wait in the pseudo-terminal
        // when the capture starts.
        pty.device.send(c.waiting);
        // The 300 timeout keeps the cases without the pattern short. A capture that ends without
        // the pattern gives 504: with what arrived, or with "Error reading" when nothing arrived.
        // In the zero-byte case the zero comes back as a space and "OK" does not count as seen.
        Outcome outcome = get(&pty.endpoint, "/read?eos=OK&timeout=300");
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.contentType, FILETYPE_TEXT);
    }
}

TEST(SerialEndpointOverPty, WritesTheBodyAndCapturesTheAnswer) {
    PtyEndpoint pty;
    ASSERT_EQ(pty.open().status, 200);
    // A plain /write replies with the number of bytes written as text, "3" for "AT\r", and the
    // device receives exactly those bytes.
    Outcome plain = post(&pty.endpoint, "/write", "AT\r");
    EXPECT_EQ(plain.reply, "3");
    EXPECT_EQ(pty.device.receive(3, 1000), "AT\r");

    // The responder is built before the post, so it is already listening on the master when the
    // write arrives. The eos value is "OK\r\n" URL-encoded, and the whole answer comes back,
    // leading CR LF included.
    Responder modem(&pty.device, "ATI\r", "\r\nQuarvel\r\nOK\r\n");
    Outcome answered = post(&pty.endpoint, "/write?eos=OK%0D%0A&timeout=2000", "ATI\r");
    EXPECT_EQ(modem.join(), "ATI\r");
    EXPECT_EQ(answered.reply, "\r\nQuarvel\r\nOK\r\n");
    EXPECT_EQ(answered.status, 200);
    std::string log = pty.log.take();
    EXPECT_NE(log.find("] 3 bytes written\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] 4 bytes written\n"), std::string::npos) << log;
}

TEST(SerialEndpointOverPty, SetlineRepliesOkWhenTheDriverRefuses) {
    PtyEndpoint pty;
    ASSERT_EQ(pty.open().status, 200);
    // take() drops the lines logged by the open, so the checks below see only what /setline
    // logged.
    pty.log.take();
    // DTR=1 shows up as TIOCMBIS and RTS=0 as TIOCMBIC. Both fail on a pseudo-terminal, yet the
    // reply is "OK" with 200 and "Line set" is still logged.
    Outcome outcome = get(&pty.endpoint, "/setline?DTR=1&RTS=0");
    EXPECT_EQ(outcome.reply, "OK");
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.contentType, FILETYPE_OCTET_STREAM);
    std::string log = pty.log.take();
    EXPECT_NE(log.find("TIOCMBIS failed"), std::string::npos) << log;
    EXPECT_NE(log.find("TIOCMBIC failed"), std::string::npos) << log;
    EXPECT_NE(log.find("] Line set\n"), std::string::npos) << log;
}

TEST(SerialEndpointOverPty, ModemStatusFailsButABreakIsTaken) {
    PtyEndpoint pty;
    ASSERT_EQ(pty.open().status, 200);
    pty.log.take();
    Outcome lines = get(&pty.endpoint, "/lines");
    EXPECT_EQ(lines.reply, "Error");
    EXPECT_EQ(lines.status, 502);
    std::string log = pty.log.take();
    // rfind with position 0 is a prefix test: the log must begin with this text.
    EXPECT_EQ(log.rfind("[" + pty.device.path() + "] TIOCMGET failed: ", 0), 0u) << log;
    Outcome pause = get(&pty.endpoint, "/break?duration=20");
    EXPECT_EQ(pause.reply, "OK") << "a pseudo-terminal accepts a break and ignores it";
    EXPECT_EQ(pause.status, 200);
    EXPECT_EQ(pty.log.take(), "[" + pty.device.path() + "] Break of 20 ms sent\n");
}

TEST(SerialEndpointOverPty, RawReadsAndClosesKeepEveryByte) {
    PtyEndpoint pty;
    ASSERT_EQ(pty.open().status, 200);
    std::string every;
    // Every byte value from 0 to 255 in order. A raw read returns them unchanged, the zero byte
    // included, while the capture case above shows a zero as a space.
    for (int byte = 0; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
    pty.device.send(every);
    Outcome raw = get(&pty.endpoint, "/read?raw=1");
    EXPECT_EQ(raw.reply, every);
    EXPECT_EQ(raw.contentType, FILETYPE_OCTET_STREAM);

    std::string sent(3000, 'w');
    // The close comes right after the 3000-byte write, and the device must still receive all 3000
    // bytes.
    EXPECT_EQ(post(&pty.endpoint, "/write", sent).reply, "3000");
    EXPECT_EQ(get(&pty.endpoint, "/close").reply, "Port closed");
    EXPECT_EQ(pty.device.receive(sent.size(), 2000), sent) << "the close kept what /write took";
}

TEST(SerialEndpointOverPty, ADeviceThatDisappearsGetsErrorsNotACrash) {
    struct Case {
        const char* description;
        TestRequest request;
        std::string reply;
        int32_t status;
    };
    // The write request is built outside the table because it needs post and body set.
    TestRequest write{"/write"};
    write.post = true;
    write.body = "AT\r";
    // The cases run in order on one endpoint after a single hang-up. The last two depend on each
    // other: the first /close still closes the port, and the second then finds none and gives 503.
    const Case cases[] = {
        {"plain read", {"/read"}, "Error", 502},
        {"a capture ends at once", {"/read?eos=OK"}, "Error reading", 504},
        {"write", write, "-1", 504},
        {"lines", {"/setline?DTR=1"}, "OK", 200},
        {"modem status", {"/lines"}, "Error", 502},
        {"break", {"/break?duration=10"}, "Error", 502},
        {"close still closes", {"/close"}, "Port closed", 200},
        {"and nothing is current any more", {"/close"}, "No port opened", 503},
    };
    PtyEndpoint pty;
    ASSERT_EQ(pty.open().status, 200);
    pty.device.hangUp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Outcome outcome = runRequest(&pty.endpoint, c.request);
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.status, c.status);
    }
}

// A device known by a stable name (a symlink, as udev makes for USB
// adapters) that is unplugged and plugged in again: the link points at a
// pseudo-terminal, then nowhere, then at a new one.
TEST(SerialEndpointOverPty, AnUnpluggedDeviceIsOpenedAfreshWhenItIsBack) {
    char pattern[] = "/tmp/serial-replug-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern becomes the new folder's name; it
    // returns nullptr on failure.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string link = folder + "/ttyUSB-adapter";
    // The old link is removed first because symlink fails when the link name exists. A failed
    // ASSERT in this lambda ends only the lambda, not the test.
    auto pointLinkAt = [&](const std::string& target) {
        std::filesystem::remove(link);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    };
    LogCapture log;
    TermiosFacility facility{{}, log.stream()};
    SerialEndpoint endpoint{{}, &facility, log.stream()};
    // Every open uses the same link name, so the endpoint cannot tell the devices apart by the
    // name it is given.
    const std::string open = "/open?port=" + link;
    {
        // The first device lives in its own scope and is destroyed before the second is made.
        PtyDevice first;
        pointLinkAt(first.path());
        ASSERT_EQ(get(&endpoint, open).reply, "OK - " + link + " opened");
        first.hangUp();
        pointLinkAt(folder + "/missing");
        log.take();
        // With the old device hung up and the link pointing nowhere, the open logs "Port closed"
        // first and then fails. The registry holds no open port afterwards.
        Outcome missing = get(&endpoint, open);
        EXPECT_EQ(missing.reply, "Error opening " + link);
        EXPECT_EQ(missing.status, 503);
        std::string logged = log.take();
        EXPECT_EQ(logged.rfind("[" + link + "] Port closed\n", 0), 0u) << logged;
        EXPECT_EQ(endpoint.registry.openPorts.size(), 0u);
    }
    PtyDevice second;
    pointLinkAt(second.path());
    Outcome back = get(&endpoint, open);
    EXPECT_EQ(back.reply, "OK - " + link + " opened");
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(post(&endpoint, "/write", "hi").reply, "2");
    EXPECT_EQ(second.receive(2, 2000), "hi") << "the new device gets the bytes";

    // Unplugged and back before the next "/open": closed and opened in one go.
    second.hangUp();
    PtyDevice third;
    pointLinkAt(third.path());
    log.take();
    EXPECT_EQ(get(&endpoint, open).reply, "OK - " + link + " opened");
    // When the device is replaced before the next /open, one request closes the stale port and
    // opens the new one, and both lines appear in that order.
    EXPECT_EQ(log.take(), "[" + link + "] Port closed\n[" + link + "] Port opened\n");
    EXPECT_EQ(post(&endpoint, "/write", "ok").reply, "2");
    EXPECT_EQ(third.receive(2, 2000), "ok");
    get(&endpoint, "/close");
    // remove_all deletes the link without following it, so the pseudo-terminals are untouched.
    std::filesystem::remove_all(folder);
}

}  // namespace
