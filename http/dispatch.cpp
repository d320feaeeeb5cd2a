/*
 * Routes a request to URL handlers: dispatchToHandler tries the route table's prefixes in order,
 * fills a HandlerCall with the connection's request text, output area and body, and calls each
 * matching handler until one returns nonzero result bits. applyHandlerResult then moves those bits
 * and the handler's answer into the connection. parseVariables splits the query or form body in
 * place into a null-terminated QueryVariable array, which getVariable and getVariableInt search
 * and releaseVariables frees after each call.
 */
#include "http/dispatch.h"

#include <cstdlib>
#include <cstring>

namespace {

// The request path as routes see it: leading slashes skipped, and for an
// RTSP-style absolute target, everything after its host and port.
char* matchingText(char* requestPath) {
    char* scheme = strstr(requestPath, "rtsp://");
    if (scheme != nullptr) {
        char* slash = strchr(scheme + strlen("rtsp://"), '/');
        return slash ? slash + 1 : requestPath;
    }
    while (*requestPath == '/') requestPath++;
    return requestPath;
}

// Where the variables of a call come from: the URL query, else a POST's
// form body; null when there is nothing to parse.
char* variableText(HandlerCall* call) {
    // Cutting the path at '?' leaves call->path as the bare remainder, so handlers see no query in
    // it; a '?' with nothing after gives no variables.
    char* question = strchr(call->path, '?');
    if (question != nullptr) {
        *question = '\0';
        return question[1] != '\0' ? question + 1 : nullptr;
    }
    Connection* connection = call->connection;
    // A POST body is parsed only when it does not start with '<'.
    if (connection && (connection->flags & CONN_POST) && connection->requestBody &&
        connection->requestBody[0] != '<') {
        return connection->requestBody;
    }
    return nullptr;
}

}  // namespace

void applyHandlerResult(Connection* connection, HandlerCall* call, uint32_t result) {
    // Status codes from 500 up always close the connection, whatever the handler's bits say.
    if (connection->statusCode > 499) connection->flags |= CONN_CLOSE;
    connection->flags |= result;
    connection->contentType = call->contentType;
    // The branches are exclusive and checked in this order, so when several bits are set the first
    // listed wins; all bits are still kept in flags.
    if (result & CONN_FROM_BUFFER) {
        connection->dataPointer = call->buffer;
        connection->dataLength = call->dataBytes;
        connection->responseContentLength =
            call->contentBytes > 0 ? call->contentBytes : call->dataBytes;
        if (result & CONN_OWNS_BUFFER) connection->ownedBuffer = call->buffer;
    } else if (result & CONN_STREAM) {
        connection->dataPointer = call->buffer;
        connection->dataLength = call->dataBytes;
        connection->responseContentLength = 0;
    } else if (result & CONN_FROM_FILE) {
        if (call->buffer != nullptr && call->buffer[0] != '\0') {
            // The handler's path replaces the request path, and handlerSuppliedPath lets the file
            // server take a leading "~" as a path outside the base folder.
            char* supplied = strdup(call->buffer);
            if (supplied != nullptr) {
                free(connection->requestPath);
                connection->requestPath = supplied;
                connection->handlerSuppliedPath = 1;
            }
        }
    } else if (result & CONN_REDIRECT) {
        connection->dataPointer = call->buffer;
    } else if (result & CONN_FILE_OPENED) {
        connection->flags |= CONN_FROM_FILE;
    }
}

int32_t hexDigitValue(char digit) {
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return digit & 0x0f;
}

void releaseVariables(HandlerCall* call) {
    free(call->variables);
    call->variables = nullptr;
}

