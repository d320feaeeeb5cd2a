// Server-sent events as the serial endpoint writes them: device bytes in
// base64 (any byte survives, NUL and CR LF included), named events that end
// a stream, and the comment that keeps an idle connection alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The comment line an idle stream sends; EventSource ignores it.
inline constexpr char kKeepAliveComment[] = ": keep-alive\n\n";

// Appends "data: <base64 of bytes>\n\n".
void appendDataEvent(std::string* out, const char* bytes, size_t length);
// Appends "event: <name>\ndata: <text>\n\n"; text must hold no line break.
void appendNamedEvent(std::string* out, const char* name, const char* text);
// Appends the standard base64 (RFC 4648, with padding) of bytes.
void appendBase64(std::string* out, const unsigned char* bytes, size_t length);
