// Static files over loopback: default pages, content types, range starts,
// empty files, the 404 answer, traversal attempts, handler-supplied names and
// descriptors, and path mappings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/dispatch.h"
#include "http/response_header.h"
#include "tests/support/engine_harness.h"
#include "tests/support/files_fixture.h"

namespace {

using quarvel_test::EngineHarness;
using quarvel_test::Exchange;
using quarvel_test::exchange;
using quarvel_test::getRequest;
using quarvel_test::kNotFoundBody;
using quarvel_test::ReadOutcome;

// Shared check for every case that expects a 404. Because ASSERT_EQ is used inside a void helper,
// a failed read returns only from this helper, and the calling loop goes on to its next case. The
// closed connection checked here contrasts with keptOpen being true in the 200 cases.
void expectNotFound(const Exchange& got) {
    ASSERT_EQ(got.outcome, ReadOutcome::Complete) << quarvel_test::describe(got.outcome);
    EXPECT_EQ(got.response.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(got.response.body, kNotFoundBody);
    EXPECT_EQ(got.response.header("Content-length"), "125");
    EXPECT_FALSE(got.keptOpen) << "a 404 must close the connection, keep-alive or not";
}

// The files of each case go into folder d<index>, so a case's position in the array fixes its
// folder, and target must name that same folder.
struct PageCase {
    std::vector<std::string> pages;  // default pages present in the folder
    const char* target;              // how the folder is asked for
    // Each page is written with its own name as its content, so the expected body is also the name
    // of the page that was chosen.
    const char* served;              // expected page; null = 404
    const char* fault;
};

TEST(ServeFile, AnswersFoldersByTheirFirstDefaultPage) {
    const PageCase cases[] = {
        {{"index.htm", "index.html", "default.htm", "main.xul"},
         "/d0/",
         "index.htm",
         "index.htm comes first"},
        {{"index.html", "default.htm", "main.xul"}, "/d1/", "index.html", "then index.html"},
        {{"default.htm", "main.xul"}, "/d2/", "default.htm", "then default.htm"},
        {{"main.xul"}, "/d3/", "main.xul", "then main.xul"},
        {{"index.html"}, "/d4", "index.html", "a folder without slash is served, not redirected"},
        {{"Index.html", "home.html"}, "/d5/", nullptr, "other names are no default pages"},
        {{"index.html"}, "/d6/?x=1", "index.html", "the query plays no part"},
    };
    EngineHarness engine;
    // Example: case 1 creates d1/index.html, d1/default.htm and d1/main.xul, each holding its own
    // name. A request for /d1/ must return "index.html", which shows that index.html wins once
    // index.htm is absent.
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (const std::string& page : cases[i].pages) {
            engine.writeFile("d" + std::to_string(i) + "/" + page, page);
        }
    }
    // The root page lets the bare "/" request find a default page. No d folder holds a copy of it,
    // so it cannot hide a miss in a case.
    engine.writeFile("index.html", "root page");
    // A folder that carries a default page's name is no page.
    std::filesystem::create_directories(engine.webRoot() + "/d7/index.htm");
    engine.writeFile("d7/index.html", "index.html");
    ASSERT_TRUE(engine.start());
    for (const PageCase& c : cases) {
        SCOPED_TRACE(std::string(c.target) + ": " + c.fault);
        Exchange got = exchange(engine.port(), getRequest(c.target));
        // A null served value means a 404 is expected. The continue skips the 200 checks, because
        // expectNotFound has already checked the body and that the connection closed.
        if (c.served == nullptr) {
            expectNotFound(got);
            continue;
        }
        ASSERT_EQ(got.outcome, ReadOutcome::Complete);
        EXPECT_EQ(got.response.status, 200);
        EXPECT_EQ(got.response.body, c.served);
        EXPECT_TRUE(got.keptOpen);
    }
    Exchange root = exchange(engine.port(), getRequest("/"));
    EXPECT_EQ(root.response.body, "root page") << "the bare slash names the web root";
    Exchange skipped = exchange(engine.port(), getRequest("/d7/"));
    EXPECT_EQ(skipped.response.body, "index.html") << "a folder named index.htm was opened";
}

// target may differ from file by a query, so the type must come from the path alone.
struct TypeCase {
    const char* file;
    const char* target;
    const char* contentType;
    const char* fault;
};

TEST(ServeFile, SendsTheTypeOfTheExtension) {
    const TypeCase cases[] = {
        {"INDEX.HTML", "/INDEX.HTML", "text/html", "upper-case extensions are known"},
        {"style.CSS", "/style.CSS", "text/css", "style sheets"},
        {"app.js", "/app.js", "application/x-javascript", "scripts"},
        {"list.m3u8", "/list.m3u8", "application/x-mpegURL", "a four-character extension"},
        {"photo.jpeg", "/photo.jpeg", "application/octet-stream", ".jpeg is not in the table"},
        {"data.json", "/data.json", "application/octet-stream", ".json is not in the table"},
        {"icon.svg", "/icon.svg", "application/octet-stream", ".svg is not in the table"},
        {"noext", "/noext", "application/octet-stream", "no extension"},
        {"docs.old/readme", "/docs.old/readme", "application/octet-stream",
         "a dot in a folder name is no extension of the file"},
        {"notes.txt", "/notes.txt?v=2.html", "text/plain", "a query cannot change the type"},
    };
    EngineHarness engine;
    // Every file gets the same body, "content", so Content-Type is the only thing that tells the
    // cases apart.
    for (const TypeCase& c : cases) engine.writeFile(c.file, "content");
    ASSERT_TRUE(engine.start());
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(std::string(c.target) + ": " + c.fault);
        Exchange got = exchange(engine.port(), getRequest(c.target));
        ASSERT_EQ(got.outcome, ReadOutcome::Complete);
        EXPECT_EQ(got.response.status, 200);
        EXPECT_EQ(got.response.header("Content-Type"), c.contentType);
        EXPECT_EQ(got.response.body, "content");
    }
}