int32_t dispatchToHandler(ServerContext* server, Connection* connection) {
    if (server->routes == nullptr || server->routes[0].prefix == nullptr) return 0;
    char* text = matchingText(connection->requestPath);
    for (UrlRoute* route = server->routes; route->prefix != nullptr; route++) {
        if (route->handler == nullptr) continue;
        size_t prefixLength = strlen(route->prefix);
        if (strncmp(text, route->prefix, prefixLength) != 0) continue;
        // Each try starts from a fresh call, so a declining handler's variables and outputs never
        // reach the next route.
        HandlerCall call = {};
        call.server = server;
        call.connection = connection;
        call.path = text + prefixLength;
        // -1 marks the variables as not yet parsed; parseVariables returns the cached count after
        // the first run.
        call.variableCount = -1;
        call.requestText = connection->buffer;
        call.buffer = connection->dataPointer;
        call.buffer[0] = '\0';
        call.payload = connection->requestBody;
        call.payloadSize = connection->requestContentLength;
        call.dataBytes = connection->dataCapacity;
        call.handlerContext = route->context;
        connection->route = route;
        // POST variables are not parsed before the call; a handler can still call parseVariables
        // itself.
        if (!(connection->flags & CONN_POST)) parseVariables(&call);
        uint32_t result = route->handler(&call);
        // A zero result means the handler declined, so the next matching route is tried.
        if (result == 0) {
            releaseVariables(&call);
            continue;
        }
        applyHandlerResult(connection, &call, result);
        releaseVariables(&call);
        return (int32_t)result;
    }
    connection->route = nullptr;
    return 0;
}

int32_t parseVariables(HandlerCall* call) {
    // Parsing writes NULs into the text, so it must run at most once per call.
    if (call->variableCount != -1) return call->variableCount;
    if (call->path == nullptr) return -1;
    char* text = variableText(call);
    if (text == nullptr) return -1;
    // One more variable than there are '&': "a=1&b" gives 2, the second with an empty value.
    int32_t count = 1;
    for (const unsigned char* at = (const unsigned char*)text; *at; at++) {
        // Any control or non-ASCII byte refuses the whole text: 0 is returned and nothing is
        // allocated.
        if (*at < 32 || *at > 127) return 0;
        if (*at == '&') count++;
    }
    // The extra zeroed element ends the array with a null name for getVariable.
    auto* variables = static_cast<QueryVariable*>(calloc(count + 1, sizeof(QueryVariable)));
    if (variables == nullptr) return -1;
    call->variables = variables;
    call->variableCount = count;
    QueryVariable* current = variables;
    char* token = text;
    char* value = nullptr;
    for (char* at = text;; at++) {
        // Only the first '=' splits a pair; later ones stay in the value, as in "a=b=c" giving
        // value "b=c".
        if (*at == '=' && current->name == nullptr) {
            *at = '\0';
            current->name = token;
            value = at + 1;
        } else if (*at == '&' || *at == '\0') {
            bool last = *at == '\0';
            *at = '\0';
            if (current->name != nullptr) {
                current->value = value;
                urlDecode(value);
            } else {
                current->name = token;
                current->value = at;  // the empty string: *at is now NUL
            }
            current++;
            token = at + 1;
            if (last) break;
        }
    }
    return count;
}

void urlDecode(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; in++) {
        if (*in == '+') {
            *out++ = ' ';
        } else if (*in == '%') {
            // An escape cut short by the end of the text ends the decoded string there.
            if (in[1] == '\0' || in[2] == '\0') break;
            *out++ = (char)((hexDigitValue(in[1]) << 4) | hexDigitValue(in[2]));
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

const char* getVariable(const QueryVariable* variables, const char* name,
                        const char* defaultValue) {
    if (variables == nullptr || name == nullptr) return defaultValue;
    for (const QueryVariable* variable = variables; variable->name != nullptr; variable++) {
        if (strcmp(variable->name, name) == 0) return variable->value;
    }
    return defaultValue;
}

int32_t getVariableInt(const QueryVariable* variables, const char* name, int32_t defaultValue) {
    const char* value = getVariable(variables, name, nullptr);
    if (value == nullptr) return defaultValue;
    // Text that is no number gives 0; "99999999999" is clamped to INT32_MAX.
    long long number = strtoll(value, nullptr, 10);
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return (int32_t)number;
}
