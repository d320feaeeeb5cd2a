// Turning request paths into local paths below a base folder: decoding,
// slash and dot rules, the query cut, the length bound, the '~' rule for
// handler-supplied paths, and the ".." check that keeps every path inside
// its base folder.
#include <gtest/gtest.h>

#include <string>

#include "http/files.h"

namespace {

// A request path and everything resolveLocalPath and leavesBaseFolder must report for it under one
// base folder.
struct ResolveCase {
    const char* base;       // baseFolder (null = none)
    const char* path;       // requestPath
    int handlerSupplied;    // 1 = the path came from a URL handler
    const char* localPath;  // expected result
    const char* extension;  // expected text at `extension` (null = none)
    int endsWithSlash;
    int leavesBase;     // expected leavesBaseFolder
    const char* fault;  // what a mismatch means
};

// Worked examples: in "a/../../b" each "../" loses its dots but keeps its slash, giving
// "app/a///b". The extension points past the last literal dot, so "docs.old/readme" gives
// "old/readme". Escaped dots never set it, so "%2e%2e/secret" has none, and only a ".." assembled
// from escapes survives to make leavesBase 1.
const ResolveCase kCases[] = {
    {"app", "", 0, "app", nullptr, 1, 0, "the bare slash must name the web root itself"},
    {"app", "index.html", 0, "app/index.html", "html", 0, 0, "a plain file is base + '/' + path"},
    {"app/", "x.txt", 0, "app/x.txt", "txt", 0, 0, "a base ending in '/' must not get a second"},
    {"app", "a/b/", 0, "app/a/b", nullptr, 1, 0, "a trailing slash is removed and reported"},
    {"app", "a///b", 0, "app/a/b", nullptr, 0, 0, "runs of slashes collapse to one"},
    {"app", "a/../b", 0, "app/a//b", nullptr, 0, 0, "\"../\" is dropped, its segment stays"},
    {"app", "a/../../b", 0, "app/a///b", nullptr, 0, 0, "repeated \"../\" never climbs"},
    {"app", "../x", 0, "app/./x", "/x", 0, 0, "leading \"../\" becomes \"./\" below the base"},
    {"app", "a/..", 0, "app/a/.", "", 0, 0, "a final \"..\" without slash is one dot"},
    {"app", "a...b", 0, "app/a.b", "b", 0, 0, "a run of dots becomes one dot"},
    {"app", "docs.old/readme", 0, "app/docs.old/readme", "old/readme", 0, 0,
     "the extension follows the last literal dot, folders included"},
    {"app", "page.txt?x=1&y=../..", 0, "app/page.txt", "txt", 0, 0,
     "resolution must stop at the query"},
    {"app", "a%20b+c.txt", 0, "app/a b c.txt", "txt", 0, 0, "escapes and '+' decode"},
    {"app", "%41%6a", 0, "app/Aj", nullptr, 0, 0, "hex digits in either case"},
    {"app", "ab%4", 0, "app/ab", nullptr, 0, 0, "an escape cut short ends the path"},
    {"app", "ab%", 0, "app/ab", nullptr, 0, 0, "a lone '%' at the end ends the path"},
    {"app", "ab%4?q", 0, "app/ab", nullptr, 0, 0, "an escape cut by the query ends the path"},
    {"app", "x%00.txt", 0, "app/x", nullptr, 0, 0, "a decoded zero byte ends the path"},
    {"app", "%2e%2e/secret", 0, "app/../secret", nullptr, 0, 1, "escaped dots form \"..\""},
    {"app", "%2E%2E%2Fsecret", 0, "app/../secret", nullptr, 0, 1, "escaped dots and slash"},
    {"app", ".%2e/secret", 0, "app/../secret", "./secret", 0, 1, "one literal, one escaped dot"},
    {"app", "a/%2e./b", 0, "app/a/../b", "/b", 0, 1, "escaped then literal dot after '/'"},
    {"app", "a/.%2e", 0, "app/a/..", ".", 0, 1, "a final escaped \"..\" segment"},
    {"app", "a/..%2fb", 0, "app/a/./b", "/b", 0, 0, "dots before an escaped slash"},
    {"app", "%2fetc/passwd", 0, "app//etc/passwd", nullptr, 0, 0,
     "an escaped leading slash stays below the base"},
    {"app", "..a/b..", 0, "app/.a/b.", "", 0, 0, "dots inside names are not segments"},
    {"app", "~x/y.js", 0, "app/~x/y.js", "js", 0, 0,
     "'~' in a request-line path is an ordinary character"},
    {"app", "~/tmp/f.txt", 1, "/tmp/f.txt", "txt", 0, 0,
     "a handler's '~' path is absolute without the base"},
    {"app", "~rel/f", 1, "rel/f", nullptr, 0, 0, "a handler's '~' path is relative to the cwd"},
    {"app", "~rel/../../x", 1, "rel///x", nullptr, 0, 0, "the dot rules apply to '~' paths too"},
    {"app", "~%2e%2e/x", 1, "../x", nullptr, 0, 1, "a '~' path with an escaped \"..\""},
    {"app", "plain/f", 1, "app/plain/f", nullptr, 0, 0, "a handler path without '~' uses the base"},
    {nullptr, "x/y", 0, "x/y", nullptr, 0, 0, "no base folder: the path alone"},
    {"", "x/y", 0, "x/y", nullptr, 0, 0, "an empty base must not turn the path absolute"},
    {"/", "", 0, "/", nullptr, 1, 0, "the root folder as base keeps its slash"},
    {"/", "..", 0, "/.", "", 0, 0, "nothing climbs above the root base"},
};

TEST(ResolveLocalPath, MapsRequestPathsBelowTheirBase) {
    for (const ResolveCase& c : kCases) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\": " + c.fault);
        // Zero-initialising the struct leaves handlerSupplied and the output fields at 0 unless a
        // row sets them.
        PathResolution r = {};
        r.baseFolder = c.base;
        r.requestPath = c.path;
        r.handlerSupplied = c.handlerSupplied;
        int32_t length = resolveLocalPath(&r);
        EXPECT_STREQ(r.localPath, c.localPath);
        // The return value must equal the length of the text written to localPath.
        EXPECT_EQ(length, static_cast<int32_t>(std::string(c.localPath).size()));
        // A null expectation means resolution must leave extension null, not point at an empty
        // string. The empty-string rows come from a final dot.
        if (c.extension == nullptr) {
            EXPECT_EQ(r.extension, nullptr);
        } else {
            ASSERT_NE(r.extension, nullptr);
            EXPECT_STREQ(r.extension, c.extension);
        }
        EXPECT_EQ(r.endsWithSlash, c.endsWithSlash);
        EXPECT_EQ(leavesBaseFolder(&r), c.leavesBase);
    }
}

