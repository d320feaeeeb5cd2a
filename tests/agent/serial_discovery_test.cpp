// Serial discovery on fixture sysfs and /dev trees: which ttys count as
// serial devices, what is told about them, how port names map to nodes,
// and that no device node is opened on the way.
#include "agent/serial_discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/sysfs_fixture.h"

namespace {

using quarvel_test::SysfsFixture;

// DiscoveryRoots is built from the fixture's sys tree first and its dev tree second.
DiscoveryRoots rootsOf(const SysfsFixture& fixture) {
    return {fixture.sysRoot(), fixture.devRoot()};
}

// The vector starts empty, so the count that discoverSerialDevices returns has to equal the number
// of entries it appended.
std::vector<SerialDevice> discover(const DiscoveryRoots& roots) {
    std::vector<SerialDevice> devices;
    int32_t appended = discoverSerialDevices(roots, &devices);
    EXPECT_EQ(appended, static_cast<int32_t>(devices.size()));
    return devices;
}

// SCOPED_TRACE names the expected path, so a field mismatch shows which device it belongs to.
void expectDevice(const SerialDevice& found, const SerialDevice& expected) {
    SCOPED_TRACE(expected.path);
    EXPECT_EQ(found.path, expected.path);
    EXPECT_EQ(found.byId, expected.byId);
    EXPECT_EQ(found.driver, expected.driver);
    EXPECT_EQ(found.vendorId, expected.vendorId);
    EXPECT_EQ(found.productId, expected.productId);
    EXPECT_EQ(found.manufacturer, expected.manufacturer);
    EXPECT_EQ(found.product, expected.product);
    EXPECT_EQ(found.serialNumber, expected.serialNumber);
}

// The five devices must come in path order: ACM before AMA, ttyS0 before ttyUSB0, and USB0 before
// USB1.
TEST(SerialDiscovery, FindsTheMachinesSerialDevicesSortedByPath) {
    SysfsFixture fixture;
    fixture.addTypicalMachine();
    const SerialDevice expected[] = {
        {"/dev/ttyACM0",
         "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_85736323838351F0D1A1-if00", "cdc_acm",
         "2341", "0043", "Arduino (www.arduino.cc)", "Arduino Uno", "85736323838351F0D1A1"},
        {"/dev/ttyAMA0", "", "uart-pl011", "", "", "", "", ""},
        {"/dev/ttyS0", "", "serial", "", "", "", "", ""},
        {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
         "ftdi_sio", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"},
        {"/dev/ttyUSB1", "", "ch341-uart", "1a86", "7523", "", "USB Serial", ""},
    };
    // Every field is compared; an empty string in the table means that field must be empty for
    // that device.
    std::vector<SerialDevice> devices = discover(rootsOf(fixture));
    ASSERT_EQ(devices.size(), std::size(expected));
    for (size_t i = 0; i < devices.size(); ++i) expectDevice(devices[i], expected[i]);
}

// Each case builds its own fixture with a single tty named ttyS1, so the list holds that tty or
// nothing.
TEST(SerialDiscovery, WhichTtysCount) {
    struct Case {
        const char* description;
        std::string device;  // below sys/devices; empty = none
        std::string type;    // the "type" file; empty = none
        bool listed;
    };
    const Case cases[] = {
        {"a UART placeholder: type 0 (no UART found)", "platform/serial8250", "0", false},
        {"a UART the kernel identified", "platform/serial8250", "4", true},
        {"a tty without a type file (USB, ACM)", "platform/serial8250", "", true},
        {"a tty without a device (a virtual console)", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        SysfsFixture fixture;
        // The case of a virtual console has no device, so no device entry is added for it.
        if (!c.device.empty()) fixture.addDevice(c.device, "platform", "serial8250");
        fixture.addTty("ttyS1", c.device, c.type);
        std::vector<SerialDevice> devices = discover(rootsOf(fixture));
        EXPECT_EQ(devices.size(), c.listed ? 1u : 0u);
        // The size check can fail without stopping the case, so the guard keeps devices[0] from
        // being read on an empty list.
        if (c.listed && !devices.empty()) {
            EXPECT_EQ(devices[0].driver, "serial8250");
        }
    }
}

TEST(SerialDiscovery, MissingOrOddTreesGiveWhatCanBeKnown) {
    SysfsFixture fixture;
    // Roots that do not exist give an empty list rather than an error, and so does an existing but
    // empty tree.
    EXPECT_TRUE(discover({fixture.sysRoot() + "/none", fixture.devRoot() + "/none"}).empty());
    EXPECT_TRUE(discover(rootsOf(fixture)).empty()) << "an empty class/tty";

    // An empty driver argument leaves the device bound to no driver, so the reported driver is
    // empty.
    fixture.addDevice("platform/dw-apb-uart.0", "platform", "");
    fixture.addTty("ttyS2", "platform/dw-apb-uart.0", "4");
    // The '!' in the sysfs name stands for '/', so the node is reported as /dev/ttyX/0.
    fixture.addTty("ttyX!0", "platform/dw-apb-uart.0");
    // A by-id link to a node that does not exist adds no device and gives no other device a byId.
    fixture.addByIdLink("dangling", "ttyUSB9");
    std::vector<SerialDevice> devices = discover(rootsOf(fixture));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].path, "/dev/ttyS2");
    EXPECT_EQ(devices[0].driver, "") << "a device bound to no driver";
    EXPECT_EQ(devices[1].path, "/dev/ttyX/0") << "sysfs spells '/' in a name as '!'";
}

// A by-id link resolves to the node it points at; other names, including nodes absent from the
// fixture, non-/dev names and the empty string, come back unchanged.
TEST(SerialDiscovery, PortNamesLeadToTheirNodes) {
    SysfsFixture fixture;
    fixture.addTypicalMachine();
    DiscoveryRoots roots = rootsOf(fixture);
    struct Case {
        std::string name;
        std::string canonical;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "/dev/ttyUSB0"},
        {"/dev/ttyUSB7", "/dev/ttyUSB7"},
        {"/dev/pts/3", "/dev/pts/3"},
        {"/devices", "/devices"},
        {"/dev", "/dev"},
        {"COM3", "COM3"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicalDeviceName(roots, c.name), c.canonical);
    }
    // A link inside the dev tree that points outside it is returned as given instead of being
    // resolved.
    std::filesystem::create_directories(fixture.devRoot() + "/links");
    symlink("/etc/passwd", (fixture.devRoot() + "/links/outside").c_str());
    EXPECT_EQ(canonicalDeviceName(roots, "/dev/links/outside"), "/dev/links/outside")
        << "a link out of the /dev tree names no node";
}

