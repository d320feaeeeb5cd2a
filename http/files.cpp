// Static file serving: a request path becomes a local file below the web root
// (or below a path mapping's folder), whose response head is composed in
// place in the output area; sendFileContent then streams head and content.
#include "http/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/dispatch.h"
#include "http/response_header.h"
#include "http/send.h"

namespace {

// Pages a folder is answered by, tried in this order.
const char* const kDefaultPages[] = {"index.htm", "index.html", "default.htm", "main.xul"};

// Room for the extra head lines a file response may need (Content-Range,
// an explicit empty Content-Length).
constexpr int32_t kExtraHeadLines = 96;

// What a file response needs to know about the file being sent.
struct FileFacts {
    int64_t size;           // bytes in the file; 0 for a stream without a size
    time_t modified;        // modification time for Last-Modified
    const char* extension;  // text after the '.' that decides the type; null = none
    int32_t regular;        // 1 for a regular file, whose size can be announced
};

const char kNotFoundBody[] =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
    "<p>The requested URL has no content.</p></body></html>";

void closeResponseFile(Connection* connection) {
    if (connection->fileDescriptor > 0) close(connection->fileDescriptor);
    connection->fileDescriptor = 0;
}

// What opening a local path found, besides a descriptor.
constexpr int32_t kFoundNothing = -1;
constexpr int32_t kFoundFolder = -2;

// Opens a regular file for reading and describes it. The path is opened
// before anything else is asked of it: for a file, the common case, the
// descriptor's own status then tells everything. A folder is reported as
// kFoundFolder; anything else (a fifo that would block the loop, a device)
// is refused, as is a file too large for the 32-bit lengths of a response.
// Returns the descriptor, kFoundFolder or kFoundNothing.
int32_t openRegularFile(const char* path, FileFacts* facts) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == EACCES && isDirectory(path) ? kFoundFolder : kFoundNothing;
    struct stat info;
    int32_t found = kFoundNothing;
    if (fd != 0 && fstat(fd, &info) == 0) {
        if (S_ISDIR(info.st_mode)) found = kFoundFolder;
        if (S_ISREG(info.st_mode) && info.st_size <= INT32_MAX) found = fd;
    }
    if (found != fd) {
        close(fd);
        return found;
    }
    facts->size = info.st_size;
    facts->modified = info.st_mtime;
    facts->regular = 1;
    return fd;
}

// Writes the start of localPath: the base folder and its '/', or nothing for
// a handler's "~" path, which is taken from the working folder (or is
// absolute). Moves *input past the '~'. Returns the length written.
int32_t startLocalPath(PathResolution* resolution, const char** input) {
    if (resolution->handlerSupplied && **input == '~') {
        ++*input;
        return 0;
    }
    const char* base = resolution->baseFolder;
    if (base == nullptr || base[0] == '\0') return 0;
    int32_t length = static_cast<int32_t>(strnlen(base, kMaxLocalPath));
    memcpy(resolution->localPath, base, length);
    // A base folder that fills the whole path gets no '/': nothing follows it.
    if (resolution->localPath[length - 1] != '/' && length < kMaxLocalPath) {
        resolution->localPath[length++] = '/';
    }
    return length;
}

// Decodes the escape at input ('%' and two characters). Returns the byte, or
// -1 when the escape is cut short by the end of the path, which ends it.
int32_t decodeEscape(const char* input) {
    for (int i = 1; i <= 2; ++i) {
        if (input[i] == '\0' || input[i] == '?') return -1;
    }
    return static_cast<unsigned char>(hexDigitValue(input[1]) << 4 | hexDigitValue(input[2]));
}

