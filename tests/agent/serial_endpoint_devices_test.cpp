// The serial endpoint's "/devices" over a fixture sysfs and /dev tree:
// the JSON it answers and which devices it marks as open.
#include <gtest/gtest.h>

#include "http/response_header.h"
#include "tests/agent/serial_test_support.h"
#include "tests/support/sysfs_fixture.h"

namespace {

using quarvel_test::SysfsFixture;

// Expected JSON entries for the fixture machine's devices, each with one OPEN placeholder that
// `as` fills in. Each entry lists only the keys that device has: kAma and kUart carry just path,
// driver and open, so the listing leaves out keys a device lacks rather than sending empty values.
const std::string kAcm =
    R"j({"path":"/dev/ttyACM0","byId":"/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_85736323838351F0D1A1-if00",)j"
    R"j("driver":"cdc_acm","open":OPEN,"vendorId":"2341","productId":"0043",)j"
    R"j("manufacturer":"Arduino (www.arduino.cc)","product":"Arduino Uno",)j"
    R"j("serialNumber":"85736323838351F0D1A1"})j";
const std::string kAma = R"({"path":"/dev/ttyAMA0","driver":"uart-pl011","open":OPEN})";
const std::string kUart = R"({"path":"/dev/ttyS0","driver":"serial","open":OPEN})";
const std::string kFtdi =
    R"({"path":"/dev/ttyUSB0","byId":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",)"
    R"("driver":"ftdi_sio","open":OPEN,"vendorId":"0403","productId":"6001",)"
    R"("manufacturer":"FTDI","product":"FT232R USB UART","serialNumber":"A50285BI"})";
// This entry has vendor, product id and product but no byId, manufacturer or serialNumber, so each
// of those keys is left out on its own.
const std::string kCh340 =
    R"({"path":"/dev/ttyUSB1","driver":"ch341-uart","open":OPEN,"vendorId":"1a86","productId":"7523","product":"USB Serial"})";

// Fills in the first "OPEN" with true or false. Every constant above holds exactly one OPEN, so
// one replace is enough; if find returned npos, std::string::replace would throw
// std::out_of_range.
std::string as(std::string entry, bool open) {
    entry.replace(entry.find("OPEN"), 4, open ? "true" : "false");
    return entry;
}

// Each case builds its own, so ports opened in one case never show up as open in the next.
struct FixtureEndpoint {
    SysfsFixture tree;
    FakeEndpoint fake;

