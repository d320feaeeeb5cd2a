#include "agent/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "http/log_text.h"

namespace {

// VTIME counts tenths of a second.
constexpr int32_t kMillisecondsPerTenth = 100;
// The speed the terminal is set to when a custom divisor carries the rate.
constexpr int32_t kCustomDivisorSpeed = 38400;

struct StandardRate {
    int32_t rate;   // bits per second a client asks for
    speed_t speed;  // the termios constant for it
};

constexpr StandardRate kStandardRates[] = {
    {150, B150},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Room for a device name as log lines show it (escaped).
constexpr size_t kShownNameSize = escapedLogTextSize(kMaxDeviceName);
constexpr int64_t kMicrosecondsPerSecond = 1000000;

// The line format a protocol text such as "8N1" or "7e2" asks for, as
// c_cflag bits.
struct LineFormat {
    tcflag_t size;          // CS5 .. CS8
    tcflag_t parity;        // PARENB, PARODD, CMSPAR as the parity letter needs
    tcflag_t stop;          // CSTOPB for two stop bits, else 0
    int32_t characterBits;  // start, data, parity and stop bits of one character
};

void logFailure(FILE* log, const char* device, const char* call) {
    int error = errno;
    char shown[kShownNameSize];
    fprintf(log, "[%s] %s failed: %s (errno %d)\n", escapeLogText(device, shown, sizeof shown),
            call, strerror(error), error);
    fflush(log);
}

// Reads the first three characters of protocol; the rest is ignored.
int32_t parseProtocol(const char* protocol, LineFormat* format) {
    if (protocol == nullptr || strnlen(protocol, 3) < 3) return -1;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    if (protocol[0] < '5' || protocol[0] > '8') return -1;
    format->size = kSizes[protocol[0] - '5'];
    switch (protocol[1]) {
        case 'N':
        case 'n':
            format->parity = 0;
            break;
        case 'O':
        case 'o':
            format->parity = PARENB | PARODD;
            break;
        case 'E':
        case 'e':
            format->parity = PARENB;
            break;
        case 'M':
        case 'm':
            format->parity = CMSPAR | PARENB | PARODD;
            break;
        case 'S':
        case 's':
            format->parity = CMSPAR | PARENB;
            break;
        default:
            return -1;
    }
    if (protocol[2] != '1' && protocol[2] != '2') return -1;
    format->stop = protocol[2] == '2' ? CSTOPB : 0;
    format->characterBits =
        1 + (protocol[0] - '0') + (format->parity != 0 ? 1 : 0) + (protocol[2] - '0');
    return 0;
}

// A character device whose sysfs class is known and is not "tty" (a
// watchdog, a disk) is never opened: opening some devices acts on them.
// Devices without a sysfs entry, such as pseudo-terminals, are judged by
// tcgetattr once open.
bool mayBeTerminal(dev_t device) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(device), minor(device));
    char target[256];
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) return true;
    target[length] = '\0';
    const char* slash = strrchr(target, '/');
    return strcmp(slash != nullptr ? slash + 1 : target, "tty") == 0;
}

// Opens path read-write, non-blocking and not as controlling terminal, but
// only when it is a terminal device, so a file, folder or other device is
// never read from or written to. Returns the descriptor, or -1 with errno
// set and *failedCall naming the step that refused.
int openTerminal(const char* path, const char** failedCall) {
    struct stat info;
    if (stat(path, &info) != 0) {
        *failedCall = "stat";
        return -1;
    }
    if (!S_ISCHR(info.st_mode) || !mayBeTerminal(info.st_rdev)) {
        *failedCall = "terminal check";
        errno = ENOTTY;
        return -1;
    }
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *failedCall = "open";
        return -1;
    }
    struct termios settings;
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || tcgetattr(fd, &settings) != 0) {
        int error = S_ISCHR(info.st_mode) ? errno : ENOTTY;
        ::close(fd);
        *failedCall = "tcgetattr";
        errno = error;
        return -1;
    }
    return fd;
}

class TermiosPort final : public SerialPort {
   public:
    explicit TermiosPort(FILE* log) : log_(log) {}
    ~TermiosPort() override { close(); }
    TermiosPort(const TermiosPort&) = delete;
    TermiosPort& operator=(const TermiosPort&) = delete;