// Formats the folder redirect's location: the last segment of the request
// path, '/', then the query. Bytes that could break the head line are
// escaped. Returns the length, or -1 when it does not fit in size.
int32_t formatRedirectLocation(const char* requestPath, char* out, int32_t size) {
    int32_t pathLength = static_cast<int32_t>(strcspn(requestPath, "?"));
    int32_t segment = 0;
    for (int32_t i = pathLength - 1; i >= 1; --i) {
        if (requestPath[i] == '/') {
            segment = i + 1;
            break;
        }
    }
    int32_t length = 0;
    for (const char* c = requestPath + segment; *c != '\0'; ++c) {
        if (c == requestPath + pathLength) {
            if (length + 1 >= size) return -1;
            out[length++] = '/';
        }
        unsigned char byte = static_cast<unsigned char>(*c);
        bool plain = byte > 0x20 && byte < 0x7f;
        int32_t need = plain ? 1 : 3;
        if (length + need >= size) return -1;
        if (plain) {
            out[length++] = *c;
        } else {
            length += snprintf(out + length, size - length, "%%%02X", byte);
        }
    }
    if (requestPath[pathLength] == '\0') {
        if (length + 1 >= size) return -1;
        out[length++] = '/';
    }
    out[length] = '\0';
    return length;
}

// Sends the redirect of a folder asked for without its slash to the slash
// form. The answer is the whole response: nothing is left to send, and the
// connection closes.
int32_t sendFolderRedirect(Connection* connection) {
    char* out = connection->dataPointer;
    int32_t size = connection->dataCapacity;
    int32_t length = snprintf(
        out, size, "HTTP/1.1 301 Moved Permanently\r\nServer: %s\r\nLocation: ", kServerName);
    if (length < 0 || length >= size) return -1;
    int32_t location = formatRedirectLocation(connection->requestPath, out + length, size - length);
    if (location < 0 || length + location + 5 > size) return -1;
    length += location;
    memcpy(out + length, "\r\n\r\n", 5);
    length += 4;
    send(connection->socket, out, length, MSG_NOSIGNAL);
    connection->flags |= CONN_CLOSE;
    connection->dataLength = 0;
    return 0;
}

// Composes the head into the output area and adds, before the blank line,
// the Content-Range line and the announcement of an empty body, which the
// composer does not write for files. Returns 0, or -1 when the output area or
// the head area has no room for it.
int32_t composeFileHead(ServerContext* server, Connection* connection, time_t modified,
                        const char* contentRange, bool announceEmpty) {
    if (connection->dataCapacity < kResponseHeadArea) return -1;
    char* head = connection->dataPointer;
    int32_t length = composeResponseHeader(server, connection, modified, head);
    char extraLines[kExtraHeadLines];
    bool unannounced = announceEmpty && strstr(head, "\r\nContent-Length: ") == nullptr;
    snprintf(extraLines, sizeof extraLines, "%s%s", contentRange,
             unannounced ? "Content-Length: 0\r\n" : "");
    int32_t extra = static_cast<int32_t>(strlen(extraLines));
    if (extra > 0) {
        if (length < 2 || length + extra + 1 > kResponseHeadArea) return -1;
        memcpy(head + length - 2, extraLines, extra);
        memcpy(head + length - 2 + extra, "\r\n", 3);
        length += extra;
    }
    connection->dataLength = length;
    connection->responseHeaderSize = length;
    connection->bytesSent = 0;
    return 0;
}

// An empty body (an empty file, a range past the end) is answered by its head alone, sent from
// memory: with the file closed, nothing it gains meanwhile can follow "Content-Length: 0".
void answerByHeadAlone(Connection* connection) {
    closeResponseFile(connection);
    connection->flags |= CONN_FROM_BUFFER;
}

// A range that starts past the end of the file: 416 with an empty body, sent
// from the head alone.
int32_t answerRangeNotSatisfiable(ServerContext* server, Connection* connection,
                                  const FileFacts* facts) {
    connection->flags &= ~CONN_CHUNKED;
    answerByHeadAlone(connection);
    connection->statusCode = 416;
    connection->responseContentLength = 0;
    char range[kExtraHeadLines];
    snprintf(range, sizeof range, "Content-Range: bytes */%lld\r\n",
             static_cast<long long>(facts->size));
    return composeFileHead(server, connection, facts->modified, range, true);
}

