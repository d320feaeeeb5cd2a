/*
 * Escapes client-supplied text for log lines. needsEscape picks control bytes, DEL and backslash,
 * and escapeLogText copies every other byte as it is while widening those to four-byte hex escapes
 * until the output fills.
 */
#include "http/log_text.h"

namespace {

bool needsEscape(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F || byte == '\\';
}

}  // namespace

const char* escapeLogText(const char* text, char* out, size_t outSize) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    if (outSize == 0) return out;
    size_t length = 0;
    for (const char* at = text != nullptr ? text : ""; *at != '\0'; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        size_t width = needsEscape(byte) ? 4 : 1;
        // The check keeps room for the NUL: with outSize 6 and 2 bytes written, an escape (2 + 4 =
        // 6) is dropped and the copy ends there.
        if (length + width >= outSize) break;
        if (width == 1) {
            out[length++] = static_cast<char>(byte);
            continue;
        }
        out[length++] = '\\';
        out[length++] = 'x';
        out[length++] = kHexDigits[byte >> 4];
        out[length++] = kHexDigits[byte & 0x0F];
    }
    out[length] = '\0';
    return out;
}
