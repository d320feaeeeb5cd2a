// Response heads and the tables that give responses their words: reason
// phrases, MIME types, HTTP dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "records.h"

enum FileType : int32_t {
    FILETYPE_OCTET_STREAM = 0,
    FILETYPE_HTML,
    FILETYPE_XML,
    FILETYPE_TEXT,
    FILETYPE_XUL,
    FILETYPE_CSS,
    FILETYPE_JS,
    FILETYPE_PNG,
    FILETYPE_JPEG,
    FILETYPE_GIF,
    FILETYPE_SWF,
    FILETYPE_MPA,
    FILETYPE_MPEG,
    FILETYPE_AVI,
    FILETYPE_MP4,
    FILETYPE_MOV,
    FILETYPE_H264,
    FILETYPE_FLV,
    FILETYPE_TS,
    FILETYPE_3GP,
    FILETYPE_ASF,
    FILETYPE_OTHER,
    FILETYPE_DATASTREAM,
    FILETYPE_M3U8,
    FILETYPE_SDP,
    FILETYPE_BINHEX,
    FILETYPE_JSON,
    FILETYPE_COUNT
};

extern const char* const mimeTypes[FILETYPE_COUNT];

// Writes the head of a response into out (kResponseHeadArea bytes) and
// returns its length. lastModified 0 leaves out the Last-Modified line.
int32_t composeResponseHeader(const ServerContext* server, const Connection* connection,
                              time_t lastModified, char* out);
const char* reasonPhrase(int32_t statusCode);
// Writes the RFC 1123 date of time into out (size bytes with the NUL).
int32_t formatHttpDate(time_t time, char* out, size_t size);
