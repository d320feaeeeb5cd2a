/*
 * Builds a throwaway sysfs and /dev tree under a new temporary folder, which the destructor
 * deletes. The constructor creates the root with sys/class/tty and dev; addDevice and addUsbDevice
 * create folders below sys/devices with subsystem and driver symlinks; addTty hangs a tty folder
 * below a device, links it from class/tty and creates its empty node in dev. Every link is
 * relative, so it resolves inside the fixture wherever the root lands.
 */
#include "tests/support/sysfs_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quarvel_test {

namespace {

// Creates the link's parent folders first, since symlink fails without them. The target need not
// exist. If a link is already there, symlink fails and the old link stays.
void makeLink(const std::string& target, const std::string& at) {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    symlink(target.c_str(), at.c_str());
}

}  // namespace

SysfsFixture::SysfsFixture() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/sysfs-fixture-XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(sysRoot() + "/class/tty");
    std::filesystem::create_directories(devRoot());
}

SysfsFixture::~SysfsFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void SysfsFixture::addDevice(const std::string& path, const std::string& bus,
                             const std::string& driver) {
    std::string folder = sysRoot() + "/devices/" + path;
    std::filesystem::create_directories(folder);
    if (!bus.empty()) makeLink(sysRoot() + "/bus/" + bus, folder + "/subsystem");
    if (!driver.empty())
        makeLink(sysRoot() + "/bus/" + bus + "/drivers/" + driver, folder + "/driver");
}

void SysfsFixture::setAttribute(const std::string& path, const std::string& name,
                                const std::string& value) {
    // The device folder must already exist, because ofstream creates no folders. Otherwise the
    // write is silently lost.
    std::ofstream(sysRoot() + "/devices/" + path + "/" + name) << value << "\n";
}

void SysfsFixture::addTty(const std::string& name, const std::string& path,
                          const std::string& type) {
    std::string parent = path.empty() ? "virtual" : path;
    std::string folder = sysRoot() + "/devices/" + parent + "/tty/" + name;
    std::filesystem::create_directories(folder);
    // Seen from sys/devices/<path>/tty/<name>, "../.." is the device folder itself. For example,
    // ttyACM0's link leads to .../1-2:1.0.
    if (!path.empty()) makeLink("../..", folder + "/device");
    if (!type.empty()) std::ofstream(folder + "/type") << type << "\n";
    // class/tty/<name> sits two levels below sys, so "../../devices/..." climbs back to sys first.
    makeLink("../../devices/" + parent + "/tty/" + name, sysRoot() + "/class/tty/" + name);
    // An empty file stands in for the device node; the stream only exists to create it.
    std::ofstream(devRoot() + "/" + name).flush();
}

void SysfsFixture::addByIdLink(const std::string& link, const std::string& ttyName) {
    // by-id links sit two levels below dev, so "../../ttyUSB0" resolves to dev/ttyUSB0.
    makeLink("../../" + ttyName, devRoot() + "/serial/by-id/" + link);
}

void SysfsFixture::addUsbDevice(const std::string& path, const UsbIdentity& identity) {
    addDevice(path, "usb", "usb");
    // Pairs each sysfs file name with its field, so one loop can write every field and skip the
    // empty ones.
    const std::pair<const char*, const std::string*> attributes[] = {
        {"idVendor", &identity.vendorId},
        {"idProduct", &identity.productId},
        {"manufacturer", &identity.manufacturer},
        {"product", &identity.product},
        {"serial", &identity.serialNumber}};
    for (const auto& [name, value] : attributes) {
        if (!value->empty()) setAttribute(path, name, *value);
    }
}

void SysfsFixture::addTypicalMachine() {
    const std::string ftdi = "pci0000:00/0000:00:14.0/usb1/1-1";
    // The braces fill UsbIdentity in field order: vendor id, product id, manufacturer, product,
    // serial number.
    addUsbDevice(ftdi, {"0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"});
    addDevice(ftdi + "/1-1:1.0", "usb", "ftdi_sio");
    addDevice(ftdi + "/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    addTty("ttyUSB0", ftdi + "/1-1:1.0/ttyUSB0");
    addByIdLink("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0");

    const std::string ch340 = "pci0000:00/0000:00:14.0/usb1/1-3";
    addUsbDevice(ch340, {"1a86", "7523", "", "USB Serial", ""});
    addDevice(ch340 + "/1-3:1.0", "usb", "ch341");
    addDevice(ch340 + "/1-3:1.0/ttyUSB1", "usb-serial", "ch341-uart");
    addTty("ttyUSB1", ch340 + "/1-3:1.0/ttyUSB1");

    const std::string board = "pci0000:00/0000:00:14.0/usb1/1-2";
    addUsbDevice(
        board, {"2341", "0043", "Arduino (www.arduino.cc)", "Arduino Uno", "85736323838351F0D1A1"});
    addDevice(board + "/1-2:1.0", "usb", "cdc_acm");
    addTty("ttyACM0", board + "/1-2:1.0");
    addByIdLink("usb-Arduino__www.arduino.cc__0043_85736323838351F0D1A1-if00", "ttyACM0");

    addDevice("pnp0/00:00", "pnp", "serial");
    addDevice("pnp0/00:00/00:00:0", "serial-base", "ctrl");
    addDevice("pnp0/00:00/00:00:0/00:00:0.0", "serial-base", "port");
    addTty("ttyS0", "pnp0/00:00/00:00:0/00:00:0.0", "4");
    addDevice("platform/serial8250", "platform", "serial8250");
    addTty("ttyS3", "platform/serial8250", "0");
    addDevice("platform/fe201000.serial", "amba", "uart-pl011");
    addTty("ttyAMA0", "platform/fe201000.serial", "32");
    addTty("tty1", "");
}

}  // namespace quarvel_test
