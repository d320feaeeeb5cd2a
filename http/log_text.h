// Texts that come from clients or devices (request paths, port names,
// header values) are written into log lines escaped, so that no request can
// end a line early and write one that looks like the engine's own.
#pragma once

#include <cstddef>

// Room an escaped copy of a text of `length` bytes needs: every byte may
// become four ("\x0A"), and one more for the NUL.
inline constexpr size_t escapedLogTextSize(size_t length) {
    return length * 4 + 1;
}

// Copies text into out (outSize bytes, always NUL-terminated when outSize is
// not 0), writing every control byte (below 0x20, and 0x7F) and every
// backslash as a backslash, 'x' and two upper-case hex digits ("\x0A",
// "\x5C"). One rule for all, so a line reads back unambiguously. A text
// that does not fit is cut before an escape, never inside one. Returns out.
const char* escapeLogText(const char* text, char* out, size_t outSize);