// Decides status, length and type of the open file's response and composes
// its head.
int32_t prepareFileResponse(ServerContext* server, Connection* connection, const FileFacts* facts) {
    int64_t length = facts->size - connection->rangeStart;
    char range[kExtraHeadLines] = "";
    if (!facts->regular) {
        // Without a size the content runs to its end; only a close can mark it.
        connection->rangeStart = 0;
        length = 0;
        connection->flags |= CONN_CLOSE;
    } else if (length == 0) {
        connection->rangeStart = 0;
        length = facts->size;
    } else if (length < 0) {
        return answerRangeNotSatisfiable(server, connection, facts);
    } else if (connection->rangeStart != 0) {
        if (lseek(connection->fileDescriptor, connection->rangeStart, SEEK_SET) < 0) return -1;
        connection->statusCode = 206;
        snprintf(range, sizeof range, "Content-Range: bytes %u-%lld/%lld\r\n",
                 connection->rangeStart, static_cast<long long>(facts->size - 1),
                 static_cast<long long>(facts->size));
    }
    connection->responseContentLength = static_cast<int32_t>(length);
    if (connection->contentType == 0 && facts->extension != nullptr) {
        connection->contentType = fileTypeFromExtension(facts->extension);
    }
    if (server->tagCallback != nullptr &&
        (connection->contentType == FILETYPE_HTML || connection->contentType == FILETYPE_JS)) {
        connection->flags |= CONN_EXPAND_TAGS;
    }
    bool announceEmpty = facts->regular && length == 0 && !(connection->flags & CONN_CHUNKED);
    if (announceEmpty) answerByHeadAlone(connection);
    return composeFileHead(server, connection, facts->modified, range, announceEmpty);
}

// The file a handler opened and left in fileDescriptor.
int32_t prepareHandlerFile(ServerContext* server, Connection* connection) {
    if (connection->fileDescriptor <= 0) return -1;
    struct stat info;
    if (fstat(connection->fileDescriptor, &info) != 0) return -1;
    FileFacts facts = {};
    facts.regular = S_ISREG(info.st_mode) ? 1 : 0;
    if (facts.regular && info.st_size > INT32_MAX) return -1;
    facts.size = facts.regular ? info.st_size : 0;
    facts.modified = info.st_mtime;
    const char* dot = connection->requestPath ? strrchr(connection->requestPath, '.') : nullptr;
    facts.extension = dot ? dot + 1 : nullptr;
    return prepareFileResponse(server, connection, &facts);
}

// A folder: its first default page, else (with listings on) its listing or
// the redirect to its slash form.
int32_t serveFolder(ServerContext* server, Connection* connection, PathResolution* resolution) {
    int32_t folderLength = static_cast<int32_t>(strlen(resolution->localPath));
    for (const char* page : kDefaultPages) {
        int32_t pageLength = static_cast<int32_t>(strlen(page));
        if (folderLength + 1 + pageLength > kMaxLocalPath) continue;
        char candidate[kMaxLocalPath + 1];
        memcpy(candidate, resolution->localPath, folderLength);
        candidate[folderLength] = '/';
        memcpy(candidate + folderLength + 1, page, pageLength + 1);
        FileFacts facts = {};
        int32_t fd = openRegularFile(candidate, &facts);
        if (fd <= 0) continue;
        connection->fileDescriptor = fd;
        facts.extension = strchr(page, '.') + 1;
        if (prepareFileResponse(server, connection, &facts) == 0) return 0;
        closeResponseFile(connection);
        return -1;
    }
    if (!(server->options & OPT_DIRECTORY_LISTING)) return -1;
    connection->flags |= CONN_FROM_BUFFER;
    if (!resolution->endsWithSlash) return sendFolderRedirect(connection);
    listDirectory(connection, resolution->localPath);
    return sendResponseHeader(server, connection);
}

