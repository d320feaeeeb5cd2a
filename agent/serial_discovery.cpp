#include "agent/serial_discovery.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// Longest sysfs attribute read; USB strings are at most 126 characters.
constexpr size_t kAttributeSize = 256;
// Where the running system keeps device nodes; the names reported start so.
constexpr char kSystemDevRoot[] = "/dev";
constexpr char kByIdFolder[] = "/serial/by-id";
// Bus of the serial core's own ctrl and port devices (Linux 6.5 and later):
// they stand between a UART's tty and the hardware that has the driver.
constexpr char kSerialBaseBus[] = "serial-base";

// The entry names of a folder, bytewise sorted; none when it cannot be read.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The first line of a sysfs attribute without its line end; empty when absent.
std::string readAttribute(const std::string& path) {
    char text[kAttributeSize] = {};
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return std::string();
    if (fgets(text, sizeof text, file) == nullptr) text[0] = '\0';
    fclose(file);
    text[strcspn(text, "\r\n")] = '\0';
    return text;
}

bool fileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string resolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The last part of a link's target (a driver's or a bus's name); empty
// when path is no link.
std::string linkTargetName(const std::string& path) {
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return std::string();
    return baseName(std::string(target, static_cast<size_t>(length)));
}

// sysfs spells a '/' in a device name as '!' (ttyX!0 is /dev/ttyX/0).
std::string systemNodeName(const std::string& className) {
    std::string name = className;
    std::replace(name.begin(), name.end(), '!', '/');
    return std::string(kSystemDevRoot) + "/" + name;
}

// tty name -> its by-id link as the system shows it; the first link in
// byte order wins when a device has several.
std::map<std::string, std::string> byIdLinks(const std::string& devRoot) {
    std::map<std::string, std::string> links;
    std::string folder = devRoot + kByIdFolder;
    for (const std::string& entry : folderEntries(folder)) {
        std::string target = linkTargetName(folder + "/" + entry);
        if (!target.empty())
            links.emplace(target, std::string(kSystemDevRoot) + kByIdFolder + "/" + entry);
    }
    return links;
}

// The device whose driver speaks for the tty, above the serial core's own.
std::string hardwareDevice(std::string device) {
    while (linkTargetName(device + "/subsystem") == kSerialBaseBus) device = parentOf(device);
    return device;
}

// A USB tty hangs below the USB device that has the identity files: a
// ttyUSB's usb-serial port below an interface, a ttyACM's interface
// directly. The walk stops at the top of the devices tree.
void addUsbFacts(const std::string& devicesTop, std::string folder, SerialDevice* device) {
    while (folder.size() > devicesTop.size() &&
           folder.compare(0, devicesTop.size(), devicesTop) == 0) {
        if (fileExists(folder + "/idVendor") && fileExists(folder + "/idProduct")) {
            device->vendorId = readAttribute(folder + "/idVendor");
            device->productId = readAttribute(folder + "/idProduct");
            device->manufacturer = readAttribute(folder + "/manufacturer");
            device->product = readAttribute(folder + "/product");
            device->serialNumber = readAttribute(folder + "/serial");
            return;
        }
        folder = parentOf(folder);
    }
}

}  // namespace

int32_t discoverSerialDevices(const DiscoveryRoots& roots, std::vector<SerialDevice>* devices) {
    std::string classFolder = roots.sysRoot + "/class/tty";
    std::string devicesTop = resolvedPath(roots.sysRoot + "/devices");
    std::map<std::string, std::string> links = byIdLinks(roots.devRoot);
    std::vector<SerialDevice> found;
    for (const std::string& name : folderEntries(classFolder)) {
        std::string entry = classFolder + "/" + name;
        // Virtual consoles, ptmx and the like have no device behind them.
        std::string device = resolvedPath(entry + "/device");
        if (device.empty() || readAttribute(entry + "/type") == "0") continue;
        SerialDevice facts;
        facts.path = systemNodeName(name);
        auto link = links.find(name);
        if (link != links.end()) facts.byId = link->second;
        facts.driver = linkTargetName(hardwareDevice(device) + "/driver");
        if (!devicesTop.empty()) addUsbFacts(devicesTop, device, &facts);
        found.push_back(std::move(facts));
    }
    std::sort(found.begin(), found.end(),
              [](const SerialDevice& a, const SerialDevice& b) { return a.path < b.path; });
    devices->insert(devices->end(), found.begin(), found.end());
    return static_cast<int32_t>(found.size());
}

std::string canonicalDeviceName(const DiscoveryRoots& roots, const std::string& name) {
    size_t prefix = sizeof kSystemDevRoot - 1;
    if (name.compare(0, prefix, kSystemDevRoot) != 0 || name.size() <= prefix ||
        name[prefix] != '/')
        return name;
    std::string top = resolvedPath(roots.devRoot);
    std::string node = resolvedPath(roots.devRoot + name.substr(prefix));
    if (top.empty() || node.size() <= top.size() + 1 || node.compare(0, top.size(), top) != 0 ||
        node[top.size()] != '/')
        return name;
    return std::string(kSystemDevRoot) + node.substr(top.size());
}