    int32_t open(const char* deviceName, int32_t baudRate, const char* protocol) override;
    int32_t setTimeout(int32_t milliseconds) override;
    int32_t read(char* destination, int32_t count) override;
    int32_t write(const char* data, int32_t count) override;
    int32_t waitForInput(int32_t milliseconds) override;
    int32_t setLines(int32_t mask) override { return modemIoctl(TIOCMBIS, "TIOCMBIS", mask); }
    int32_t clearLines(int32_t mask) override { return modemIoctl(TIOCMBIC, "TIOCMBIC", mask); }
    int32_t getLines(int32_t* mask) override;
    int32_t setBreak(bool on) override;
    int32_t pendingOutput() override;
    int32_t characterMicroseconds() const override { return characterMicroseconds_; }
    int32_t close() override;
    bool isGone() override;
    const char* deviceName() const override { return name_; }
    int32_t descriptor() const override { return fd_; }

   private:
    int32_t configure(int32_t baudRate, const LineFormat& format);
    void setCustomDivisor(int32_t baudRate);
    void dropCustomDivisor();
    int32_t modemIoctl(unsigned long request, const char* requestName, int32_t mask);
    bool hasHungUp() const;
    void noteFailure(int error);

    int fd_ = -1;                         // the open device; -1 = closed
    char name_[kMaxDeviceName + 1] = {};  // the name open was given
    cc_t timeoutTenths_ = 0;              // VMIN/VTIME last applied
    bool gone_ = false;                   // the device was seen to go away while open
    int32_t characterMicroseconds_ = 0;   // one character's time at the rate opened with
    FILE* log_;                           // where failing calls are reported
};

int32_t TermiosPort::open(const char* deviceName, int32_t baudRate, const char* protocol) {
    close();
    size_t length = strnlen(deviceName, kMaxDeviceName + 1);
    if (length > kMaxDeviceName) {
        char start[61];
        snprintf(start, sizeof start, "%s", deviceName);
        char shown[escapedLogTextSize(sizeof start)];
        fprintf(log_, "[%s...] Device name longer than %zu characters\n",
                escapeLogText(start, shown, sizeof shown), kMaxDeviceName);
        fflush(log_);
        return -1;
    }
    memcpy(name_, deviceName, length);
    name_[length] = '\0';
    LineFormat format;
    if (parseProtocol(protocol, &format) != 0) {
        char start[17];
        snprintf(start, sizeof start, "%s", protocol != nullptr ? protocol : "");
        char shownProtocol[escapedLogTextSize(sizeof start)];
        char shown[kShownNameSize];
        fprintf(log_, "[%s] Unsupported protocol \"%s\"\n",
                escapeLogText(name_, shown, sizeof shown),
                escapeLogText(start, shownProtocol, sizeof shownProtocol));
        fflush(log_);
        return -1;
    }
    const char* failedCall = "";
    fd_ = openTerminal(name_, &failedCall);
    if (fd_ < 0) {
        logFailure(log_, name_, failedCall);
        return -1;
    }
    // Another program opening the device meanwhile would mix its bytes with ours.
    if (ioctl(fd_, TIOCEXCL) != 0) logFailure(log_, name_, "TIOCEXCL");
    if (configure(baudRate, format) != 0) {
        ::close(fd_);
        fd_ = -1;
        return -1;
    }
    timeoutTenths_ = 0;
    gone_ = false;
    // A custom rate the driver refused still runs at 38400, but the rate asked
    // for is what the client's device expects; it bounds the drain at close.
    characterMicroseconds_ =
        baudRate > 0
            ? static_cast<int32_t>(format.characterBits * kMicrosecondsPerSecond / baudRate)
            : 0;
    return 0;
}

