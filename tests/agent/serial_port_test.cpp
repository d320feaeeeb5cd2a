// The termios port layer against pseudo-terminals: the test plays the
// device on the master side and looks at the terminal settings the port
// applied.
#include "agent/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/agent/serial_test_support.h"
#include "tests/support/pty_device.h"

namespace {

// A folder of its own for the files and links a test needs.
class TempFolder {
   public:
    TempFolder() {
        char pattern[] = "/tmp/serial-port-test-XXXXXX";
        // mkdtemp fills in the X characters of the local pattern, and path_ keeps the resulting
        // folder name.
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    // This creates a symlink called name inside the folder, pointing at target, and returns its
    // full path. The target does not have to exist.
    std::string link(const std::string& name, const std::string& target) const {
        std::string at = path_ + "/" + name;
        symlink(target.c_str(), at.c_str());
        return at;
    }

   private:
    std::string path_;
};

struct TermiosFixture {
    LogCapture log;
    TermiosFacility facility{{}, log.stream()};
    PtyDevice device;
    // The port is created but not opened; each test opens it with the path, rate and protocol it
    // needs.
    std::unique_ptr<SerialPort> port = facility.createPort();
};

TEST(TermiosPortOpen, AppliesRawModeAndTheLineFormat) {
    struct Case {
        const char* protocol;
        bool opens;
        // Mark parity is expected as PARODD with CMSPAR and space parity as CMSPAR alone. "5N1 and
        // more" opens because only the first three characters are read, while "8N" is refused as
        // too short.
        tcflag_t cflagBits;  // of CSTOPB, PARODD, CMSPAR: those that must be set
        const char* description;
    };
    const Case cases[] = {
        {"8N1", true, 0, "the default format"},
        {"7e2", true, CSTOPB, "lower-case parity, two stop bits"},
        {"8O1", true, PARODD, "odd parity"},
        {"8m1", true, PARODD | CMSPAR, "mark parity is sticky odd"},
        {"8S1", true, CMSPAR, "space parity is sticky even"},
        {"5N1 and more", true, 0, "characters after the third are ignored"},
        {"8X1", false, 0, "an unknown parity letter"},
        {"9N1", false, 0, "nine data bits"},
        {"4N1", false, 0, "four data bits"},
        {"8N3", false, 0, "three stop bits"},
        {"8N", false, 0, "a text too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        TermiosFixture fixture;
        // A marker that only a port touching the device would change.
        struct termios before = fixture.device.settings();
        // Any open that applies settings sets VTIME to 0, so a 7 left after a refusal proves that
        // the protocol is checked before the device is touched.
        before.c_cc[VTIME] = 7;
        fixture.device.applySettings(before);

        int32_t result = fixture.port->open(fixture.device.path().c_str(), 9600, c.protocol);
        struct termios after = fixture.device.settings();
        if (!c.opens) {
            EXPECT_LT(result, 0);
            EXPECT_EQ(after.c_cc[VTIME], 7) << "a refused protocol leaves the device untouched";
            EXPECT_NE(fixture.log.take().find("Unsupported protocol"), std::string::npos);
            continue;
        }
        ASSERT_GE(result, 0);
        // Pseudo-terminals keep neither PARENB nor the character size; the
        // other bits show what the port asked for.
        EXPECT_EQ(after.c_cflag & (CSTOPB | PARODD | CMSPAR), c.cflagBits);
        // CLOCAL and CREAD must be set and CRTSCTS clear, so there is no hardware flow control.
        EXPECT_EQ(after.c_cflag & (CLOCAL | CREAD | CRTSCTS), CLOCAL | CREAD);
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(after.c_oflag & OPOST, 0u);
        // Of these input flags, only IGNPAR may remain set.
        EXPECT_EQ(after.c_iflag & (BRKINT | INPCK | ISTRIP | ICRNL | IGNCR | INLCR | IXON | IXANY |
                                   IXOFF | IGNPAR),
                  static_cast<tcflag_t>(IGNPAR));
        // VMIN 0 and VTIME 0 make a read return at once with whatever is waiting.
        EXPECT_EQ(after.c_cc[VMIN], 0);
        EXPECT_EQ(after.c_cc[VTIME], 0);
        // The device reports exclusive use after the open; the close test checks that this is
        // released.
        EXPECT_TRUE(fixture.device.exclusive());
        EXPECT_STREQ(fixture.port->deviceName(), fixture.device.path().c_str());
    }
}

TEST(TermiosPortOpen, SetsStandardRatesAndTriesCustomDivisorsForOthers) {
    struct Case {
        int32_t rate;
        speed_t speed;
        const char* logged;  // part of the log, or "" for none
        const char* description;
    };
    // Rates outside the standard table, 250000 and also 0, end up at B38400 after a TIOCGSERIAL
    // failure is logged. Standard rates log nothing.
    const Case cases[] = {
        {9600, B9600, "", "a standard rate"},
        {150, B150, "", "the slowest standard rate"},
        {921600, B921600, "", "the fastest standard rate"},
        {250000, B38400, "TIOCGSERIAL failed",
         "a custom rate on a driver without divisors opens at 38400"},
        {0, B38400, "TIOCGSERIAL failed", "a rate of 0 opens too"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        TermiosFixture fixture;
        ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), c.rate, "8N1"), 0);
        struct termios after = fixture.device.settings();
        EXPECT_EQ(cfgetospeed(&after), c.speed);
        EXPECT_EQ(cfgetispeed(&after), c.speed);
        std::string log = fixture.log.take();
        // An empty expected text means the log must be entirely empty.
        if (c.logged[0] == '\0')
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST(TermiosPortOpen, OpensOnlyTerminals) {
    TempFolder folder;
    std::string file = folder.path() + "/file";
    // The file content is checked after every case to prove that a refused open never writes to or
    // truncates the file.
    std::ofstream(file) << "untouched";
    std::string fifo = folder.path() + "/fifo";
    mkfifo(fifo.c_str(), 0600);
    PtyDevice gone;
    std::string gonePath = gone.path();
    // Hanging up the master before the open makes the old slave path fail at stat.
    gone.hangUp();
    struct Case {
        std::string path;
        const char* logged;
        const char* description;
    };
    const Case cases[] = {
        {file, "terminal check failed", "a regular file"},
        {folder.path(), "terminal check failed", "a folder"},
        {fifo, "terminal check failed", "a FIFO, which must not block the open"},
        {"/dev/null", "terminal check failed", "a character device of another class"},
        {folder.path() + "/missing", "stat failed", "a missing path"},
        {"", "stat failed", "the empty name"},
        {gonePath, "stat failed", "a pseudo-terminal whose master has closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        LogCapture log;
        TermiosFacility facility({}, log.stream());
        std::unique_ptr<SerialPort> port = facility.createPort();
        EXPECT_LT(port->open(c.path.c_str(), 9600, "8N1"), 0);
        EXPECT_NE(log.take().find(c.logged), std::string::npos);
        // read with a null buffer gives a negative result, just as on a port that was never
        // opened.
        EXPECT_LT(port->read(nullptr, 0), 0) << "a failed open leaves the port closed";
    }
    std::ifstream contents(file);
    std::string text((std::istreambuf_iterator<char>(contents)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "untouched");
}

TEST(TermiosPortOpen, LongNamesOpenWholeOrNotAtAll) {
    TempFolder folder;
    TermiosFixture fixture;
    // The name length makes folder, "/" and name add up to exactly kMaxDeviceName. For a
    // 28-character folder the name is kMaxDeviceName minus 29 characters. One more character must
    // fail instead of being truncated.
    size_t nameLength = kMaxDeviceName - folder.path().size() - 1;
    std::string longest = folder.link(std::string(nameLength, 'n'), fixture.device.path());
    ASSERT_EQ(longest.size(), kMaxDeviceName);
    ASSERT_GE(fixture.port->open(longest.c_str(), 9600, "8N1"), 0);
    EXPECT_EQ(std::string(fixture.port->deviceName()), longest);

    std::string tooLong = folder.link(std::string(nameLength + 1, 'n'), fixture.device.path());
    std::unique_ptr<SerialPort> other = fixture.facility.createPort();
    EXPECT_LT(other->open(tooLong.c_str(), 9600, "8N1"), 0);
}

// Names and protocol texts come from clients: a line feed in them must not
// start a log line of its own.
TEST(TermiosPortOpen, NamesAndProtocolsAreLoggedEscaped) {
    TermiosFixture fixture;
    // The newline is logged as \x0A, so the forged "Port opened" text stays inside one log line.
    // stat fails with errno 2.
    EXPECT_LT(fixture.port->open("/nonexistent\n[/dev/ttyUSB0] Port opened", 9600, "8N1"), 0);
    EXPECT_EQ(fixture.log.take(),
              "[/nonexistent\\x0A[/dev/ttyUSB0] Port opened] stat failed: No such file or "
              "directory (errno 2)\n");
    EXPECT_LT(fixture.port->open(fixture.device.path().c_str(), 9600, "8\nX"), 0);
    // The protocol text is escaped the same way and shown in quotes.
    EXPECT_EQ(fixture.log.take(),
              "[" + fixture.device.path() + "] Unsupported protocol \"8\\x0AX\"\n");
}

TEST(TermiosPortData, MovesBytesBothWays) {
    TermiosFixture fixture;
    ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), 9600, "8N1"), 0);
    char buffer[64];
    // With nothing waiting, read returns 0 at once. waitForInput returns 0 when it times out and 1
    // when input is ready.
    EXPECT_EQ(fixture.port->read(buffer, sizeof buffer), 0) << "nothing waiting reads 0 at once";
    EXPECT_EQ(fixture.port->waitForInput(20), 0);

    fixture.device.send("hello\r\n");
    EXPECT_EQ(fixture.port->waitForInput(1000), 1);
    ASSERT_EQ(fixture.port->read(buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), "hello\r\n") << "raw mode: no translation";

    EXPECT_EQ(fixture.port->write("AT\r\n", 4), 4);
    EXPECT_EQ(fixture.device.receive(4, 1000), "AT\r\n");
    EXPECT_EQ(fixture.log.take(), "");
}

TEST(TermiosPortData, ADeviceThatDisappearsReportsErrors) {
    TermiosFixture fixture;
    ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), 9600, "8N1"), 0);
    fixture.device.hangUp();
    char buffer[16];
    // A hang-up makes waitForInput return 1 long before 5000. Then read fails and logs "Device
    // hung up", and write fails and logs "write failed".
    EXPECT_EQ(fixture.port->waitForInput(5000), 1) << "a hung-up device does not hold a wait";
    EXPECT_LT(fixture.port->read(buffer, sizeof buffer), 0);
    EXPECT_LT(fixture.port->write("x", 1), 0);
    std::string log = fixture.log.take();
    EXPECT_NE(log.find("Device hung up"), std::string::npos) << log;
    EXPECT_NE(log.find("write failed"), std::string::npos) << log;
    EXPECT_TRUE(fixture.port->isGone());
    fixture.port->close();
    // isGone stays true until close, after which it reports false.
    EXPECT_FALSE(fixture.port->isGone()) << "a closed port has nothing that could be gone";
}

