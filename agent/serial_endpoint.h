// The serial endpoint: the agent's URL handler for the route "serial". It
// lists serial devices, opens and closes them, moves bytes through them and
// sets their modem lines, keeping the open ports in a process-wide registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent/serial_discovery.h"
#include "agent/serial_port.h"
#include "http/dispatch.h"

// How long an end-of-string capture waits when the client gave no timeout:
// requests for its device wait behind it, so a silent device must not hold
// them for ever.
inline constexpr int32_t kDefaultCaptureMilliseconds = 5000;
// Bytes read for event streams that are kept per device for the next
// /read or capture; beyond this the oldest are dropped.
inline constexpr size_t kRetainedBytesLimit = 65536;
// Event text one stream may have waiting for its client; a client that lets
// more pile up is cut off.
inline constexpr size_t kStreamPendingLimit = 262144;
// An event stream quiet for this long sends a comment to keep the
// connection (and any proxy on the way) alive.
inline constexpr int64_t kStreamKeepAliveMilliseconds = 15000;
// Longest piece of an offending header value a refusal log line shows.
inline constexpr int32_t kRefusalValueShown = 100;
// Room for the description of a refused request.
inline constexpr size_t kRefusalTextSize = 160;
// Break lengths "/break" accepts, in milliseconds, and the one it sends
// when the client names none.
inline constexpr int32_t kBreakDefaultMilliseconds = 250;
inline constexpr int32_t kBreakShortestMilliseconds = 1;
inline constexpr int32_t kBreakLongestMilliseconds = 5000;
// How long "/close" lets queued output drain: the time it needs at the
// port's rate plus the slack, never more than the limit; the queue is
// looked at again after each pause.
inline constexpr int32_t kDrainSlackMilliseconds = 100;
inline constexpr int32_t kDrainLimitMilliseconds = 2000;
inline constexpr int32_t kDrainPauseMilliseconds = 5;

// The open ports and the one that requests act on.
struct PortRegistry {
    std::vector<std::unique_ptr<SerialPort>> openPorts;  // open handles, in the order opened
    SerialPort* currentPort = nullptr;                   // one of openPorts; null = none
};

// What goes on at one open device beside single requests.
struct DeviceActivity {
    SerialPort* port = nullptr;    // one of the registry's open ports
    Connection* holder = nullptr;  // the parked capture, break or close holding it; null = none
    std::string retained;          // bytes taken from the device that the next reader gets first
    size_t dropped = 0;            // retained bytes dropped since a reader last took some
    std::vector<Connection*> streams;  // event streams watching the device
};

// Everything one instance of the endpoint works with.
struct SerialEndpoint {
    PortRegistry registry;                // ports opened by clients; lives as long as the endpoint
    SerialFacility* facility;             // lists devices and makes ports
    FILE* log;                            // one line per event; null = stderr
    DiscoveryRoots roots;                 // where "/devices" looks; the system's own by default
    std::vector<DeviceActivity> devices;  // open devices that something waits on or kept bytes of
    std::deque<Connection*> waiting;      // requests queued behind a busy device, in arrival order
    int64_t keepAliveMilliseconds = kStreamKeepAliveMilliseconds;  // quiet time of a stream
};

// The route's handler: the process-wide endpoint over termios devices.
uint32_t handleSerialRequest(HandlerCall* call);
// The same handler on a given endpoint. 0 = not claimed, else CONN_FROM_BUFFER.
uint32_t serveSerialRequest(SerialEndpoint* endpoint, HandlerCall* call);
// Decides from the head's Origin, Host and Sec-Fetch-Site lines whether a
// request comes from the agent's own pages or a local program (0) or from
// another site, possibly through DNS rebinding (-1, with what was refused
// described in refusal).
int32_t checkRequestSite(const char* requestText, int32_t serverPort, char* refusal,
                         size_t refusalSize);