// Counts the files (not folders) opened below the watched folders.
class OpenWatch {
   public:
    // A non-blocking descriptor makes read return -1 once the queue is empty, which ends the loop
    // in fileOpens.
    explicit OpenWatch(const std::vector<std::string>& folders)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // One IN_OPEN watch per folder; a failed watch is not reported, so opens in that folder
        // would simply not be counted.
        for (const std::string& folder : folders) inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    }
    ~OpenWatch() { close(fd_); }
    // Drains every queued event, so a second call counts only the opens made after the first call.
    int32_t fileOpens() const {
        // The buffer is aligned for inotify_event so the casts below may read events straight from
        // it.
        alignas(inotify_event) char events[4096];
        int32_t opens = 0;
        ssize_t got;
        while ((got = read(fd_, events, sizeof events)) > 0) {
            for (char* at = events; at < events + got;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
                // Opening a directory to list it also raises IN_OPEN, with IN_ISDIR set; those
                // events are skipped.
                if ((event->mask & IN_ISDIR) == 0) ++opens;
                // Each event is followed by a name of event->len bytes, so the next event starts
                // past both.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    }

   private:
    int fd_;
};

TEST(SerialDiscovery, OpensNoDeviceNode) {
    SysfsFixture fixture;
    fixture.addTypicalMachine();
    OpenWatch watch({fixture.devRoot(), fixture.devRoot() + "/serial/by-id"});
    EXPECT_EQ(discover(rootsOf(fixture)).size(), 5u);
    EXPECT_EQ(canonicalDeviceName(rootsOf(fixture),
                                  "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
              "/dev/ttyUSB0");
    // Discovery and name resolution together opened no file in either watched folder.
    EXPECT_EQ(watch.fileOpens(), 0);
    // Opening a node directly must count once, which shows the watch does see file opens.
    close(open((fixture.devRoot() + "/ttyUSB0").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(watch.fileOpens(), 1) << "the watch sees an open";
}

}  // namespace