// The first path mapping whose prefix begins the path, or null.
const PathMapping* findPathMapping(const ServerContext* server, const char* path) {
    if (server->pathMappings == nullptr || path == nullptr) return nullptr;
    for (const PathMapping* mapping = server->pathMappings; mapping->urlPrefix; ++mapping) {
        size_t prefixLength = strlen(mapping->urlPrefix);
        if (prefixLength > 0 && strncmp(path, mapping->urlPrefix, prefixLength) == 0) {
            return mapping;
        }
    }
    return nullptr;
}

// Contents from this size up leave by sendfile: the page cache's pages go to
// the socket without a copy through the I/O buffer. Smaller ones are cheaper
// read behind the head and sent with it in one send.
constexpr int32_t kSendfileFrom = 16384;

// Queues the next `owed` bytes of content behind the queued bytes. What the
// file no longer holds (it shrank since its head was composed) becomes zero
// bytes, so the announced length is kept.
void queueContent(Connection* connection, int32_t owed) {
    char* at = connection->dataPointer + connection->dataLength;
    int32_t got = 0;
    while (got < owed) {
        ssize_t n = read(connection->fileDescriptor, at + got, owed - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<int32_t>(n);
    }
    memset(at + got, 0, owed - got);
    connection->dataLength += owed;
}

// A file answer whose content fits in the output area leaves at once, the way
// an in-memory answer does: when the socket takes it all, the request is over
// without another loop step and without reading the file's end. Larger files,
// and content that is framed, expanded or throttled, start at the loop's next
// step. Returns 1 when all has left, 0 when the loop sends the
// rest, -1 when a send failed.
int32_t startFileAnswer(ServerContext* server, Connection* connection) {
    int32_t owed = connection->responseContentLength;
    bool fits = owed > 0 && owed <= connection->dataCapacity - connection->dataLength;
    if (!fits || connection->fileDescriptor <= 0 || server->maxSendRate != 0 ||
        (connection->flags & (CONN_FROM_BUFFER | CONN_CHUNKED | CONN_EXPAND_TAGS))) {
        return 0;
    }
    if (owed < kSendfileFrom) queueContent(connection, owed);
    return sendFileContent(server, connection);
}

// A listing whose head could not be sent has answered already: it must not
// be followed by another attempt or by the 404 answer.
bool answered(const Connection* connection, int32_t result) {
    return result == 0 || (connection->flags & CONN_FROM_BUFFER);
}

}  // namespace

void sendNotFoundAnswer(int32_t socket) {
    char head[128];
    int length = snprintf(head, sizeof head,
                          "HTTP/1.1 404 Not Found\r\nServer: %s\r\nContent-length: %d\r\n"
                          "Content-Type: text/html\r\n\r\n",
                          kServerName, static_cast<int>(sizeof kNotFoundBody - 1));
    send(socket, head, length, MSG_NOSIGNAL);
    send(socket, kNotFoundBody, sizeof kNotFoundBody - 1, MSG_NOSIGNAL);
}

int32_t serveFile(ServerContext* server, Connection* connection) {
    const char* path = connection->requestPath;
    int32_t result = -1;
    const PathMapping* mapping = findPathMapping(server, path);
    if (mapping != nullptr) {
        result = openLocalFile(server, connection, mapping->localRoot,
                               path + strlen(mapping->urlPrefix));
        if (result == 0) return startFileAnswer(server, connection);
        if (answered(connection, result)) return result;
    }
    result = openLocalFile(server, connection, server->webRoot, path);
    if (result == 0) return startFileAnswer(server, connection);
    if (answered(connection, result)) return result;
    fprintf(logStream, "[%d] Http file not found\n", connection->socket);
    sendNotFoundAnswer(connection->socket);
    connection->flags |= CONN_CLOSE;
    return result;
}