TEST(TermiosPortData, AHangUpIsSeenAtOnceByIsGone) {
    TermiosFixture fixture;
    ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), 9600, "8N1"), 0);
    // Waiting input alone does not count as gone. After the hang-up isGone turns true at once and
    // logs nothing.
    fixture.device.send("waiting");
    EXPECT_FALSE(fixture.port->isGone()) << "input waiting is no hang-up";
    fixture.device.hangUp();
    EXPECT_TRUE(fixture.port->isGone()) << "seen now, without a read or write first";
    EXPECT_EQ(fixture.log.take(), "");
}

TEST(TermiosPortLines, FailingModemIoctlsAreLoggedWithErrno) {
    struct Case {
        // A plain function pointer, which the captureless lambdas below convert to.
        int32_t (*call)(SerialPort* port);
        const char* logged;
    };
    const Case cases[] = {
        {[](SerialPort* port) { return port->setLines(SERIAL_LINE_DTR); }, "TIOCMBIS failed"},
        {[](SerialPort* port) { return port->clearLines(SERIAL_LINE_RTS); }, "TIOCMBIC failed"},
        {[](SerialPort* port) {
             // The mask starts at -7 so the check can see whether it was written. If a failing
             // getLines changed it, the lambda returns 0 and EXPECT_LT fails.
             int32_t mask = -7;
             int32_t result = port->getLines(&mask);
             return mask == -7 ? result : 0;
         },
         "TIOCMGET failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        TermiosFixture fixture;
        ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), 9600, "8N1"), 0);
        int32_t result = c.call(fixture.port.get());
        EXPECT_LT(result, 0) << "pseudo-terminals have no modem lines";
        std::string expected = "[" + fixture.device.path() + "] " + c.logged + ": ";
        std::string log = fixture.log.take();
        // The log must start with "[path] <call> failed: " and contain the errno.
        EXPECT_EQ(log.rfind(expected, 0), 0u) << log;
        EXPECT_NE(log.find("(errno "), std::string::npos) << log;
    }
}