struct RangeCase {
    const char* file;
    const char* range;  // Range header value; null = none
    int status;
    const char* length;        // Content-Length value
    const char* contentRange;  // null = no Content-Range line
    size_t bodyStart;          // the body is the file from here
    bool emptyBody;
    const char* fault;
};

TEST(ServeFile, HonoursRangeStarts) {
    const RangeCase cases[] = {
        {"k.bin", nullptr, 200, "1000", nullptr, 0, false, "a whole file"},
        {"k.bin", "bytes=0-", 200, "1000", nullptr, 0, false, "a range from 0 is the whole file"},
        {"k.bin", "bytes=100-", 206, "900", "bytes 100-999/1000", 100, false,
         "a partial answer names its range"},
        {"k.bin", "bytes=100-199", 206, "900", "bytes 100-999/1000", 100, false,
         "only the start of a range is honoured"},
        {"k.bin", "bytes=999-", 206, "1", "bytes 999-999/1000", 999, false, "the last byte"},
        {"k.bin", "bytes=1000-", 200, "1000", nullptr, 0, false,
         "a range starting exactly at the end gets the whole file"},
        {"k.bin", "bytes=1001-", 416, "0", "bytes */1000", 0, true,
         "a range past the end is not satisfiable"},
        {"k.bin", "bytes=4294967295-", 416, "0", "bytes */1000", 0, true,
         "the largest range start"},
        {"k.bin", "bytes=-500", 200, "1000", nullptr, 0, false, "a suffix range is ignored"},
        {"empty.txt", nullptr, 200, "0", nullptr, 0, true, "an empty file is announced as empty"},
        {"empty.txt", "bytes=0-", 200, "0", nullptr, 0, true, "an empty file from 0"},
        {"empty.txt", "bytes=1-", 416, "0", "bytes */0", 0, true, "any range of an empty file"},
    };
    // The same string written to k.bin is the reference that the expected bodies are cut from with
    // substr.
    std::string content = quarvel_test::patternBytes(1000);
    EngineHarness engine;
    engine.writeFile("k.bin", content);
    engine.writeFile("empty.txt", "");
    ASSERT_TRUE(engine.start());
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(std::string(c.range ? c.range : "(no range)") + ": " + c.fault);
        // The Range line, with its CRLF, goes in the extra header text given to getRequest.
        // Without a range, no line is added.
        std::string extra = c.range ? std::string("Range: ") + c.range + "\r\n" : "";
        Exchange got = exchange(engine.port(), getRequest(std::string("/") + c.file, extra));
        ASSERT_EQ(got.outcome, ReadOutcome::Complete) << quarvel_test::describe(got.outcome);
        EXPECT_EQ(got.response.status, c.status);
        EXPECT_EQ(got.response.header("Content-Length"), c.length);
        // The value check reads one Content-Length line; the count also requires that no second
        // Content-Length line is present.
        EXPECT_EQ(got.response.headerCount("Content-Length"), 1);
        // header() yields an optional. For a null contentRange the comparison is against nullopt,
        // so the header must be missing entirely, not merely empty.
        EXPECT_EQ(got.response.header("Content-Range"),
                  c.contentRange ? std::optional<std::string>(c.contentRange) : std::nullopt);
        if (c.emptyBody) {
            EXPECT_EQ(got.response.body, "");
        } else {
            // Comparing with == inside EXPECT_TRUE means a failure prints only the start offset,
            // not both bodies.
            EXPECT_TRUE(got.response.body == content.substr(c.bodyStart))
                << "the body is not the file from byte " << c.bodyStart;
        }
        // 416 answers must stay open too; their Content-Length of 0 frames them.
        EXPECT_TRUE(got.keptOpen) << "the answer's framing must let the connection go on";
    }
}

