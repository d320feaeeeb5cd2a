// A sysfs and /dev tree in a folder of its own, built the way the kernel
// and udev lay them out, so serial discovery can be run on machines the
// test describes instead of the one it runs on.
#pragma once

#include <string>

namespace quarvel_test {

class SysfsFixture {
   public:
    SysfsFixture();
    ~SysfsFixture();
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    std::string sysRoot() const { return root_ + "/sys"; }
    std::string devRoot() const { return root_ + "/dev"; }

    // A device folder below sys/devices (path relative to it), on a bus
    // (subsystem link; none when empty) and bound to a driver (none when empty).
    void addDevice(const std::string& path, const std::string& bus, const std::string& driver);
    // A file in a device folder, as sysfs shows an attribute (with a line end).
    void setAttribute(const std::string& path, const std::string& name, const std::string& value);
    // What a USB device folder tells about the device; empty texts are left out.
    struct UsbIdentity {
        std::string vendorId;
        std::string productId;
        std::string manufacturer;
        std::string product;
        std::string serialNumber;
    };
    // A USB device folder (bus and driver "usb") with its identity files.
    void addUsbDevice(const std::string& path, const UsbIdentity& identity);
    // A tty named name below the device at path (empty: a virtual tty with
    // no device), listed in class/tty, with a "type" file when type is not
    // empty, and its node in dev.
    void addTty(const std::string& name, const std::string& path, const std::string& type = "");
    // A link in dev/serial/by-id to the tty's node, relative as udev makes it.
    void addByIdLink(const std::string& link, const std::string& ttyName);

    // The machine most tests use: an FTDI adapter (ttyUSB0, with a by-id
    // link), a CH340 adapter that tells no manufacturer nor serial number
    // (ttyUSB1, no link), an ACM board (ttyACM0, with a link), a 16550A on
    // a PNP port behind the serial core's ctrl and port devices (ttyS0), a
    // placeholder 8250 with no UART (ttyS3, type 0), a PL011 (ttyAMA0) and a
    // virtual console (tty1).
    void addTypicalMachine();

   private:
    std::string root_;
};

}  // namespace quarvel_test
