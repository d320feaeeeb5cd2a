// Folder listing pages built by listDirectory: rows, sizes, the type column,
// escaping of hostile names, growth into an owned buffer, and the folder
// iterator.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "http/files.h"
#include "http/response_header.h"
#include "tests/support/engine_harness.h"

namespace {

using quarvel_test::EngineHarness;

// A connection whose output area is `capacity` bytes of its own buffer.
struct ListingTarget {
    // Tests listDirectory, which writes an HTML folder listing into a connection's output area,
    // and nextDirectoryEntry, which walks one folder at a time. ListingTarget gives the listing a
    // connection with its own buffer and an output area that starts 100 bytes in and has a chosen
    // capacity, so a test can make the page fit or outgrow it. When the page moves to a heap
    // block, the connection carries CONN_OWNS_BUFFER and the destructor frees ownedBuffer. Rows
    // are checked by finding exact HTML fragments in the page, with modification times fixed so
    // the date column is known.
    std::vector<char> buffer = std::vector<char>(kIoBufferSize);
    std::string requestPath;
    Connection connection = {};

    // requestPath is a member, so the pointer handed to the connection stays valid for the
    // target's whole life.
    ListingTarget(const std::string& path, int32_t capacity) : requestPath(path) {
        connection.buffer = buffer.data();
        connection.requestPath = requestPath.data();
        connection.dataPointer = buffer.data() + 100;
        connection.dataCapacity = capacity;
    }
    ~ListingTarget() {
        if (connection.flags & CONN_OWNS_BUFFER) free(connection.ownedBuffer);
    }
    // Reads the page wherever dataPointer ended up: in the vector, or in the heap block after
    // growth.
    std::string page() const { return std::string(connection.dataPointer, connection.dataLength); }
};

// Sets both access and modification time to the same whole second; a failure here is not checked.
void setModified(const std::string& path, time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct RowCase {
    std::string name;     // entry to create ("" content size -1 = folder)
    long size;            // bytes of the file; -1 = a folder
    std::string row;      // expected row, up to and including the date cell opening
    const char* fault;
};

TEST(ListDirectory, WritesOneRowPerEntry) {
    // The name holds every character the listing must escape in text and percent-encode in the
    // link: '<', '>', a single quote, '&' and '"'.
    const std::string hostile = "<b>x'y&z\".txt";
    const RowCase cases[] = {
        {"sub", -1,
         "<tr><td width=35%><a href='sub/'>sub</a></td><td width=15%>&lt;dir&gt;</td>"
         "<td width=15%></td><td>",
         "a folder links with a slash and shows <dir>"},
        {"small.c", 1023,
         "<a href='small.c'>small.c</a></td><td width=15%>0 KB</td><td width=15%>c file</td>",
         "1023 bytes round down to 0 KB; a one-letter extension is \"c file\""},
        {"two.zip", 2048,
         "<a href='two.zip'>two.zip</a></td><td width=15%>2 KB</td><td width=15%>zip file</td>",
         "2048 bytes are 2 KB; an unknown extension is \"zip file\""},
        {"PAGE.HTML", 5, "<a href='PAGE.HTML'>PAGE.HTML</a></td><td width=15%>0 KB</td>"
                         "<td width=15%>text/html</td>",
         "a known extension shows its MIME text, in any case"},
        {".profile", 3, "<a href='.profile'>.profile</a></td><td width=15%>0 KB</td>"
                        "<td width=15%>profile file</td>",
         "a leading-dot file is listed, its type from the text after the dot"},
        {"noext", 1, "<a href='noext'>noext</a></td><td width=15%>0 KB</td><td width=15%></td>",
         "a name without a dot has an empty type column"},
        {hostile, 1,
         "<a href='%3Cb%3Ex%27y%26z%22.txt'>&lt;b&gt;x&#39;y&amp;z&quot;.txt</a>"
         "</td><td width=15%>0 KB</td><td width=15%>text/plain</td>",
         "a hostile name must be escaped in the text and encoded in the link"},
        {"a b%.js", 1, "<a href='a%20b%25.js'>a b%.js</a>",
         "spaces and '%' in a name are encoded in the link"},
    };
    EngineHarness engine;
    for (const RowCase& c : cases) {
        std::string path = engine.webRoot() + "/" + c.name;
        if (c.size < 0) {
            mkdir(path.c_str(), 0755);
        } else {
            engine.writeFile(c.name, std::string(c.size, 'x'));
        }
        // Every entry, folders included, gets the same time, so one expected date string covers
        // every row.
        setModified(path, 1700000000);
    }
    // The request path only labels the page; the rows come from the folder passed to
    // listDirectory.
    ListingTarget target("docs/", kIoBufferSize - 200);
    ASSERT_EQ(listDirectory(&target.connection, engine.webRoot().c_str()), 0);
    std::string page = target.page();
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_NE(page.find(c.row), std::string::npos) << page;
    }
    EXPECT_NE(page.find("<td>Tue, 14 Nov 2023 22:13:20 GMT</td></tr>"), std::string::npos)
        << "the date column must be the HTTP date of the modification time";
    EXPECT_NE(page.find("<a href='../'>..</a></td><td width=15%>&lt;dir&gt;"), std::string::npos)
        << "\"..\" is listed as a folder";
    EXPECT_EQ(page.find("href='./'"), std::string::npos) << "\".\" must be passed over";
    EXPECT_EQ(page.find("<b>"), std::string::npos) << "a name injected markup";
}

TEST(ListDirectory, FramesThePageAndEscapesTheRequestPath) {
    EngineHarness engine;
    // The title and heading must both show the request path with a leading slash and its markup
    // escaped.
    ListingTarget target("docs/<i>&x/", 4096);
    ASSERT_EQ(listDirectory(&target.connection, engine.webRoot().c_str()), 0);
    std::string page = target.page();
    EXPECT_EQ(page.rfind(
                  "<html><head><title>/docs/&lt;i&gt;&amp;x/</title></head><body><table border=0 "
                  "cellpadding=0 cellspacing=0 width=100%><h2>Directory of /docs/&lt;i&gt;&amp;x/"
                  "</h2><hr>",
                  0),
              0u)
        << page;
    std::string foot = "</table><hr><i>Directory content generated by Corvane</i></body></html>";
    ASSERT_GE(page.size(), foot.size());
    EXPECT_EQ(page.substr(page.size() - foot.size()), foot);
    // For a page that fits, the content length equals the written length and the content type is
    // HTML.
    EXPECT_EQ(target.connection.responseContentLength, target.connection.dataLength);
    EXPECT_EQ(target.connection.contentType, FILETYPE_HTML);
    EXPECT_EQ(target.connection.dataPointer, target.buffer.data() + 100)
        << "a page that fits must stay in the output area";
    EXPECT_EQ(target.connection.flags & CONN_OWNS_BUFFER, 0u);
}

struct GrowthCase {
    int files;           // entries besides "." and ".."
    size_t nameLength;   // characters of each name (made of '"' when hostile)
    bool hostile;
    int32_t capacity;    // the output area
    bool owned;          // expected: the page moved to a heap block
    const char* fault;
};

TEST(ListDirectory, GrowsIntoAnOwnedBuffer) {
    const GrowthCase cases[] = {
        {3, 8, false, 8192, false, "a small folder fits the output area"},
        {40, 20, false, 1024, true, "a folder larger than the area moves to a heap block"},
        // 225 quotes take 9 bytes each (entity and escape): more than the
        // first growth step leaves free.
        {2, 225, true, 200, true, "an entry larger than one growth step grows again until it fits"},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.fault);
        EngineHarness engine;
        std::set<std::string> names;
        for (int i = 0; i < c.files; ++i) {
            std::string name = std::to_string(i) + "-";
            // Names start with their index and a dash so they stay distinct, then are padded to
            // nameLength. For example, i=12 and nameLength 20 give "12-" plus 17 filler
            // characters.
            name += std::string(c.nameLength - name.size(), c.hostile ? '"' : 'n');
            engine.writeFile(name, "x");
            names.insert(name);
        }
        ListingTarget target("big/", c.capacity);
        ASSERT_EQ(listDirectory(&target.connection, engine.webRoot().c_str()), 0);
        std::string page = target.page();
        // Ownership must match exactly, so a page that fits must not be moved to the heap either.
        EXPECT_EQ((target.connection.flags & CONN_OWNS_BUFFER) != 0, c.owned);
        if (c.owned) {
            EXPECT_EQ(target.connection.dataPointer, target.connection.ownedBuffer);
        }
        EXPECT_EQ(static_cast<size_t>(target.connection.responseContentLength), page.size());
        // A NUL in the page means bytes between the part written before growth and the part
        // written after were never filled.
        EXPECT_EQ(page.find('\0'), std::string::npos) << "the page holds a gap";
        EXPECT_EQ(page.rfind("<html><head><title>/big/</title>", 0), 0u)
            << "the part written before the growth was lost";
        EXPECT_NE(page.find("</body></html>"), std::string::npos);
        for (const std::string& name : names) {
            std::string text;
            // Only quotes need escaping in these names, as &quot;, since the other characters are
            // digits, '-' and 'n'.
            for (char ch : name) text += ch == '"' ? "&quot;" : std::string(1, ch);
            EXPECT_NE(page.find(">" + text + "</a>"), std::string::npos) << name << " missing";
        }
    }
}

