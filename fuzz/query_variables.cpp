// Query variables and urlDecode. The first byte picks how the text reaches
// parseVariables (the query of a GET path, or a POST's form body); the rest
// is the text, which urlDecode gets as well.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/dispatch.h"
#include "http/records.h"

namespace {

// What a client's encoder makes of the bytes up to the first zero byte:
// every byte as an escape, in either case of hex digit.
std::string escaped(const char* text, bool upperCase) {
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    const char* digits = upperCase ? kUpper : kLower;
    std::string out;
    for (const unsigned char* in = reinterpret_cast<const unsigned char*>(text); *in; in++) {
        out += '%';
        out += digits[*in >> 4];
        out += digits[*in & 15];
    }
    return out;
}

void checkDecode(const std::vector<char>& text) {
    size_t length = strlen(text.data());
    std::vector<char> decoded(text);
    urlDecode(decoded.data());
    fuzz::require(strlen(decoded.data()) <= length, "decoding never grows the text");
    if (strpbrk(text.data(), "%+") == nullptr) {
        fuzz::require(strcmp(decoded.data(), text.data()) == 0, "plain text stays as it is");
    }
    for (bool upperCase : {true, false}) {
        std::string escapes = escaped(text.data(), upperCase);
        urlDecode(escapes.data());
        fuzz::require(strcmp(escapes.c_str(), text.data()) == 0, "escaped bytes decode back");
    }
}

bool inside(const char* pointer, const std::vector<char>& block) {
    return pointer >= block.data() && pointer < block.data() + block.size();
}

void checkVariables(bool fromBody, const std::vector<char>& text) {
    std::vector<char> path = fromBody ? std::vector<char>{'\0'} : text;
    std::vector<char> body = fromBody ? text : std::vector<char>{'\0'};
    Connection connection = {};
    connection.flags = fromBody ? CONN_POST : CONN_GET;
    connection.requestBody = fromBody ? body.data() : nullptr;
    HandlerCall call = {};
    call.connection = &connection;
    call.path = path.data();
    call.variableCount = -1;
    int32_t count = parseVariables(&call);
    const std::vector<char>& parsed = fromBody ? body : path;
    int32_t seen = 0;
    for (const QueryVariable* v = call.variables; v != nullptr && v->name != nullptr; v++, seen++) {
        fuzz::require(inside(v->name, parsed) && inside(v->value, parsed),
                      "names and values point into the parsed text");
        fuzz::require(strcmp(getVariable(call.variables, v->name, nullptr),
                             getVariable(call.variables, v->name, "")) == 0,
                      "a present name ignores the default");
    }
    fuzz::require(call.variables == nullptr || seen == count, "count matches the array");
    getVariableInt(call.variables, "timeout", -1);
    getVariableInt(call.variables, "bytes", -1);
    releaseVariables(&call);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<char> text = fuzz::cString(data + 1, size - 1);
    checkDecode(text);
    checkVariables((data[0] & 1) != 0, text);
    return 0;
}
