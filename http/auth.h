// Basic authentication of protected path prefixes.
#pragma once

#include <cstdint>

#include "records.h"

// Cache size of an entry's expected "Basic ...\r\n" value.
inline constexpr int32_t kCredentialsSize = 64;

struct AuthEntry {
    const char* pathPrefix;              // protected prefix; null ends the table
    const char* user;                    // null or empty protects nothing
    const char* password;                // null or empty protects nothing
    const char* group;                   // authorization after success; null = "group=admin"
    char credentials[kCredentialsSize];  // cached expected header value, built on first use
};

int32_t checkBasicAuth(ServerContext* server, Connection* connection);
void base64Encode(const unsigned char* data, int32_t length, char* out);
// The fixed 401 answer for a refusing result of checkBasicAuth.
void sendAuthRequiredAnswer(int32_t socket, int32_t authResult);
