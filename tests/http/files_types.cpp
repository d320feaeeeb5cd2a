// Content types from file extensions: the fixed extension table, compared
// without regard to case, and everything else as octet-stream.
#include <gtest/gtest.h>

#include <string>

#include "http/files.h"
#include "http/response_header.h"

namespace {

// Checks fileTypeFromExtension against a table. Each row gives an extension, the type constant it
// must map to, and a fault text that SCOPED_TRACE attaches so a failing row names itself. Known
// extensions map to their type in any letter case, and text after a '?' is ignored. Unknown names,
// or one or five characters, give FILETYPE_OTHER, and a null extension keeps
// FILETYPE_OCTET_STREAM.
struct TypeCase {
    const char* extension;  // null = the path had no '.'
    int32_t type;
    const char* fault;
};

// The rows mix letters, digits and case so that only an exact match counts. For example, 'htmlx'
// must not pass as 'html' and 'old/readme' must match nothing, while two- to four-character names
// in the table are found.
const TypeCase kCases[] = {
    {"html", FILETYPE_HTML, "the page type itself"},
    {"HTML", FILETYPE_HTML, "extensions must compare without regard to case"},
    {"Htm", FILETYPE_HTML, "mixed case"},
    {"js", FILETYPE_JS, "scripts"},
    {"ts", FILETYPE_TS, "two-letter extensions are looked up"},
    {"css", FILETYPE_CSS, "style sheets"},
    {"xsl", FILETYPE_XML, "xsl shares the XML type"},
    {"txt", FILETYPE_TEXT, "plain text"},
    {"xul", FILETYPE_XUL, "xul"},
    {"png", FILETYPE_PNG, "images"},
    {"jpg", FILETYPE_JPEG, "jpg is JPEG"},
    {"mpeg", FILETYPE_MPEG, "four-letter extensions are looked up"},
    {"m3u8", FILETYPE_M3U8, "digits inside an extension"},
    {"264", FILETYPE_H264, "an all-digit extension"},
    {"3gp", FILETYPE_3GP, "a leading digit"},
    {"sdp", FILETYPE_SDP, "sdp"},
    {"html?x=1", FILETYPE_HTML, "the extension ends at a '?'"},
    {"jpeg", FILETYPE_OTHER, "jpeg is not in the table"},
    {"json", FILETYPE_OTHER, "json is not in the table"},
    {"svg", FILETYPE_OTHER, "svg is not in the table"},
    {"ico", FILETYPE_OTHER, "ico is not in the table"},
    {"htmlx", FILETYPE_OTHER, "five characters never match"},
    {"c", FILETYPE_OTHER, "one character never matches"},
    {"", FILETYPE_OTHER, "an empty extension"},
    {"old/readme", FILETYPE_OTHER, "an extension reaching into a folder name"},
    {nullptr, FILETYPE_OCTET_STREAM, "no extension at all keeps the default type"},
};

TEST(FileTypeFromExtension, FollowsTheExtensionTable) {
    for (const TypeCase& c : kCases) {
        // A null extension cannot build a std::string, so it is shown as "(none)" in the trace.
        SCOPED_TRACE(std::string(c.extension ? c.extension : "(none)") + ": " + c.fault);
        EXPECT_EQ(fileTypeFromExtension(c.extension), c.type);
    }
}

}  // namespace
