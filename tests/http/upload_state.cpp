// The upload rules on the connection record: a multipart form is refused at
// once, a raw upload turns the whole I/O buffer into a discard area.
#include <gtest/gtest.h>

#include <vector>

#include "http/upload.h"

namespace {

struct UploadCase {
    uint32_t flags;        // CONN_MULTIPART or not
    int32_t headComplete;  // 1 on the call that completed the head
    int32_t result;
    bool closes;      // CONN_CLOSE afterwards
    bool resetsArea;  // the receiving area is the whole buffer, empty
    const char* fault;
};

TEST(HandleUploadRequest, RefusesFormsAndDrainsRawUploads) {
    const UploadCase cases[] = {
        {CONN_POST | CONN_MULTIPART, 1, -1, true, false,
         "a multipart form must be refused as soon as its head is complete"},
        {CONN_POST | CONN_MULTIPART, 0, -1, true, false, "a multipart form is never drained"},
        {CONN_POST, 1, 0, false, true,
         "a raw upload drops its first body bytes and receives into the whole buffer"},
        {CONN_POST, 0, 0, false, false, "later reads of a raw upload are kept without any answer"},
    };
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<char> buffer(kIoBufferSize, 'x');
        Connection connection = {};
        connection.buffer = buffer.data();
        connection.flags = c.flags | CONN_RECEIVING;
        connection.headerSize = 100;
        connection.dataPointer = buffer.data() + 500;  // a later read's position
        connection.dataCapacity = 1000;
        connection.dataLength = 300;
        connection.upload = createUpload();
        ASSERT_NE(connection.upload, nullptr);
        EXPECT_EQ(connection.upload->boundary[0], '\0') << "a new upload state must be empty";
        EXPECT_EQ(handleUploadRequest(nullptr, &connection, c.headComplete), c.result);
        EXPECT_EQ((connection.flags & CONN_CLOSE) != 0, c.closes);
        if (c.resetsArea) {
            EXPECT_EQ(connection.dataPointer, buffer.data());
            EXPECT_EQ(connection.dataCapacity, kIoBufferSize);
            EXPECT_EQ(connection.dataLength, 0);
        } else {
            EXPECT_EQ(connection.dataPointer, buffer.data() + 500);
            EXPECT_EQ(connection.dataLength, 300);
        }
        releaseUpload(connection.upload);
    }
}

}  // namespace