// Raw mode, the line format and the rate, changed on the device's current
// settings so that what the agent does not care about stays as it was.
int32_t TermiosPort::configure(int32_t baudRate, const LineFormat& format) {
    struct termios settings;
    if (tcgetattr(fd_, &settings) != 0) {
        logFailure(log_, name_, "tcgetattr");
        return -1;
    }
    settings.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    settings.c_oflag &= ~OPOST;
    settings.c_iflag &=
        ~(BRKINT | INPCK | ISTRIP | ICRNL | INLCR | IGNCR | PARMRK | IXON | IXANY | IXOFF);
    settings.c_iflag |= IGNPAR;
    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    settings.c_cflag |= format.size | format.parity | format.stop | CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    const StandardRate* standard =
        std::find_if(std::begin(kStandardRates), std::end(kStandardRates),
                     [baudRate](const StandardRate& entry) { return entry.rate == baudRate; });
    speed_t speed = standard != std::end(kStandardRates) ? standard->speed : B38400;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(fd_, TCSANOW, &settings) != 0) {
        logFailure(log_, name_, "tcsetattr");
        return -1;
    }
    if (standard == std::end(kStandardRates)) {
        setCustomDivisor(baudRate);
    } else if (baudRate == kCustomDivisorSpeed) {
        dropCustomDivisor();
    }
    return 0;
}

// Rates without a termios constant run at "38400" with the driver dividing
// its base rate by our divisor. Drivers that refuse (pseudo-terminals, most
// USB adapters) keep 38400; the port is usable either way.
void TermiosPort::setCustomDivisor(int32_t baudRate) {
    struct serial_struct serial;
    if (ioctl(fd_, TIOCGSERIAL, &serial) != 0) {
        logFailure(log_, name_, "TIOCGSERIAL");
        return;
    }
    if (baudRate <= 0 || serial.baud_base <= 0) {
        char shown[kShownNameSize];
        fprintf(log_, "[%s] No custom divisor for %d baud (base %d)\n",
                escapeLogText(name_, shown, sizeof shown), baudRate, serial.baud_base);
        fflush(log_);
        return;
    }
    serial.flags = (serial.flags & ~ASYNC_SPD_MASK) | ASYNC_SPD_CUST | ASYNC_LOW_LATENCY;
    serial.custom_divisor = std::max(1, serial.baud_base / baudRate);
    if (ioctl(fd_, TIOCSSERIAL, &serial) != 0) logFailure(log_, name_, "TIOCSSERIAL");
}

// A divisor left by an earlier custom rate would otherwise turn a real
// request for 38400 into that custom rate.
void TermiosPort::dropCustomDivisor() {
    struct serial_struct serial;
    if (ioctl(fd_, TIOCGSERIAL, &serial) != 0) {
        logFailure(log_, name_, "TIOCGSERIAL");
        return;
    }
    if ((serial.flags & ASYNC_SPD_MASK) != ASYNC_SPD_CUST) return;
    serial.flags &= ~ASYNC_SPD_MASK;
    if (ioctl(fd_, TIOCSSERIAL, &serial) != 0) logFailure(log_, name_, "TIOCSSERIAL");
}

int32_t TermiosPort::setTimeout(int32_t milliseconds) {
    if (fd_ < 0 || milliseconds < 0) return -1;
    cc_t tenths = static_cast<cc_t>((milliseconds / kMillisecondsPerTenth) & 0xFF);
    if (tenths == timeoutTenths_) return 0;
    struct termios settings;
    if (tcgetattr(fd_, &settings) != 0) {
        logFailure(log_, name_, "tcgetattr");
        return -1;
    }
    settings.c_cc[VMIN] = tenths;
    settings.c_cc[VTIME] = tenths;
    if (tcsetattr(fd_, TCSANOW, &settings) != 0) {
        logFailure(log_, name_, "tcsetattr");
        return -1;
    }
    timeoutTenths_ = tenths;
    return 0;
}