TEST(TermiosPortLines, APseudoTerminalTakesABreakAndIgnoresIt) {
    TermiosFixture fixture;
    ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), 9600, "8N1"), 0);
    // Turning the break on and off both return 0 and log nothing. Once the port is closed,
    // setBreak fails.
    EXPECT_EQ(fixture.port->setBreak(true), 0);
    EXPECT_EQ(fixture.port->setBreak(false), 0);
    EXPECT_EQ(fixture.log.take(), "");
    fixture.port->close();
    EXPECT_LT(fixture.port->setBreak(true), 0) << "a closed port sends nothing";
}

TEST(TermiosPortTimeout, SetsVminAndVtimeInTenthsOfASecond) {
    struct Case {
        int32_t milliseconds;
        cc_t tenths;
    };
    // The tenths are milliseconds / 100 stored in a cc_t, and the same value goes into both VMIN
    // and VTIME. For example 99 gives 0 and 12345 gives 123. 25600 gives 256, which wraps to 0,
    // and 25700 gives 257, which wraps to 1.
    const Case cases[] = {{500, 5}, {99, 0}, {12345, 123}, {25600, 0}, {25700, 1}};
    TermiosFixture fixture;
    ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), 9600, "8N1"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        fixture.port->setTimeout(c.milliseconds);
        struct termios after = fixture.device.settings();
        EXPECT_EQ(after.c_cc[VMIN], c.tenths);
        EXPECT_EQ(after.c_cc[VTIME], c.tenths);
    }
    char buffer[4];
    EXPECT_EQ(fixture.port->read(buffer, sizeof buffer), 0) << "reads stay non-blocking";
}