int32_t openLocalFile(ServerContext* server, Connection* connection, const char* baseFolder,
                      const char* path) {
    if (baseFolder == nullptr || path == nullptr) return -1;
    if (connection->flags & CONN_FILE_OPENED) return prepareHandlerFile(server, connection);
    PathResolution resolution = {};
    resolution.baseFolder = baseFolder;
    resolution.requestPath = path;
    resolution.handlerSupplied = connection->handlerSuppliedPath;
    resolveLocalPath(&resolution);
    if (leavesBaseFolder(&resolution)) return -1;
    FileFacts facts = {};
    int32_t fd = openRegularFile(resolution.localPath, &facts);
    if (fd == kFoundFolder) return serveFolder(server, connection, &resolution);
    if (fd <= 0) return -1;
    connection->fileDescriptor = fd;
    facts.extension = resolution.extension;
    if (prepareFileResponse(server, connection, &facts) == 0) return 0;
    closeResponseFile(connection);
    return -1;
}

int32_t resolveLocalPath(PathResolution* resolution) {
    resolution->extension = nullptr;
    resolution->endsWithSlash = 0;
    const char* input = resolution->requestPath ? resolution->requestPath : "";
    char* out = resolution->localPath;
    int32_t length = startLocalPath(resolution, &input);
    resolution->baseLength = length;
    int32_t remembered = -1;  // position after the last '/' taken from the input
    while (*input != '\0' && *input != '?' && length < kMaxLocalPath) {
        char c = *input;
        if (c == '%') {
            int32_t byte = decodeEscape(input);
            if (byte <= 0) break;  // cut short, or a zero byte: the path ends
            out[length++] = static_cast<char>(byte);
            input += 3;
        } else if (c == '/') {
            out[length++] = '/';
            while (*input == '/') ++input;
            remembered = length;
        } else if (c == '.' && remembered >= 0 && input[1] == '.' && input[2] == '/') {
            length = remembered;  // "../" is dropped; its '/' is written again
            input += 2;
        } else if (c == '.') {
            out[length++] = '.';
            resolution->extension = out + length;
            while (*input == '.') ++input;
        } else {
            out[length++] = c == '+' ? ' ' : c;
            ++input;
        }
    }
    if (length > 0 && out[length - 1] == '/') {
        resolution->endsWithSlash = 1;
        if (length > 1) --length;  // a lone "/" stays the root folder
    }
    out[length] = '\0';
    if (resolution->extension > out + length) resolution->extension = nullptr;
    return length;
}

int32_t leavesBaseFolder(const PathResolution* resolution) {
    const char* path = resolution->localPath;
    size_t length = strlen(path);
    size_t start = static_cast<size_t>(resolution->baseLength);
    if (start > length) start = length;
    // Only whole segments count: "..a" or "a.." name ordinary files.
    for (size_t at = start; at < length;) {
        size_t end = at;
        while (end < length && path[end] != '/') ++end;
        if (end - at == 2 && path[at] == '.' && path[at + 1] == '.') return 1;
        at = end + 1;
    }
    return 0;
}

