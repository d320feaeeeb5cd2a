// The agent's layer over serial devices: the port operations the serial
// endpoint needs, the facility that lists devices and makes ports, and the
// one implementation written over POSIX termios and modem-control ioctls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Longest device name a port opens. Longer names are refused, never cut:
// a cut name could open a different device than the one the client named.
inline constexpr size_t kMaxDeviceName = 255;

// Modem-control masks for setLines, clearLines and getLines (the TIOCM_* bits).
inline constexpr int32_t SERIAL_LINE_DTR = 0x002;
inline constexpr int32_t SERIAL_LINE_RTS = 0x004;
inline constexpr int32_t SERIAL_LINE_CTS = 0x020;
inline constexpr int32_t SERIAL_LINE_DCD = 0x040;
inline constexpr int32_t SERIAL_LINE_RI = 0x080;
inline constexpr int32_t SERIAL_LINE_DSR = 0x100;

// One serial device as the endpoint uses it. Every operation returns at
// once except waitForInput; none of them throws.
class SerialPort {
   public:
    virtual ~SerialPort() = default;
    // Opens the device with the baud rate and a protocol text such as "8N1"
    // (data bits 5-8, parity N/O/E/M/S in either case, stop bits 1 or 2),
    // non-blocking and without flow control. 0 or more on success, negative
    // on failure, after which the port is simply closed.
    virtual int32_t open(const char* deviceName, int32_t baudRate, const char* protocol) = 0;
    // Read timeout in milliseconds (0 or more) for the terminal's VMIN/VTIME.
    virtual int32_t setTimeout(int32_t milliseconds) = 0;
    // Bytes stored (at most count), 0 when none is waiting, negative on an
    // error such as a device that has gone away.
    virtual int32_t read(char* destination, int32_t count) = 0;
    // Bytes accepted (possibly fewer than count), 0 when the device would
    // block, negative on an error.
    virtual int32_t write(const char* data, int32_t count) = 0;
    // Sleeps until input is waiting (1), the time is up (0) or the wait
    // fails (-1). A device that has gone away counts as having input, so the
    // next read reports the error.
    virtual int32_t waitForInput(int32_t milliseconds) = 0;
    // Raises (setLines) or lowers (clearLines) the modem lines in mask.
    virtual int32_t setLines(int32_t mask) = 0;
    virtual int32_t clearLines(int32_t mask) = 0;
    // Stores the modem lines that are up (SERIAL_LINE_* bits) in *mask; negative
    // when the device cannot tell, as a pseudo-terminal cannot.
    virtual int32_t getLines(int32_t* mask) = 0;
    // Starts (on) or ends a break condition on the transmit line.
    virtual int32_t setBreak(bool on) = 0;
    // Bytes written but not yet sent by the device; negative when it cannot tell.
    virtual int32_t pendingOutput() = 0;
    // Microseconds one character takes on the line at the rate and format of
    // the last open (start, data, parity and stop bits); 0 before any open.
    virtual int32_t characterMicroseconds() const = 0;
    // Discards output the device still holds and closes; closing a closed
    // port does nothing.
    virtual int32_t close() = 0;
    // Whether the device behind the open port has gone away (unplugged): a
    // hang-up or a failure that means so was seen earlier, or is seen now.
    // Such a port stays useless until it is closed and opened afresh.
    virtual bool isGone() = 0;
    // The name open was given, whole; empty before the first open.
    virtual const char* deviceName() const = 0;
    // What becomes readable when input waits (or the device goes away), so
    // a caller can wait for it beside other work; -1 when there is nothing to
    // wait on, and callers then wait through waitForInput.
    virtual int32_t descriptor() const { return -1; }
};

// Where ports come from: makes closed ports and lists the devices that can
// be opened right now.
class SerialFacility {
   public:
    virtual ~SerialFacility() = default;
    virtual std::unique_ptr<SerialPort> createPort() = 0;
    // Appends the names of the devices that open at this moment and returns
    // how many it appended.
    virtual int32_t listAvailablePorts(std::vector<std::string>* names) = 0;
};

// Serial devices reached through termios. Failing system calls are logged as
// "[device] call failed: reason (errno n)".
class TermiosFacility final : public SerialFacility {
   public:
    // The patterns the agent lists: on-board UARTs, then USB adapters.
    static std::vector<std::string> defaultPatterns();

    // patterns are globbed in order, each sorted bytewise; log null = stderr.
    explicit TermiosFacility(std::vector<std::string> patterns = defaultPatterns(),
                             FILE* log = nullptr);
    std::unique_ptr<SerialPort> createPort() override;
    int32_t listAvailablePorts(std::vector<std::string>* names) override;

   private:
    std::vector<std::string> patterns_;  // glob patterns, listed in this order
    FILE* log_;                          // log stream; null = stderr
};