TEST(TermiosPortClose, ClosesOnceAndReleasesTheDevice) {
    TermiosFixture fixture;
    ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), 9600, "8N1"), 0);
    // A second close also returns 0. Afterwards write fails, the device is no longer exclusive,
    // and a new port can open it.
    EXPECT_EQ(fixture.port->close(), 0);
    EXPECT_EQ(fixture.port->close(), 0) << "closing a closed port does nothing";
    EXPECT_LT(fixture.port->write("x", 1), 0);
    EXPECT_FALSE(fixture.device.exclusive());
    std::unique_ptr<SerialPort> again = fixture.facility.createPort();
    EXPECT_GE(again->open(fixture.device.path().c_str(), 9600, "8N1"), 0);
}

TEST(TermiosPortClose, KnowsOneCharactersTimeOnTheLine) {
    struct Case {
        int32_t rate;
        const char* protocol;
        int32_t microseconds;
    };
    // Start bit, data bits, parity bit, stop bits.
    const Case cases[] = {
        {9600, "8N1", 1041}, {300, "7E2", 36666}, {115200, "8N1", 86}, {250000, "5S1", 32}};
    // The bit count times one million, divided by the rate and truncated. 8N1 is 10 bits, so
    // 10e6/9600 = 1041. 7E2 is 11 bits, so 11e6/300 = 36666. 5S1 is 8 bits, so 8e6/250000 = 32.
    // The 250000 rate is used as given, not the 38400 fallback, and before an open the result is
    // 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + c.protocol);
        TermiosFixture fixture;
        EXPECT_EQ(fixture.port->characterMicroseconds(), 0) << "before open";
        ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), c.rate, c.protocol), 0);
        EXPECT_EQ(fixture.port->characterMicroseconds(), c.microseconds);
    }
}