TEST(ServeFile, NothingLeavesTheWebRoot) {
    EngineHarness engine;
    // A file beside the web root, reachable as ../<name>.secret.
    std::string outsideName =
        std::filesystem::path(engine.webRoot()).filename().string() + ".secret";
    // The secret file is a sibling of the web root. If webRoot is /tmp/w, then outside is
    // /tmp/w.secret and n is "w.secret", so "/../w.secret" from the root would name it.
    std::string outside = engine.webRoot() + ".secret";
    quarvel_test::writeAbsoluteFile(outside, "SECRET");
    engine.writeFile("sub/inner/x.txt", "x");
    const std::string n = outsideName;
    // The attempts cover plain and percent-encoded "..", encoded slashes and a backslash, an
    // encoded NUL, ".." hidden in the query, and the file's absolute path reached through a
    // doubled or encoded leading slash.
    const std::string attempts[] = {
        "/../" + n,
        "/%2e%2e/" + n,
        "/%2E%2E%2F" + n,
        "/.%2e/" + n,
        "/%2e./" + n,
        "/sub/../../" + n,
        "/sub/inner/../../../" + n,
        "/sub/%2e%2e/%2e%2e/" + n,
        "/sub/.%2e/.%2E/" + n,
        "/sub/inner/%2e%2e%2f%2e%2e%2f%2e%2e%2f" + n,
        "/..%2f" + n,
        "/....//" + n,
        "/%2e%2e%5c" + n,
        "/%2e%2e%00/" + n,
        "/~/../" + n,
        "//" + outside.substr(1),
        "/%2f" + outside.substr(1),
        "/sub/%2E%2E/%2e%2e/" + n + "?x=../..",
    };
    ASSERT_TRUE(engine.start());
    for (const std::string& target : attempts) {
        SCOPED_TRACE("traversal attempt " + target);
        Exchange got = exchange(engine.port(), getRequest(target));
        expectNotFound(got);
        // Apart from the 404 answer, the secret's text must not leak into the body.
        EXPECT_EQ(got.response.body.find("SECRET"), std::string::npos);
    }
    // The log line must appear at least once per attempt; more lines do not fail the test.
    EXPECT_GE(engine.countInLog("Http file not found"), static_cast<int>(std::size(attempts)));
    // The file lies outside the web root, so the test deletes it here.
    std::filesystem::remove(outside);
}

struct PathCase {
    const char* target;
    const char* body;  // null = 404
    const char* fault;
};

// Taking the array by reference lets N give its length. 404 cases reuse expectNotFound; the others
// check only status and body.
template <size_t N>
void expectPaths(const EngineHarness& engine, const PathCase (&cases)[N]) {
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.target) + ": " + c.fault);
        Exchange got = exchange(engine.port(), getRequest(c.target));
        if (c.body == nullptr) {
            expectNotFound(got);
        } else {
            EXPECT_EQ(got.response.status, 200);
            EXPECT_EQ(got.response.body, c.body);
        }
    }
}

TEST(ServeFile, DecodesAndNormalisesRequestPaths) {
    // Worked examples: "/sub/../page.txt" becomes /page.txt, "/page...txt" becomes /page.txt, and
    // in "/page.txt%" the cut escape ends the path, leaving /page.txt.
    const PathCase cases[] = {
        {"/sub/../page.txt", "sub page", "\"../\" drops itself and keeps the segment before"},
        {"/../page.txt", "root page", "a leading \"../\" stays below the web root"},
        {"/a%20b.txt", "spaced", "escapes decode"},
        {"/a+b.txt", "spaced", "'+' is a space"},
        {"//sub///page.txt", "sub page", "runs of slashes collapse"},
        {"/page...txt", "root page", "a run of dots is one dot"},
        {"/~tilde.txt", "tilde", "'~' from the request line is an ordinary character"},
        {"/page.txt%", "root page", "an escape cut short ends the path"},
        {"/sub", nullptr, "a folder without default page is not served"},
        {"/missing.txt", nullptr, "a missing file"},
    };
    EngineHarness engine;
    engine.writeFile("page.txt", "root page");
    engine.writeFile("sub/page.txt", "sub page");
    engine.writeFile("a b.txt", "spaced");
    engine.writeFile("~tilde.txt", "tilde");
    ASSERT_TRUE(engine.start());
    expectPaths(engine, cases);
}