TEST(ListDirectory, UnreadableFolderGivesAnEmptyPage) {
    ListingTarget target("gone/", 4096);
    // A folder that cannot be opened is not an error: the call returns 0 and writes the head and
    // foot with no rows.
    ASSERT_EQ(listDirectory(&target.connection, "/nonexistent/folder"), 0);
    std::string page = target.page();
    EXPECT_EQ(page.find("<tr>"), std::string::npos);
    EXPECT_NE(page.find("Directory content generated by Corvane"), std::string::npos)
        << "head and foot must be written even without rows";
}

TEST(NextDirectoryEntry, IteratesOneFolderAtATime) {
    EngineHarness engine;
    engine.writeFile("one", "1");
    engine.writeFile("two", "2");
    char name[kMaxLocalPath + 1];
    EXPECT_EQ(nextDirectoryEntry((engine.webRoot() + "/one").c_str(), name), -1)
        << "a file is not a folder";
    EXPECT_EQ(nextDirectoryEntry(nullptr, name), -1) << "nothing is open yet";
    std::set<std::string> seen;
    // A non-null path opens the folder and yields its first entry; later calls pass null to
    // continue. A return of 0 means a name was written.
    for (int more = nextDirectoryEntry(engine.webRoot().c_str(), name) == 0; more;
         more = nextDirectoryEntry(nullptr, name) == 0) {
        seen.insert(name);
    }
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "one", "two"}));
    // Running out of entries closes the folder, so a further null call has nothing to read.
    EXPECT_EQ(nextDirectoryEntry(nullptr, name), -1) << "the end of the folder closes it";
    ASSERT_EQ(nextDirectoryEntry(engine.webRoot().c_str(), name), 0);
    // Passing null for both arguments closes an open folder early; the next read then fails.
    EXPECT_EQ(nextDirectoryEntry(nullptr, nullptr), 0) << "closing always succeeds";
    EXPECT_EQ(nextDirectoryEntry(nullptr, name), -1) << "a closed folder yields nothing";
}

}  // namespace