int32_t fileTypeFromExtension(const char* extension) {
    struct ExtensionType {
        const char* extension;  // lower case
        FileType type;          // what files with it are sent as
    };
    static const ExtensionType kTypes[] = {
        {"js", FILETYPE_JS},     {"ts", FILETYPE_TS},    {"htm", FILETYPE_HTML},
        {"html", FILETYPE_HTML}, {"xml", FILETYPE_XML},  {"xsl", FILETYPE_XML},
        {"txt", FILETYPE_TEXT},  {"xul", FILETYPE_XUL},  {"css", FILETYPE_CSS},
        {"png", FILETYPE_PNG},   {"jpg", FILETYPE_JPEG}, {"gif", FILETYPE_GIF},
        {"swf", FILETYPE_SWF},   {"mp3", FILETYPE_MPA},  {"mpg", FILETYPE_MPEG},
        {"mpeg", FILETYPE_MPEG}, {"avi", FILETYPE_AVI},  {"mp4", FILETYPE_MP4},
        {"mov", FILETYPE_MOV},   {"264", FILETYPE_H264}, {"flv", FILETYPE_FLV},
        {"3gp", FILETYPE_3GP},   {"asf", FILETYPE_ASF},  {"m3u8", FILETYPE_M3U8},
        {"sdp", FILETYPE_SDP},
    };
    if (extension == nullptr) return FILETYPE_OCTET_STREAM;
    char lower[5];
    int32_t length = 0;
    for (; extension[length] != '\0' && extension[length] != '?'; ++length) {
        if (length == 4) return FILETYPE_OTHER;
        char c = extension[length];
        lower[length] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lower[length] = '\0';
    if (length < 2) return FILETYPE_OTHER;
    for (const ExtensionType& entry : kTypes) {
        if (strcmp(lower, entry.extension) == 0) return entry.type;
    }
    return FILETYPE_OTHER;
}

int32_t isDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

// ---------------------------------------------------------------- listings

namespace {

// A listing page reserves this much room before each entry is examined...
constexpr int32_t kListingEntryReserve = 384;
// ...and grows by this much whenever the reserve is not there.
constexpr int32_t kListingGrowthStep = 2048;

// A listing page while it is written: in the output area at first, in a
// heap block that the connection owns once it outgrows that area.
struct ListingPage {
    Connection* connection;  // whose output area or owned block holds the page
    char* data;              // start of the page
    int32_t length;          // bytes written
    int32_t capacity;        // bytes data may hold
    int32_t owned;           // 1 once data is the connection's ownedBuffer
    int32_t failed;          // 1 after a growth could not be allocated
};

// The one open folder of the process-wide folder iterator.
DIR* openFolder = nullptr;

void closeOpenFolder() {
    if (openFolder != nullptr) closedir(openFolder);
    openFolder = nullptr;
}

int32_t growPage(ListingPage* page) {
    int32_t capacity = page->capacity + kListingGrowthStep;
    char* block = page->owned ? static_cast<char*>(realloc(page->data, capacity))
                              : static_cast<char*>(malloc(capacity));
    if (block == nullptr) {
        page->failed = 1;
        return -1;
    }
    if (!page->owned) memcpy(block, page->data, page->length);
    page->owned = 1;
    page->data = block;
    page->capacity = capacity;
    page->connection->ownedBuffer = block;
    page->connection->flags |= CONN_OWNS_BUFFER;
    return 0;
}

// Makes room for bytes more bytes and a NUL.
int32_t reserveRoom(ListingPage* page, int32_t bytes) {
    if (page->failed) return -1;
    while (page->length + bytes + 1 > page->capacity) {
        if (growPage(page) != 0) return -1;
    }
    return 0;
}

void appendText(ListingPage* page, const char* text) {
    int32_t length = static_cast<int32_t>(strlen(text));
    if (reserveRoom(page, length) != 0) return;
    memcpy(page->data + page->length, text, length + 1);
    page->length += length;
}

__attribute__((format(printf, 2, 3))) void appendFormat(ListingPage* page, const char* format,
                                                        ...) {
    char text[128];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    appendText(page, text);
}

// The entity that stands for a markup character in HTML text; null for
// every other character.
const char* htmlEntity(char c) {
    static const char* const kEntities[][2] = {
        {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}, {"'", "&#39;"},
    };
    for (const auto& entity : kEntities) {
        if (entity[0][0] == c) return entity[1];
    }
    return nullptr;
}

// Appends a name as HTML text: markup characters become entities.
void appendEscapedText(ListingPage* page, const char* name) {
    for (const char* c = name; *c != '\0'; ++c) {
        const char* entity = htmlEntity(*c);
        char one[2] = {*c, '\0'};
        appendText(page, entity != nullptr ? entity : one);
    }
}

// Appends a name as a link target: everything but the unreserved URL
// characters is percent-encoded, so the name can neither end the quoted
// attribute nor be read as a path or query.
void appendEncodedHref(ListingPage* page, const char* name) {
    for (const char* c = name; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || strchr("-._~", byte) != nullptr;
        if (unreserved) {
            char one[2] = {*c, '\0'};
            appendText(page, one);
        } else {
            appendFormat(page, "%%%02X", byte);
        }
    }
}

// The type column of a file: the MIME text of a known extension, else
// "<extension> file", empty without a '.'.
void appendTypeColumn(ListingPage* page, const char* name) {
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) return;
    const char* extension = dot + 1;
    int32_t type = fileTypeFromExtension(extension);
    if (strlen(extension) > 1 && type != FILETYPE_OTHER) {
        appendText(page, mimeTypes[type]);
        return;
    }
    appendEscapedText(page, extension);
    appendText(page, " file");
}

// One row of the listing; an entry whose details cannot be read is left out.
void appendListingRow(ListingPage* page, const char* folder, const char* name) {
    char path[kMaxLocalPath + 1];
    int length = snprintf(path, sizeof path, "%s/%s", folder, name);
    struct stat info;
    if (length < 0 || length > kMaxLocalPath || stat(path, &info) != 0) return;
    appendText(page, "<tr><td width=35%><a href='");
    appendEncodedHref(page, name);
    appendText(page, S_ISDIR(info.st_mode) ? "/'>" : "'>");
    appendEscapedText(page, name);
    if (S_ISDIR(info.st_mode)) {
        appendText(page, "</a></td><td width=15%>&lt;dir&gt;</td><td width=15%>");
    } else {
        appendText(page, "</a></td><td width=15%>");
        appendFormat(page, "%u KB</td><td width=15%%>", static_cast<unsigned>(info.st_size / 1024));
        appendTypeColumn(page, name);
    }
    char date[64];
    formatHttpDate(info.st_mtime, date, sizeof date);
    appendText(page, "</td><td>");
    appendText(page, date);
    appendText(page, "</td></tr>");
}

void appendPageHead(ListingPage* page, const char* requestPath) {
    appendText(page, "<html><head><title>/");
    appendEscapedText(page, requestPath);
    appendText(page,
               "</title></head><body><table border=0 cellpadding=0 cellspacing=0 width=100%>"
               "<h2>Directory of /");
    appendEscapedText(page, requestPath);
    appendText(page, "</h2><hr>");
}

}  // namespace