// The check looks only at the part built from the request, so dots in the base folder do not
// count.
TEST(ResolveLocalPath, BaseFolderWithDotsIsNotJudged) {
    // Only the request's part of the path is checked: a web root given as
    // "../site" is the embedding program's choice, not a traversal.
    PathResolution r = {};
    r.baseFolder = "../site";
    r.requestPath = "index.html";
    resolveLocalPath(&r);
    EXPECT_STREQ(r.localPath, "../site/index.html");
    EXPECT_EQ(leavesBaseFolder(&r), 0) << "the base folder's own \"..\" was taken for a traversal";
}

struct LengthCase {
    // Characters of the base folder, with no final '/'.
    size_t baseLength;  // characters of the base folder (no final '/')
    size_t pathLength;  // characters of the request path
    const char* fault;
};

// Each row pushes the base, the path or both past the bound. The result must stay within
// kMaxLocalPath, match its own reported length, and keep the first 255 characters of the base
// unchanged.
TEST(ResolveLocalPath, NeverWritesPastTheLocalPathBound) {
    const LengthCase cases[] = {
        {3, 300, "a long request path must be cut at 255 characters"},
        {254, 10, "a base of 254 gets its '/' and nothing more"},
        {255, 10, "a base of 255 without '/' must not be extended"},
        {300, 0, "an over-long base is cut at 255"},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.fault);
        // Built from repeated characters with no slashes, dots or escapes, so only the length
        // bound shapes the result.
        std::string base(c.baseLength, 'b');
        std::string path(c.pathLength, 'p');
        PathResolution r = {};
        r.baseFolder = base.c_str();
        r.requestPath = path.c_str();
        int32_t length = resolveLocalPath(&r);
        EXPECT_LE(length, kMaxLocalPath);
        EXPECT_EQ(std::string(r.localPath).size(), static_cast<size_t>(length));
        // Compares only the first min(baseLength, 255) characters: with a 300-character base, the
        // first 255 must survive, and the request path adds nothing.
        EXPECT_EQ(std::string(r.localPath).substr(0, std::min<size_t>(c.baseLength, 255)),
                  base.substr(0, std::min<size_t>(c.baseLength, 255)));
    }
}

}  // namespace
