// Basic authentication of protected path prefixes. Each table entry caches
// the header value it expects, so a check is a prefix comparison.
#include "http/auth.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

// user + ':' + password must stay below this many bytes, so that "Basic ",
// the encoding, CR LF and the NUL fit in the credentials cache.
constexpr int32_t kMaxCredentialText = 40;

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Builds the entry's cached "Basic <base64>\r\n". Returns -1, building
// nothing, when the credentials are too long for the cache.
int32_t buildCredentials(AuthEntry* entry) {
    size_t userLength = strlen(entry->user);
    size_t passwordLength = strlen(entry->password);
    size_t length = userLength + 1 + passwordLength;
    if (length >= static_cast<size_t>(kMaxCredentialText)) return -1;
    char text[kMaxCredentialText];
    memcpy(text, entry->user, userLength);
    text[userLength] = ':';
    memcpy(text + userLength + 1, entry->password, passwordLength);
    // "Basic " (6) + at most 52 encoded characters + CR LF + NUL: 61 of 64 bytes.
    memcpy(entry->credentials, "Basic ", 6);
    base64Encode(reinterpret_cast<const unsigned char*>(text), static_cast<int32_t>(length),
                 entry->credentials + 6);
    size_t end = strlen(entry->credentials);
    memcpy(entry->credentials + end, "\r\n", 3);
    return 0;
}

}  // namespace

void base64Encode(const unsigned char* data, int32_t length, char* out) {
    int32_t written = 0;
    for (int32_t at = 0; at < length; at += 3) {
        uint32_t group = static_cast<uint32_t>(data[at]) << 16;
        if (at + 1 < length) group |= static_cast<uint32_t>(data[at + 1]) << 8;
        if (at + 2 < length) group |= data[at + 2];
        out[written++] = kBase64Alphabet[(group >> 18) & 0x3f];
        out[written++] = kBase64Alphabet[(group >> 12) & 0x3f];
        out[written++] = at + 1 < length ? kBase64Alphabet[(group >> 6) & 0x3f] : '=';
        out[written++] = at + 2 < length ? kBase64Alphabet[group & 0x3f] : '=';
    }
    out[written] = '\0';
}

int32_t checkBasicAuth(ServerContext* server, Connection* connection) {
    AuthEntry* entries = server->authEntries;
    if (entries == nullptr || entries[0].pathPrefix == nullptr) return 0;
    const char* path = connection->requestPath ? connection->requestPath : "";
    int32_t result = 0;
    for (AuthEntry* entry = entries; entry->pathPrefix != nullptr; ++entry) {
        if (strncmp(path, entry->pathPrefix, strlen(entry->pathPrefix)) != 0) continue;
        if (entry->user == nullptr || entry->user[0] == '\0') continue;
        if (entry->password == nullptr || entry->password[0] == '\0') continue;
        if (entry->credentials[0] == '\0' && buildCredentials(entry) != 0) continue;
        if (connection->authorization == nullptr) return 2;
        const char* expected = entry->credentials;
        if (strncmp(connection->authorization, expected, strlen(expected)) == 0) {
            connection->authorization = entry->group ? entry->group : "group=admin";
            return 1;
        }
        result = -1;
    }
    return result;
}

void sendAuthRequiredAnswer(int32_t socket, int32_t authResult) {
    const char* body = authResult == 2 ? "Authentication required" : "Authentication failed";
    int bodyLength = static_cast<int>(strlen(body));
    char head[192];
    int length = snprintf(head, sizeof head,
                          "HTTP/1.1 401 Authorization Required\r\n"
                          "WWW-Authenticate: Basic realm=\"%s\"\r\n"
                          "Content-Length: %d\r\nContent-Type: text/html\r\n\r\n",
                          "Login", bodyLength);
    send(socket, head, length, MSG_NOSIGNAL);
    send(socket, body, bodyLength, MSG_NOSIGNAL);
}
