// URL handler dispatch: the route table, the record a handler is called
// with, and the query-variable helpers handlers use.
#pragma once

#include <cstdint>

#include "records.h"

// One name=value pair of a query string or form body; both point into the
// parsed text and live until the request is finished.
struct QueryVariable {
    char* name;   // never decoded; null ends the array
    char* value;  // decoded in place by urlDecode
};

// Everything a handler is given for one call and may hand back.
struct HandlerCall {
    ServerContext* server;     // the engine
    Connection* connection;    // the request's connection; a handler may set its statusCode
    char* path;                // request path after the prefix; parseVariables cuts the query
    QueryVariable* variables;  // filled by parseVariables; null while none
    int32_t variableCount;     // number of variables, -1 while not parsed
    char* requestText;         // request line and headers, NUL-terminated after the blank line
    char* buffer;              // output area (first byte NUL); or memory of the handler's own
    char* payload;             // POST body followed by a NUL; null for GET
    int32_t payloadSize;       // declared body length (at most kMaxRequestBody)
    int32_t dataBytes;         // in: capacity of buffer; out: answer bytes at buffer
    int32_t contentBytes;      // total body length when more than dataBytes will follow
    int32_t contentType;       // FileType of the answer
    void* handlerContext;      // the route's context
};

using UrlHandler = uint32_t (*)(HandlerCall* call);
using RouteEventCallback = int32_t (*)(int32_t event, UrlRoute* route, ServerContext* server);

// Route lifecycle events handed to eventCallback.
inline constexpr int32_t ROUTE_EVENT_START = 0;
inline constexpr int32_t ROUTE_EVENT_STOP = 1;

// One entry of the route table; a null prefix ends the table.
struct UrlRoute {
    const char* prefix;                // path prefix without leading slash, case-sensitive
    UrlHandler handler;                // null disables the entry
    RouteEventCallback eventCallback;  // lifecycle notices; may be null
    void* context;                     // handed to the handler as handlerContext
};

int32_t dispatchToHandler(ServerContext* server, Connection* connection);
// Takes a handler's result bits and answer (status, type, bytes) into the connection.
void applyHandlerResult(Connection* connection, HandlerCall* call, uint32_t result);
int32_t parseVariables(HandlerCall* call);
void urlDecode(char* text);
// Value of one character of a "%XY" escape: a-f and A-F count 10 to 15, any
// other character its own low four bits (so digits count their value).
int32_t hexDigitValue(char digit);
const char* getVariable(const QueryVariable* variables, const char* name, const char* defaultValue);
int32_t getVariableInt(const QueryVariable* variables, const char* name, int32_t defaultValue);
// Releases the variable array parseVariables made for a call.
void releaseVariables(HandlerCall* call);