// A terminal that has been hung up (a USB adapter pulled out, a
// pseudo-terminal whose other side closed) reads as end of file, which
// raw mode without VMIN also gives for "nothing waiting"; poll tells them apart.
bool TermiosPort::hasHungUp() const {
    struct pollfd entry = {fd_, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Errors a terminal reports once its device has been removed (a USB adapter
// pulled out) or its other side has closed.
void TermiosPort::noteFailure(int error) {
    if (error == EIO || error == ENXIO || error == ENODEV) gone_ = true;
}

bool TermiosPort::isGone() {
    if (fd_ >= 0 && !gone_ && hasHungUp()) gone_ = true;
    return fd_ >= 0 && gone_;
}

int32_t TermiosPort::read(char* destination, int32_t count) {
    if (fd_ < 0) return -1;
    if (count <= 0) return 0;
    ssize_t got;
    do {
        got = ::read(fd_, destination, static_cast<size_t>(count));
    } while (got < 0 && errno == EINTR);
    if (got > 0) return static_cast<int32_t>(got);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        noteFailure(errno);
        logFailure(log_, name_, "read");
        return -1;
    }
    if (got == 0 && hasHungUp()) {
        gone_ = true;
        char shown[kShownNameSize];
        fprintf(log_, "[%s] Device hung up\n", escapeLogText(name_, shown, sizeof shown));
        fflush(log_);
        return -1;
    }
    return 0;
}

int32_t TermiosPort::write(const char* data, int32_t count) {
    if (fd_ < 0) return -1;
    if (count <= 0) return 0;
    ssize_t sent;
    do {
        sent = ::write(fd_, data, static_cast<size_t>(count));
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    noteFailure(errno);
    logFailure(log_, name_, "write");
    return -1;
}

int32_t TermiosPort::waitForInput(int32_t milliseconds) {
    if (fd_ < 0) return -1;
    struct pollfd entry = {fd_, POLLIN, 0};
    int ready = poll(&entry, 1, std::max(0, milliseconds));
    if (ready > 0) return 1;
    if (ready == 0 || errno == EINTR) return 0;
    logFailure(log_, name_, "poll");
    return -1;
}

int32_t TermiosPort::modemIoctl(unsigned long request, const char* requestName, int32_t mask) {
    if (fd_ < 0) return -1;
    int bits = mask;
    if (ioctl(fd_, request, &bits) == 0) return 0;
    logFailure(log_, name_, requestName);
    return -1;
}

int32_t TermiosPort::getLines(int32_t* mask) {
    if (fd_ < 0) return -1;
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) {
        logFailure(log_, name_, "TIOCMGET");
        return -1;
    }
    *mask = bits;
    return 0;
}

int32_t TermiosPort::setBreak(bool on) {
    if (fd_ < 0) return -1;
    if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0) return 0;
    logFailure(log_, name_, on ? "TIOCSBRK" : "TIOCCBRK");
    return -1;
}

int32_t TermiosPort::pendingOutput() {
    if (fd_ < 0) return -1;
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) == 0) return queued;
    logFailure(log_, name_, "TIOCOUTQ");
    return -1;
}

int32_t TermiosPort::close() {
    if (fd_ < 0) return 0;
    // A device that has gone takes neither call; their failures say nothing new.
    if (!gone_) {
        // Bytes still queued for a device nobody talks to any more would only
        // surprise the next user of the line. Flushing an empty queue is not
        // harmless: on a pseudo-terminal it drops what is still crossing to
        // the other side.
        int queued = 0;
        bool empty = ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued == 0;
        if (!empty && tcflush(fd_, TCOFLUSH) != 0) logFailure(log_, name_, "tcflush");
        // The terminal outlives us when another program holds it open too;
        // left exclusive, it would refuse everybody but root, us included.
        if (ioctl(fd_, TIOCNXCL) != 0) logFailure(log_, name_, "TIOCNXCL");
    }
    int result = ::close(fd_);
    if (result != 0) logFailure(log_, name_, "close");
    fd_ = -1;
    return result;
}

}  // namespace

std::vector<std::string> TermiosFacility::defaultPatterns() {
    return {"/dev/ttyS*", "/dev/ttyUSB*"};
}

TermiosFacility::TermiosFacility(std::vector<std::string> patterns, FILE* log)
    : patterns_(std::move(patterns)), log_(log) {}

std::unique_ptr<SerialPort> TermiosFacility::createPort() {
    return std::make_unique<TermiosPort>(log_ != nullptr ? log_ : stderr);
}

int32_t TermiosFacility::listAvailablePorts(std::vector<std::string>* names) {
    int32_t added = 0;
    for (const std::string& pattern : patterns_) {
        glob_t matches = {};
        if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
            // Byte order, whatever the locale says.
            std::vector<std::string> paths(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
            std::sort(paths.begin(), paths.end());
            for (const std::string& path : paths) {
                const char* failedCall = "";
                int fd = openTerminal(path.c_str(), &failedCall);
                if (fd < 0) continue;
                ::close(fd);
                names->push_back(path);
                ++added;
            }
        }
        globfree(&matches);
    }
    return added;
}
