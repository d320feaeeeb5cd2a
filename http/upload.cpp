// Upload requests. The engine has no receiver for uploaded data, so a
// multipart form is refused as soon as its head is complete and a raw file
// upload is read and thrown away; neither ever reaches a URL handler.
#include "http/upload.h"

#include <cstdlib>

UploadState* createUpload() {
    return static_cast<UploadState*>(calloc(1, sizeof(UploadState)));
}

void releaseUpload(UploadState* upload) {
    free(upload);
}

int32_t handleUploadRequest(ServerContext* server, Connection* connection, int32_t headComplete) {
    (void)server;
    if (connection->flags & CONN_MULTIPART) {
        // Closing without an answer is all the refusal a form gets; the rest
        // of its body is never read.
        connection->flags |= CONN_CLOSE;
        return -1;
    }
    if (headComplete) {
        // The body that came with the head is dropped and the whole buffer
        // takes what follows, until the client gives up, the connection
        // expires or the buffer is full (the read then finds no room and the
        // connection ends like one the client closed).
        connection->pipelinedLength = 0;
        connection->dataPointer = connection->buffer;
        connection->dataCapacity = kIoBufferSize;
        connection->dataLength = 0;
        connection->buffer[0] = '\0';
    }
    return 0;
}