TEST(TermiosPortClose, WhatWasWrittenReachesTheDeviceDespiteTheClose) {
    // About 3000 bytes of numbered lines, repeated over 20 rounds, so any loss when close follows
    // right after write shows up.
    const std::string payload = [] {
        std::string text;
        for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\r\n";
        return text;
    }();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TermiosFixture fixture;
        ASSERT_GE(fixture.port->open(fixture.device.path().c_str(), 9600, "8N1"), 0);
        ASSERT_EQ(fixture.port->write(payload.data(), static_cast<int32_t>(payload.size())),
                  static_cast<int32_t>(payload.size()));
        EXPECT_EQ(fixture.port->pendingOutput(), 0) << "a pseudo-terminal queues nothing";
        EXPECT_EQ(fixture.port->close(), 0);
        EXPECT_EQ(fixture.device.receive(payload.size(), 2000), payload);
        EXPECT_EQ(fixture.log.take(), "");
    }
}

TEST(TermiosListing, GlobsEachPatternSortedAndKeepsWhatOpens) {
    TempFolder folder;
    PtyDevice first, second, third, hungUp;
    folder.link("ttyb", first.path());
    folder.link("ttyB", second.path());
    folder.link("ttyA", third.path());
    folder.link("ttyC", hungUp.path());
    hungUp.hangUp();
    std::ofstream(folder.path() + "/ttyD") << "a file";
    std::filesystem::create_directory(folder.path() + "/ttyE");
    folder.link("usb0", first.path());
    const std::string& at = folder.path();
    LogCapture log;
    // The none* pattern matches nothing. ttyC is hung up, ttyD is a file and ttyE is a folder, so
    // none of them opens and none is listed.
    TermiosFacility facility({at + "/usb*", at + "/tty*", at + "/none*"}, log.stream());
    std::vector<std::string> names;
    EXPECT_EQ(facility.listAvailablePorts(&names), 4);
    // usb0 comes first because patterns keep their order. Within tty* bytewise order puts A and B
    // before b. usb0 and ttyb lead to the same pseudo-terminal and both are listed, so probing one
    // leaves the device free for the other.
    EXPECT_EQ(names,
              (std::vector<std::string>{at + "/usb0", at + "/ttyA", at + "/ttyB", at + "/ttyb"}))
        << "patterns in their order, each sorted bytewise";
    EXPECT_EQ(log.take(), "") << "the probe does not log devices that do not open";
}

TEST(TermiosListing, TheAgentListsUartsThenUsbAdapters) {
    // Serial UARTs come before USB adapters in the default patterns.
    EXPECT_EQ(TermiosFacility::defaultPatterns(),
              (std::vector<std::string>{"/dev/ttyS*", "/dev/ttyUSB*"}));
}

}  // namespace
