// Upload requests: multipart POSTs are refused, raw uploads drained.
#pragma once

#include <cstdint>

#include "records.h"

// Longest stored boundary ("--" and 77 characters) and file name.
inline constexpr int32_t kMaxBoundary = 79;
inline constexpr int32_t kMaxUploadFileName = 255;

struct UploadState {
    char boundary[kMaxBoundary + 1];        // "--" and the boundary; empty for a raw upload
    char fileName[kMaxUploadFileName + 1];  // text after "; filename="; empty for multipart
};

UploadState* createUpload();
void releaseUpload(UploadState* upload);
// Rules for a POST with an upload state, on the call that completed its head
// (headComplete 1) and on every later call. Returns processRequest's result.
int32_t handleUploadRequest(ServerContext* server, Connection* connection, int32_t headComplete);
