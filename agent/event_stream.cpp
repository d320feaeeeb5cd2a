/*
 * Builds server-sent event text: appendBase64 turns each three bytes into four alphabet
 * characters, and the two event writers wrap that encoding, or plain text, in field lines ending
 * with a blank line.
 */
#include "agent/event_stream.h"

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void appendBase64(std::string* out, const unsigned char* bytes, size_t length) {
    // Reserves room for the full padded output, so five bytes reserve (5 + 2) / 3 * 4 = 8
    // characters.
    out->reserve(out->size() + (length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out->push_back(kBase64Alphabet[(group >> 18) & 63]);
        out->push_back(kBase64Alphabet[(group >> 12) & 63]);
        out->push_back(kBase64Alphabet[(group >> 6) & 63]);
        out->push_back(kBase64Alphabet[group & 63]);
    }
    size_t left = length - i;
    if (left == 0) return;
    // One or two bytes are left over. One byte gives two characters plus "==", and two bytes give
    // three characters plus "=".
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (left == 2) group |= uint32_t{bytes[i + 1]} << 8;
    out->push_back(kBase64Alphabet[(group >> 18) & 63]);
    out->push_back(kBase64Alphabet[(group >> 12) & 63]);
    out->push_back(left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=');
    out->push_back('=');
}

void appendDataEvent(std::string* out, const char* bytes, size_t length) {
    out->append("data: ");
    appendBase64(out, reinterpret_cast<const unsigned char*>(bytes), length);
    out->append("\n\n");
}

void appendNamedEvent(std::string* out, const char* name, const char* text) {
    out->append("event: ").append(name).append("\ndata: ").append(text).append("\n\n");
}