    FixtureEndpoint() {
        tree.addTypicalMachine();
        // Points discovery at the fixture tree instead of the real machine's sysfs and /dev.
        fake.endpoint.roots = {tree.sysRoot(), tree.devRoot()};
        // The paths the fake facility will open. "/dev/pts/3" opens but is not in the fixture
        // listing, so opening it must not add or flip any entry.
        fake.facility.present = {"/dev/ttyACM0",
                                 "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                                 "/dev/pts/3"};
    }
};

TEST(SerialEndpointDevices, ListsTheMachinesDevicesAndWhichAreOpen) {
    struct Case {
        const char* description;
        std::vector<std::string> opened;
        std::vector<std::string> closed;  // current port closed after each of these opens
        // Bytes the reply may use; the last case shrinks it to force entries off the end.
        int32_t capacity;
        std::string reply;
    };
    // In the last case the two entries need their sizes plus 17 bytes: 12 for the opening
    // `{"devices":[`, 1 comma, 2 for `]}`, and 1 each where "false" replaces the 4-byte OPEN. That
    // leaves 3 of the 20 spare, far short of kUart and its comma.
    const Case cases[] = {
        {"nothing open",
         {},
         {},
         4096,
         R"({"devices":[)" + as(kAcm, false) + "," + as(kAma, false) + "," + as(kUart, false) +
             "," + as(kFtdi, false) + "," + as(kCh340, false) + "]}"},
        {"opened by path, by by-id link, and a device discovery does not know",
         {"/dev/ttyACM0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
          "/dev/pts/3"},
         {},
         4096,
         R"({"devices":[)" + as(kAcm, true) + "," + as(kAma, false) + "," + as(kUart, false) + "," +
             as(kFtdi, true) + "," + as(kCh340, false) + "]}"},
        {"a closed port is no longer open",
         {"/dev/ttyACM0"},
         {"/dev/ttyACM0"},
         4096,
         R"({"devices":[)" + as(kAcm, false) + "," + as(kAma, false) + "," + as(kUart, false) +
             "," + as(kFtdi, false) + "," + as(kCh340, false) + "]}"},
        {"devices that do not fit are left off whole",
         {},
         {},
         static_cast<int32_t>(kAcm.size() + kAma.size() + 20),
         R"({"devices":[)" + as(kAcm, false) + "," + as(kAma, false) + "]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FixtureEndpoint fixture;
        SerialEndpoint* endpoint = &fixture.fake.endpoint;
        // ASSERT ends the whole test on a failed open, so no listing is compared against a setup
        // that did not happen.
        for (const std::string& name : c.opened) {
            ASSERT_EQ(get(endpoint, "/open?port=" + name).status, 200);
        }
        for (const std::string& name : c.closed) get(endpoint, "/close?port=" + name);
        // Drains the open and close lines so the check below sees only what the listing itself
        // logged.
        fixture.fake.log.take();
        TestRequest request{"/devices"};
        request.capacity = c.capacity;
        Outcome outcome = runRequest(endpoint, request);
        EXPECT_EQ(outcome.result, CONN_FROM_BUFFER);
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.contentType, FILETYPE_JSON);
        EXPECT_TRUE(outcome.bounded);
        EXPECT_EQ(fixture.fake.log.take(), "") << "a listing writes no log line";
        // Every device made during the opens must show no reads: the open flags come from the
        // endpoint's own records, not from touching ports.
        for (const std::shared_ptr<FakeDevice>& device : fixture.fake.facility.made) {
            EXPECT_EQ(device->reads, 0) << "the listing touched no port";
        }
    }
}

// The manufacturer holds a quote, a backslash and control byte 0x01; the product holds an invalid
// byte 0xff and a valid two-byte é. The empty fifth field gives no serialNumber key, and with no
// by-id link there is no byId.
TEST(SerialEndpointDevices, TextsFromTheDeviceAreEscaped) {
    SysfsFixture tree;
    tree.addUsbDevice("usb1/1-4",
                      {"10c4", "ea60", "Silicon \"Labs\"\\\x01", "CP2102 \xff caf\xc3\xa9", ""});
    // The interface and usb-serial nodes under the USB device give the tty its driver, and addTty
    // links ttyUSB0 to that node.
    tree.addDevice("usb1/1-4/1-4:1.0", "usb", "cp210x");
    tree.addDevice("usb1/1-4/1-4:1.0/ttyUSB0", "usb-serial", "cp210x");
    tree.addTty("ttyUSB0", "usb1/1-4/1-4:1.0/ttyUSB0");
    FakeEndpoint fake;
    fake.endpoint.roots = {tree.sysRoot(), tree.devRoot()};
    EXPECT_EQ(get(&fake.endpoint, "/devices").reply,
              R"({"devices":[{"path":"/dev/ttyUSB0","driver":"cp210x","open":false,)"
              R"("vendorId":"10c4","productId":"ea60","manufacturer":"Silicon \"Labs\"\\\u0001",)"
              R"("product":"CP2102 \ufffd café"}]})");
}

TEST(SerialEndpointDevices, AMachineWithoutSerialDevicesListsNone) {
    SysfsFixture tree;
    // A tty with an empty device path has no backing device and is not listed, so the array stays
    // empty but present.
    tree.addTty("tty1", "");
    FakeEndpoint fake;
    fake.endpoint.roots = {tree.sysRoot(), tree.devRoot()};
    EXPECT_EQ(get(&fake.endpoint, "/devices").reply, R"({"devices":[]})");
}

}  // namespace
