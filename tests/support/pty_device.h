// A pseudo-terminal standing in for a serial device: the code under test
// opens the slave path like any serial port, the test plays the device on
// the master side.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>

class PtyDevice {
   public:
    PtyDevice();
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    // The slave's path: what a port is opened with. Empty if openpty failed.
    const std::string& path() const { return path_; }
    int master() const { return master_; }

    // The device sends bytes; returns once the port can read them all, or,
    // when a port is reading meanwhile, at once (delivered = false).
    void send(const std::string& bytes, bool delivered = true);
    // Bytes the port has written, until count have arrived or waitMs passed.
    std::string receive(size_t count, int waitMs);
    // The device disappears: the master closes and the slave hangs up.
    void hangUp();
    // The terminal settings the port side has now.
    struct termios settings() const;
    void applySettings(const struct termios& settings);
    // Whether the port side asked for exclusive use (TIOCEXCL).
    bool exclusive() const;

   private:
    // Bytes queued on the slave side that nobody has read yet.
    size_t queuedForPort() const;

    int master_ = -1;   // the device's end
    int slave_ = -1;    // kept open so the terminal lives between port opens
    std::string path_;  // slave path, e.g. /dev/pts/3
};
