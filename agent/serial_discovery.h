// Finds the machine's serial devices from sysfs and /dev/serial/by-id
// without opening any of them: opening a port raises DTR, which resets
// many boards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where discovery looks. The names it reports are always the ones the
// running system shows ("/dev/ttyUSB0"), whatever devRoot is, so a fixture
// tree gives the same answer as the machine it mimics.
struct DiscoveryRoots {
    std::string sysRoot = "/sys";  // holds class/tty and devices
    std::string devRoot = "/dev";  // holds the device nodes and serial/by-id
};

// One serial device. Texts the system does not give stay empty.
struct SerialDevice {
    std::string path;          // "/dev/ttyUSB0"
    std::string byId;          // "/dev/serial/by-id/usb-..."; empty without a link
    std::string driver;        // "ftdi_sio", "cdc_acm", "serial", "uart-pl011", ...
    std::string vendorId;      // USB only: four hex digits
    std::string productId;     // USB only: four hex digits
    std::string manufacturer;  // USB only, when the device tells
    std::string product;       // USB only, when the device tells
    std::string serialNumber;  // USB only, when the device tells
};

// Every tty in <sysRoot>/class/tty that has a device behind it, except the
// UART placeholders (a "type" file reading 0, PORT_UNKNOWN: the kernel
// reserved the name but found no UART), sorted by path. Returns how many
// were appended.
int32_t discoverSerialDevices(const DiscoveryRoots& roots, std::vector<SerialDevice>* devices);

// The "/dev/NAME" a port name stands for once links below devRoot are
// followed (a by-id link names its tty); name itself when it does not lead
// to a node below devRoot.
std::string canonicalDeviceName(const DiscoveryRoots& roots, const std::string& name);
