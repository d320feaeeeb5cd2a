/*
 * Wraps a raw-mode pseudo-terminal pair: the test writes and reads on the nonblocking master,
 * while the slave side's input queue, settings and exclusive flag are inspected directly. send
 * counts delivery by the slave's queue, hangUp closes only the master, and the destructor also
 * closes the slave.
 */
#include "tests/support/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

namespace {

// How long send waits for its bytes to cross the terminal layer.
constexpr auto kDeliveryLimit = std::chrono::seconds(2);

}  // namespace

PtyDevice::PtyDevice() {
    char name[PATH_MAX];
    struct termios raw;
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) return;
    // Nonblocking, so a full terminal buffer makes write fail and send retries instead of hanging.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = name;
}

PtyDevice::~PtyDevice() {
    hangUp();
    if (slave_ >= 0) close(slave_);
}

size_t PtyDevice::queuedForPort() const {
    int queued = 0;
    // A closed slave or failed ioctl reads as an empty queue, so a delivered wait then runs to the
    // deadline.
    if (slave_ < 0 || ioctl(slave_, TIOCINQ, &queued) != 0) return 0;
    return static_cast<size_t>(queued);
}

void PtyDevice::send(const std::string& bytes, bool delivered) {
    // Counts bytes already queued: with 3 waiting and 5 sent, delivery means the queue reaches 8.
    size_t target = queuedForPort() + bytes.size();
    size_t offset = 0;
    auto deadline = std::chrono::steady_clock::now() + kDeliveryLimit;
    while (offset < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t sent = write(master_, bytes.data() + offset, bytes.size() - offset);
        if (sent > 0)
            offset += static_cast<size_t>(sent);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The terminal layer hands bytes over asynchronously; a test that says
    // "already waiting" means waiting on the port's side.
    while (delivered && queuedForPort() < target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::string PtyDevice::receive(size_t count, int waitMs) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char block[4096];
    while (received.size() < count && master_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A timed-out or interrupted poll loops back here, and a passed deadline ends the read.
        if (left.count() < 0) break;
        struct pollfd entry = {master_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t got = read(master_, block, sizeof block);
        // End of file or an error stops early, so fewer than count bytes may come back.
        if (got <= 0) break;
        received.append(block, static_cast<size_t>(got));
    }
    return received;
}

void PtyDevice::hangUp() {
    if (master_ >= 0) close(master_);
    // Marks the master closed so the destructor's hangUp does not close it a second time.
    master_ = -1;
}

struct termios PtyDevice::settings() const {
    struct termios current = {};
    tcgetattr(slave_, &current);
    return current;
}

void PtyDevice::applySettings(const struct termios& settings) {
    tcsetattr(slave_, TCSANOW, &settings);
}

bool PtyDevice::exclusive() const {
    int set = 0;
    return ioctl(slave_, TIOCGEXCL, &set) == 0 && set != 0;
}
