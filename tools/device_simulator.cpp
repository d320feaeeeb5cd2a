// A pseudo-terminal that behaves like a simple serial device, a modem with
// echo on: every byte it receives is echoed at once, and a line that starts
// with "AT" (either case) is answered with "\r\nOK\r\n" once it ends (CR or
// LF). It prints the path to open as "port" and runs until it is killed.
//
//   device-simulator            prints e.g. /dev/pts/4
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

namespace {

constexpr size_t kReadBlock = 4096;
constexpr char kAnswer[] = "\r\nOK\r\n";

// What the device has seen of the line being typed.
struct LineState {
    size_t length = 0;  // characters since the last CR or LF
    char first[2];      // its first two characters
};

// Appends the device's reaction to received bytes to out: their echo, and an
// answer after each AT line.
void react(LineState* line, const char* bytes, size_t count, std::string* out) {
    for (size_t i = 0; i < count; ++i) {
        char byte = bytes[i];
        out->push_back(byte);
        if (byte == '\r' || byte == '\n') {
            bool command = line->length >= 2 &&
                           toupper(static_cast<unsigned char>(line->first[0])) == 'A' &&
                           toupper(static_cast<unsigned char>(line->first[1])) == 'T';
            if (command) out->append(kAnswer);
            line->length = 0;
        } else {
            if (line->length < 2) line->first[line->length] = byte;
            ++line->length;
        }
    }
}

// Writes all of bytes to the master, waiting while the terminal is full.
bool writeAll(int master, const std::string& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        ssize_t sent = write(master, bytes.data() + offset, bytes.size() - offset);
        if (sent > 0) {
            offset += static_cast<size_t>(sent);
        } else if (sent < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        } else if (sent < 0 && errno == EAGAIN) {
            struct pollfd entry = {master, POLLOUT, 0};
            poll(&entry, 1, -1);
        }
    }
    return true;
}

}  // namespace

int main() {
    int master = -1;
    int slave = -1;
    char path[PATH_MAX];
    struct termios raw;
    cfmakeraw(&raw);
    if (openpty(&master, &slave, path, &raw, nullptr) != 0) {
        perror("openpty");
        return 1;
    }
    // Holding the slave open keeps the terminal alive between the agent's
    // opens, so the master never reads end of file.
    printf("%s\n", path);
    fflush(stdout);
    LineState line;
    std::string reaction;
    char block[kReadBlock];
    for (;;) {
        ssize_t got = read(master, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            perror("read");
            return 1;
        }
        reaction.clear();
        react(&line, block, static_cast<size_t>(got), &reaction);
        if (!writeAll(master, reaction)) {
            perror("write");
            return 1;
        }
    }
}
