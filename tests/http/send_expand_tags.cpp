// "$$name$$" tag expansion of a block through the server's tag callback.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/send.h"

namespace {

// Names handed to the callback, with the room each was offered.
std::vector<std::pair<std::string, int32_t>> seenTags;

// Records each name with its room, copies the value without a terminator and returns its length;
// -1 keeps the tag and 0 removes it.
int32_t answerTag(TagRequest* request) {
    std::string name = request->tagName;
    seenTags.emplace_back(name, request->room);
    auto put = [&](const std::string& value) {
        std::memcpy(request->output, value.data(), value.size());
        return static_cast<int32_t>(value.size());
    };
    if (name == "name") return put("Bob");
    // An empty name comes from "$$$$", four '$' in a row.
    if (name == "") return put("E");
    if (name == "del") return 0;
    if (name == "loop") return put("$$name$$");  // a value is never scanned again
    if (name == "big") {
        put(std::string(static_cast<size_t>(request->room), '9'));
        // Fills the whole room with '9' and then reports 100 bytes more; "$$big$$" has room 7 and
        // must still yield exactly "9999999".
        return request->room + 100;  // over-reported: held to room
    }
    return -1;  // unknown: the tag stays
}

// room is the byte length of the whole tag with both "$$" pairs, 8 for "$$name$$". consumed counts
// the input bytes handled: an unclosed tag is cut, so "abc$$name" gives 3.
struct TagCase {
    const char* description;
    std::string block;
    std::string expected;
    int32_t consumed;
    std::vector<std::pair<std::string, int32_t>> tags;  // callback calls expected
};

TEST(ExpandTags, Table) {
    const TagCase cases[] = {
        {"a tag is replaced and the rest moves up", "a$$name$$b", "aBobb", 10, {{"name", 8}}},
        {"text without tags is unchanged", "cost: $5 or $ 6", "cost: $5 or $ 6", 15, {}},
        {"an unknown tag stays exactly as it was", "x$$zz$$y", "x$$zz$$y", 8, {{"zz", 6}}},
        {"two tags in one block", "$$name$$-$$name$$", "Bob-Bob", 17, {{"name", 8}, {"name", 8}}},
        {"a value of 0 bytes removes the tag", "[$$del$$]", "[]", 9, {{"del", 7}}},
        {"four '$' in a row: an empty name with room 4", "a$$$$b", "aEb", 6, {{"", 4}}},
        {"a reported length above room is held to room", "<$$big$$>", "<9999999>", 9,
         {{"big", 7}}},
        {"a value is never scanned for tags", "$$loop$$!", "$$name$$!", 9, {{"loop", 8}}},
        {"an opening '$$' without a closing one cuts the block before it", "abc$$name", "abc",
         3, {}},
        {"'$$' in the last two bytes counts as an unclosed tag", "abc$$", "abc", 3, {}},
        {"an unknown tag, then an unclosed one", "$$zz$$ and $$na", "$$zz$$ and ", 11,
         {{"zz", 6}}},
        {"'$$$' then text: the closing pair must start after the opening one", "x$$$y", "x", 1,
         {}},
        {"a lone '$' before a tag", "a$b$$name$$", "a$bBob", 11, {{"name", 8}}},
    };
    // Zero-initialized except for the tag callback, the field expandTags calls.
    ServerContext server{};
    server.tagCallback = &answerTag;
    for (const TagCase& row : cases) {
        SCOPED_TRACE(row.description);
        seenTags.clear();
        std::vector<char> block(row.block.begin(), row.block.end());
        block.push_back('#');  // the byte after the block is never touched
        // Starts at -1, so a call that never sets consumed fails the check.
        int32_t consumed = -1;
        // Expands in place and returns the new length of the block.
        int32_t length = expandTags(&server, block.data(), static_cast<int32_t>(row.block.size()),
                                    &consumed);
        ASSERT_GE(length, 0);
        EXPECT_EQ(std::string(block.data(), static_cast<size_t>(length)), row.expected);
        EXPECT_EQ(consumed, row.consumed);
        // Compares the names, rooms and order of the callback calls.
        EXPECT_EQ(seenTags, row.tags);
        EXPECT_EQ(block.back(), '#');
    }
}

}  // namespace