int32_t listDirectory(Connection* connection, const char* folder) {
    ListingPage page = {connection, connection->dataPointer, 0, connection->dataCapacity, 0, 0};
    if (page.capacity > 0) page.data[0] = '\0';
    appendPageHead(&page, connection->requestPath ? connection->requestPath : "");
    if (folder[0] == '\0') folder = ".";
    char name[kMaxLocalPath + 1];
    for (int32_t more = nextDirectoryEntry(folder, name) == 0; more && !page.failed;
         more = nextDirectoryEntry(nullptr, name) == 0) {
        if (strcmp(name, ".") == 0) continue;
        if (page.length + kListingEntryReserve > page.capacity && growPage(&page) != 0) break;
        appendListingRow(&page, folder, name);
    }
    page.failed = 0;  // the foot still goes where the reserve left room for it
    appendFormat(&page, "</table><hr><i>Directory content generated by %s</i></body></html>",
                 kServerName);
    nextDirectoryEntry(nullptr, nullptr);
    connection->dataPointer = page.data;
    connection->dataLength = page.length;
    connection->responseContentLength = page.length;
    connection->contentType = FILETYPE_HTML;
    return 0;
}

int32_t nextDirectoryEntry(const char* folder, char* name) {
    if (name == nullptr) {
        closeOpenFolder();
        return 0;
    }
    if (folder != nullptr) {
        if (!isDirectory(folder)) return -1;
        closeOpenFolder();
        openFolder = opendir(folder);
    }
    if (openFolder == nullptr) return -1;
    const dirent* entry = readdir(openFolder);
    if (entry == nullptr) {
        closeOpenFolder();
        return -1;
    }
    snprintf(name, kMaxLocalPath + 1, "%s", entry->d_name);
    return 0;
}
