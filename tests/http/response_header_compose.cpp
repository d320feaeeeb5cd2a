// Response heads: status lines, the fixed lines, the lines that depend on
// the response, the connection word, HTTP dates and the 512-byte bound.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/response_header.h"

namespace {

// This is the address of the connection under test. Rows that give another in-use slot this same
// value raise its per-address count.
constexpr uint32_t kClient = 0x7F000001;

// The world holds four slots that server.connections points at, with the tested connection in slot
// 0. table is declared before connection, so the vector exists by the time the reference binds to
// its first element.
struct HeadWorld {
    ServerContext server{};
    std::vector<Connection> table = std::vector<Connection>(4);
    Connection& connection = table[0];
    std::string locationText;
    HeadWorld() {
        server.connections = table.data();
        server.maxClients = static_cast<int32_t>(table.size());
        // A nonzero socket marks slot 0 as in use, so it counts toward its own address; a slot
        // with socket 0 counts as free, as the last row shows.
        connection.socket = 5;
        connection.clientIp = kClient;
        connection.statusCode = 200;
        connection.flags = CONN_SENDING;
    }
};

// This builds the status line and the four lines every head starts with, in this order. status is
// code plus reason ("200 OK", or "402 " when the reason is empty), and word is the Connection
// value.
std::string fixedLines(const char* status, const char* word) {
    return std::string("HTTP/1.1 ") + status + "\r\nServer: Corvane\r\nCache-control: no-cache\r\n" +
           "Pragma: no-cache\r\nConnection: " + word + "\r\n";
}

struct ComposeCase {
    const char* description;
    std::function<void(HeadWorld&, time_t&)> setup;
    std::string expected;
};

// Each row starts from a fresh world and a modified time of 0. With that time and cseq 0, no
// Last-Modified or CSeq line appears. The expected heads fix the order: fixed lines,
// Accept-Ranges, Last-Modified, CSeq, Content-Type, then any length, chunked or Location line,
// then an empty line.
std::vector<ComposeCase> composeCases() {
    const std::string octet = "Content-Type: application/octet-stream\r\n";
    const std::string ranges = "Accept-Ranges: bytes\r\n";
    return {
        {"a plain 200 has the fixed lines, Accept-Ranges and the default type",
         [](HeadWorld&, time_t&) {},
         fixedLines("200 OK", "keep-alive") + ranges + octet + "\r\n"},
        {"402 has an empty reason: code, space, CR LF",
         [](HeadWorld& w, time_t&) { w.connection.statusCode = 402; },
         fixedLines("402 ", "keep-alive") + ranges + octet + "\r\n"},
        {"306 has an empty reason",
         [](HeadWorld& w, time_t&) { w.connection.statusCode = 306; },
         fixedLines("306 ", "keep-alive") + ranges + octet + "\r\n"},
        {"299 lies outside every group",
         [](HeadWorld& w, time_t&) { w.connection.statusCode = 299; },
         fixedLines("299 ", "keep-alive") + ranges + octet + "\r\n"},
        {"600 lies outside every group",
         [](HeadWorld& w, time_t&) { w.connection.statusCode = 600; },
         fixedLines("600 ", "keep-alive") + ranges + octet + "\r\n"},
        {"206 says Partial Content and never writes Content-Range",
         [](HeadWorld& w, time_t&) {
             w.connection.statusCode = 206;
             // Even with a length set, a 206 gets only Content-Length and no Content-Range.
             w.connection.responseContentLength = 900;
         },
         fixedLines("206 Partial Content", "keep-alive") + ranges + octet +
             "Content-Length: 900\r\n\r\n"},
        {"CONN_CLOSE says close",
         [](HeadWorld& w, time_t&) { w.connection.flags |= CONN_CLOSE; },
         fixedLines("200 OK", "close") + ranges + octet + "\r\n"},
        {"OPT_NO_RANGES drops Accept-Ranges",
         [](HeadWorld& w, time_t&) { w.server.options = OPT_NO_RANGES; },
         fixedLines("200 OK", "keep-alive") + octet + "\r\n"},
        {"Last-Modified comes after Accept-Ranges, CSeq after it",
         [](HeadWorld& w, time_t& modified) {
             // A nonzero modified time is what adds the Last-Modified line.
             modified = 1704067200;
             w.connection.cseq = 77;
         },
         fixedLines("200 OK", "keep-alive") + ranges +
             "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nCSeq: 77\r\n" + octet + "\r\n"},
        {"the content type comes from the MIME table",
         [](HeadWorld& w, time_t&) { w.connection.contentType = FILETYPE_JSON; },
         fixedLines("200 OK", "keep-alive") + ranges + "Content-Type: application/json\r\n\r\n"},
        {"contentTypeText wins over the table index",
         [](HeadWorld& w, time_t&) {
             w.connection.contentType = FILETYPE_JSON;
             w.connection.contentTypeText = "text/x-custom; charset=utf-8";
         },
         fixedLines("200 OK", "keep-alive") + ranges +
             "Content-Type: text/x-custom; charset=utf-8\r\n\r\n"},
        {"chunked with a length: only Transfer-Encoding, never both",
         [](HeadWorld& w, time_t&) {
             w.connection.flags |= CONN_CHUNKED;
             w.connection.responseContentLength = 10;
         },
         fixedLines("200 OK", "keep-alive") + ranges + octet +
             "Transfer-Encoding: chunked\r\n\r\n"},
        {"a length without chunking is announced",
         [](HeadWorld& w, time_t&) { w.connection.responseContentLength = 13; },
         fixedLines("200 OK", "keep-alive") + ranges + octet + "Content-Length: 13\r\n\r\n"},
        {"301 carries the text at dataPointer as Location",
         [](HeadWorld& w, time_t&) {
             w.locationText = "/moved/here";
             // The Location value is read from dataPointer, which must point at NUL-terminated
             // text while the head is composed. locationText keeps that text alive for the row.
             w.connection.dataPointer = w.locationText.data();
             w.connection.statusCode = 301;
         },
         fixedLines("301 Moved Permanently", "keep-alive") + ranges + octet +
             "Location: /moved/here\r\n\r\n"},
        {"307 carries Location too",
         [](HeadWorld& w, time_t&) {
             w.locationText = "http://x/";
             w.connection.dataPointer = w.locationText.data();
             w.connection.statusCode = 307;
         },
         fixedLines("307 Temporary Redirect", "keep-alive") + ranges + octet +
             "Location: http://x/\r\n\r\n"},
        {"302 carries no Location",
         [](HeadWorld& w, time_t&) {
             w.locationText = "/elsewhere";
             w.connection.dataPointer = w.locationText.data();
             // A 302 leaves dataPointer unread, so the text set here never appears.
             w.connection.statusCode = 302;
         },
         fixedLines("302 Found", "keep-alive") + ranges + octet + "\r\n"},
        {"301 with an empty text still writes the Location line",
         [](HeadWorld& w, time_t&) {
             w.locationText = "";
             w.connection.dataPointer = w.locationText.data();
             w.connection.statusCode = 301;
         },
         fixedLines("301 Moved Permanently", "keep-alive") + ranges + octet +
             "Location: \r\n\r\n"},
        {"maxConnectionsPerIp 1: the client's only connection already says close",
         [](HeadWorld& w, time_t&) { w.server.maxConnectionsPerIp = 1; },
         fixedLines("200 OK", "close") + ranges + octet + "\r\n"},
        {"limit 2 with one connection: keep-alive",
         [](HeadWorld& w, time_t&) {
             w.server.maxConnectionsPerIp = 2;
             // Slot 2 is in use but from another address, so only slot 0 matches: 1 of 2 stays
             // keep-alive.
             w.table[2] = Connection{.socket = 9, .clientIp = 0x0A000001};
         },
         fixedLines("200 OK", "keep-alive") + ranges + octet + "\r\n"},
        {"limit 2 with a second slot of the same address: close",
         [](HeadWorld& w, time_t&) {
             w.server.maxConnectionsPerIp = 2;
             // Slot 3 is in use with the same address, so 2 of 2 reaches the limit and the head
             // says close. Reaching the limit is enough, as the limit-1 row also shows.
             w.table[3] = Connection{.socket = 9, .clientIp = kClient};
         },
         fixedLines("200 OK", "close") + ranges + octet + "\r\n"},
        {"a free slot with the same address does not count",
         [](HeadWorld& w, time_t&) {
             w.server.maxConnectionsPerIp = 2;
             // Socket 0 marks the slot free, so its matching address is not counted.
             w.table[3] = Connection{.socket = 0, .clientIp = kClient};
         },
         fixedLines("200 OK", "keep-alive") + ranges + octet + "\r\n"},
    };
}

TEST(ComposeResponseHeader, Table) {
    for (const ComposeCase& row : composeCases()) {
        SCOPED_TRACE(row.description);
        HeadWorld world;
        time_t modified = 0;
        row.setup(world, modified);
        // The record is copied before composing. Flags are compared on their own for a clearer
        // message, then the whole record is compared byte by byte.
        Connection before = world.connection;
        uint32_t flagsBefore = world.connection.flags;
        char out[kResponseHeadArea];
        // The area is first filled with nonzero bytes, so a missing terminator would make strlen
        // differ from the returned length.
        std::memset(out, 0x7E, sizeof out);
        int32_t length = composeResponseHeader(&world.server, &world.connection, modified, out);
        // std::max keeps a negative return from being turned into a huge size.
        EXPECT_EQ(std::string(out, static_cast<size_t>(std::max(length, 0))), row.expected);
        EXPECT_EQ(length, static_cast<int32_t>(std::strlen(out)));
        EXPECT_EQ(world.connection.flags, flagsBefore) << "the composer only reads the records";
        EXPECT_EQ(std::memcmp(&before, &world.connection, sizeof before), 0);
    }
}

TEST(ComposeResponseHeader, NeverWritesPastTheArea) {
    struct Bound {
        const char* description;
        bool longType;
    } rows[] = {{"a very long contentTypeText", true}, {"a very long Location text", false}};
    for (const Bound& row : rows) {
        SCOPED_TRACE(row.description);
        HeadWorld world;
        // 700 characters cannot fit in kResponseHeadArea bytes, so the composer must stop short of
        // the area's end.
        std::string longText(700, 'x');
        if (row.longType) {
            world.connection.contentTypeText = longText.c_str();
        } else {
            world.connection.statusCode = 301;
            world.connection.dataPointer = longText.data();
        }
        // A CSeq, a Content-Length and, through the time argument, a Last-Modified line add text,
        // pushing the head further past the bound.
        world.connection.cseq = 123456;
        world.connection.responseContentLength = 1000;
        // The 64 guard bytes past the area, all '#', reveal any write beyond it.
        std::vector<char> area(kResponseHeadArea + 64, '#');
        int32_t length = composeResponseHeader(&world.server, &world.connection, 1704067200,
                                               area.data());
        ASSERT_GE(length, 0);
        ASSERT_LT(length, kResponseHeadArea);
        EXPECT_EQ(area[static_cast<size_t>(length)], '\0') << "the head is NUL-terminated";
        EXPECT_EQ(std::strlen(area.data()), static_cast<size_t>(length))
            << "the length describes what was written";
        for (size_t i = kResponseHeadArea; i < area.size(); ++i) {
            ASSERT_EQ(area[i], '#') << "byte " << i << " past the 512-byte area was written";
        }
    }
}

// Every code in the table gets its reason. Every other code, whether at a group's edge, negative
// or far too large, must still get an empty string and never a null pointer.
TEST(ReasonPhrase, Table) {
    struct Row {
        int32_t code;
        const char* text;
    } rows[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {306, ""},
        {307, "Temporary Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, ""},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {500, "Internal Server Error"},
        {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        // Just outside the groups, and far outside.
        {199, ""}, {207, ""}, {299, ""}, {308, ""}, {399, ""}, {417, ""}, {499, ""}, {505, ""},
        {600, ""}, {0, ""}, {-1, ""}, {100000, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const char* text = reasonPhrase(row.code);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, row.text);
    }
}

TEST(MimeTypes, EntriesThatAreEasyToGetWrong) {
    // Besides the count, only entries whose spelling or case is easy to mistype are checked.
    // FILETYPE_OTHER and FILETYPE_OCTET_STREAM map to the same text.
    EXPECT_EQ(FILETYPE_COUNT, 27);
    EXPECT_STREQ(mimeTypes[FILETYPE_OCTET_STREAM], "application/octet-stream");
    EXPECT_STREQ(mimeTypes[FILETYPE_XUL], "application/vnd.mozilla.xul+xml");
    EXPECT_STREQ(mimeTypes[FILETYPE_JS], "application/x-javascript");
    EXPECT_STREQ(mimeTypes[FILETYPE_TS], "video/MP2T");
    EXPECT_STREQ(mimeTypes[FILETYPE_OTHER], "application/octet-stream");
    EXPECT_STREQ(mimeTypes[FILETYPE_DATASTREAM], "application/x-datastream");
    EXPECT_STREQ(mimeTypes[FILETYPE_M3U8], "application/x-mpegURL");
    EXPECT_STREQ(mimeTypes[FILETYPE_JSON], "application/json");
}

// Dates are written from the UTC breakdown: a zone far from UTC must not show.
TEST(FormatHttpDate, UtcAtYearTurnAndLeapDays) {
    const char* savedZone = std::getenv("TZ");
    // The getenv result is copied before setenv, which may change the string it points to. A null
    // result is kept apart so an unset TZ can be restored as unset.
    std::string saved = savedZone != nullptr ? savedZone : "";
    setenv("TZ", "KIR-14", 1);  // fourteen hours east of UTC
    // tzset makes the new zone take effect. Any use of local time in formatHttpDate would then
    // shift the hour, and often the day.
    tzset();
    // The rows cover the epoch, both sides of a year turn, and leap days, including a century year
    // that is a leap year and one that is not.
    struct Row {
        time_t time;
        const char* text;
    } rows[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
        {1704067200, "Mon, 01 Jan 2024 00:00:00 GMT"},
        {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
        {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
        {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        char out[64];
        int32_t length = formatHttpDate(row.time, out, sizeof out);
        EXPECT_STREQ(out, row.text);
        // Every full date has the fixed form "Ddd, DD Mon YYYY HH:MM:SS GMT", which is 29
        // characters.
        EXPECT_EQ(length, 29);
    }
    char small[12];
    std::memset(small, '#', sizeof small);
    // The array is 12 bytes but a size of 10 is passed. The date must be cut to fit, with a NUL
    // within the first 10 bytes and bytes 10 and 11 left untouched.
    formatHttpDate(1704067200, small, 10);
    EXPECT_EQ(std::memchr(small, '\0', 10) != nullptr, true) << "a short area stays terminated";
    EXPECT_EQ(small[10], '#');
    EXPECT_EQ(small[11], '#');
    // The previous zone, or its absence, is restored and reapplied with tzset so later tests see
    // the original setting.
    if (savedZone != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