// Handlers that answer with a file: the name in the output area, or an
// open descriptor.
uint32_t answerWithName(HandlerCall* call) {
    // The request path is copied into the output area, bounded by dataBytes, and then decoded. For
    // /name/page.txt the expected body requires the handler to see "page.txt". Decoding turns
    // %2e%2e into "..", which the engine must still reject.
    snprintf(call->buffer, call->dataBytes, "%s", call->path);
    urlDecode(call->buffer);
    // A name starting with 'j' gets FILETYPE_JSON, so j.txt must be sent as application/json
    // rather than text/plain.
    if (call->path[0] == 'j') call->contentType = FILETYPE_JSON;
    return CONN_FROM_FILE;
}

// handlerContext is the root string given to addRoute. If open fails it returns -1, and the
// missing.txt case expects that to become a 404.
uint32_t answerWithDescriptor(HandlerCall* call) {
    const std::string* root = static_cast<const std::string*>(call->handlerContext);
    std::string path = *root + "/" + call->path;
    call->connection->fileDescriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return CONN_FILE_OPENED;
}

TEST(ServeFile, SendsFilesNamedOrOpenedByHandlers) {
    EngineHarness engine;
    std::string outside = engine.webRoot() + ".handler";
    quarvel_test::writeAbsoluteFile(outside, "outside");
    std::string outsideName =
        std::filesystem::path(engine.webRoot()).filename().string() + ".handler";
    engine.writeFile("page.txt", "root page");
    engine.writeFile("j.txt", "json page");
    std::string root = engine.webRoot();
    engine.addRoute("name/", &answerWithName);
    // root is a local of this test and outlives every request, so the context pointer stays valid
    // while the handler runs.
    engine.addRoute("open/", &answerWithDescriptor, &root);
    struct HandlerCase {
        std::string target;
        int status;
        const char* body;
        const char* contentType;
        const char* fault;
    };
    const HandlerCase cases[] = {
        {"/name/page.txt", 200, "root page", "text/plain", "a handler's name below the root"},
        {"/name/~" + outside, 200, "outside", "application/octet-stream",
         "a handler's '~' name is taken from the file system as it stands"},
        {"/name/%2e%2e/" + outsideName, 404, nullptr, nullptr,
         "a handler's name is checked for \"..\" like any other"},
        {"/name/j.txt", 200, "json page", "application/json", "a handler's content type stays"},
        {"/name/", 404, nullptr, nullptr, "an empty name leaves the request path (a folder)"},
        {"/open/page.txt", 200, "root page", "text/plain",
         "an opened descriptor is sent, typed by the request path"},
        {"/open/missing.txt", 404, nullptr, nullptr, "a descriptor that failed to open"},
    };
    ASSERT_TRUE(engine.start());
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(c.target + ": " + c.fault);
        Exchange got = exchange(engine.port(), getRequest(c.target));
        // For 404 cases, body and contentType are null and unused; expectNotFound checks the
        // answer instead.
        if (c.status == 404) {
            expectNotFound(got);
            continue;
        }
        ASSERT_EQ(got.outcome, ReadOutcome::Complete);
        EXPECT_EQ(got.response.status, c.status);
        EXPECT_EQ(got.response.body, c.body);
        EXPECT_EQ(got.response.header("Content-Type"), c.contentType);
        EXPECT_TRUE(got.keptOpen);
    }
    std::filesystem::remove(outside);
}

TEST(ServeFile, ServesMappedPrefixesFromTheirFolders) {
    EngineHarness engine;
    // The mapped folder is a sibling of the web root, named after it with ".mapped" added.
    std::string other = engine.webRoot() + "/../" +
                        std::filesystem::path(engine.webRoot()).filename().string() + ".mapped";
    std::filesystem::create_directories(other);
    quarvel_test::writeAbsoluteFile(other + "/x.txt", "mapped x");
    engine.writeFile("m/only-root.txt", "root copy");
    engine.writeFile("mx.txt", "not mapped");
    // The array is handed over by pointer, with no count. It lives on this stack frame, so the
    // engine is stopped before the frame ends.
    PathMapping mappings[3] = {};
    mappings[0].urlPrefix = "";  // an empty prefix is passed over
    mappings[1].urlPrefix = "m/";
    snprintf(mappings[1].localRoot, sizeof mappings[1].localRoot, "%s", other.c_str());
    engine.server.pathMappings = mappings;
    const PathCase cases[] = {
        {"/m/x.txt", "mapped x", "a mapped prefix is served from its folder"},
        {"/m/only-root.txt", "root copy", "a miss in the mapped folder falls back to the root"},
        {"/mx.txt", "not mapped", "the prefix compares whole"},
        {"/m/%2e%2e/x.txt", nullptr, "a mapped path is checked for \"..\" too"},
    };
    ASSERT_TRUE(engine.start());
    expectPaths(engine, cases);
    // Stopping first means the engine no longer uses the mappings or the mapped folder when the
    // folder is removed.
    engine.stop();
    std::filesystem::remove_all(other);
}

}  // namespace
