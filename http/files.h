// Static files below the web root or a path mapping, and folder listings.
#pragma once

#include <cstdint>

#include "records.h"

// Work record of resolveLocalPath: a request path turned into a local path.
struct PathResolution {
    const char* baseFolder;             // folder put in front of the path; null or empty = none
    const char* requestPath;            // path to resolve, no leading slash, maybe a query
    char localPath[kMaxLocalPath + 1];  // the result
    char* extension;                    // byte after the last '.' written; null = none
    int32_t endsWithSlash;              // 1 when the resolved path ended with '/'
    int32_t handlerSupplied;            // 1 when requestPath came from a URL handler ('~' rule)
    int32_t baseLength;                 // bytes of localPath taken by the base folder and its '/'
};

// Answers a request from a local file, a folder's default page, a listing
// or a redirect. Returns 0 when the answer is under way (the loop sends the
// rest), 1 when a small answer has left whole already, -1 after the 404
// answer (the connection closes) or a failed send.
int32_t serveFile(ServerContext* server, Connection* connection);
int32_t openLocalFile(ServerContext* server, Connection* connection, const char* baseFolder,
                      const char* path);
int32_t resolveLocalPath(PathResolution* resolution);
// 1 when the request part of a resolved path holds a ".." segment.
int32_t leavesBaseFolder(const PathResolution* resolution);
int32_t fileTypeFromExtension(const char* extension);
int32_t isDirectory(const char* path);
int32_t listDirectory(Connection* connection, const char* folder);
int32_t nextDirectoryEntry(const char* folder, char* name);
// The fixed 404 answer, head and body.
void sendNotFoundAnswer(int32_t socket);
