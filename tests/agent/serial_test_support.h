// Doubles for the serial endpoint's tests: a scripted port and facility that
// stand in for devices, a HandlerCall built the way the dispatcher builds
// one, and a log stream the tests can read back.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/serial_endpoint.h"
#include "http/dispatch.h"
#include "http/records.h"

// What a fake device does and what was done to it; outlives its port so a
// test can look at a port the endpoint has already destroyed.
struct FakeDevice {
    // One scripted answer to read: bytes, an empty read ("" with result 0),
    // or an error (result negative; the device stays broken).
    struct Answer {
        std::string bytes;
        int32_t result;
    };
    std::string name;                    // what open was given
    int32_t baudRate = 0;                // what open was given
    std::string protocol;                // what open was given
    std::deque<Answer> input;            // read answers in order; empty = silent
    int32_t writeLimit = INT32_MAX;      // most bytes one write accepts; negative = write error
    std::string written;                 // everything the endpoint wrote
    std::vector<int32_t> timeouts;       // setTimeout calls
    std::vector<std::string> lineCalls;  // "+2" for setLines(2), "-4" for clearLines(4)
    std::vector<int32_t> waits;          // waitForInput requests in milliseconds
    bool waitFails = false;              // waitForInput answers -1 at once instead of sleeping
    int32_t reads = 0;                   // read calls
    bool closed = false;                 // close was called
    bool gone = false;                   // what isGone answers
    int32_t lines = -1;                  // what getLines reports; negative = it fails
    bool breakFails = false;             // setBreak(true) fails
    std::vector<std::string> breaks;     // "on" and "off" for the setBreak calls
    std::chrono::steady_clock::time_point breakStart;  // when the last break began
    int64_t breakMicroseconds = 0;                     // how long the last break lasted
    std::deque<int32_t> pending;  // pendingOutput answers in order, the last one stays; empty = 0
    int32_t characterMicroseconds = 1000;            // what the port reports for one character
    std::chrono::steady_clock::time_point closedAt;  // when close was called

    void arrive(const std::string& bytes) {
        input.push_back({bytes, static_cast<int32_t>(bytes.size())});
    }
    void pause() { input.push_back({"", 0}); }
    void fail() { input.push_back({"", -1}); }
};

class FakePort final : public SerialPort {
   public:
    FakePort(std::shared_ptr<FakeDevice> device, const std::set<std::string>* present)
        : device_(std::move(device)), present_(present) {}

    int32_t open(const char* deviceName, int32_t baudRate, const char* protocol) override {
        device_->name = deviceName;
        device_->baudRate = baudRate;
        device_->protocol = protocol;
        return present_->count(deviceName) != 0 ? 0 : -1;
    }
    int32_t setTimeout(int32_t milliseconds) override {
        device_->timeouts.push_back(milliseconds);
        return 0;
    }
    int32_t read(char* destination, int32_t count) override {
        ++device_->reads;
        if (device_->input.empty() || count <= 0) return 0;
        FakeDevice::Answer& next = device_->input.front();
        if (next.result <= 0) {
            int32_t result = next.result;
            if (result == 0) device_->input.pop_front();
            return result;
        }
        int32_t taken = std::min(count, static_cast<int32_t>(next.bytes.size()));
        memcpy(destination, next.bytes.data(), static_cast<size_t>(taken));
        next.bytes.erase(0, static_cast<size_t>(taken));
        next.result = static_cast<int32_t>(next.bytes.size());
        if (next.bytes.empty()) device_->input.pop_front();
        return taken;
    }
    int32_t write(const char* data, int32_t count) override {
        if (device_->writeLimit < 0) return -1;
        int32_t accepted = std::min(count, device_->writeLimit);
        device_->written.append(data, static_cast<size_t>(accepted));
        return accepted;
    }
    int32_t waitForInput(int32_t milliseconds) override {
        device_->waits.push_back(milliseconds);
        if (device_->waitFails) return -1;
        if (!device_->input.empty()) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return 0;
    }
    int32_t setLines(int32_t mask) override {
        device_->lineCalls.push_back("+" + std::to_string(mask));
        return -1;
    }
    int32_t clearLines(int32_t mask) override {
        device_->lineCalls.push_back("-" + std::to_string(mask));
        return -1;
    }
    int32_t getLines(int32_t* mask) override {
        if (device_->lines < 0) return -1;
        *mask = device_->lines;
        return 0;
    }
    int32_t setBreak(bool on) override {
        device_->breaks.push_back(on ? "on" : "off");
        auto now = std::chrono::steady_clock::now();
        if (on && device_->breakFails) return -1;
        if (on) device_->breakStart = now;
        if (!on) {
            device_->breakMicroseconds =
                std::chrono::duration_cast<std::chrono::microseconds>(now - device_->breakStart)
                    .count();
        }
        return 0;
    }
    int32_t pendingOutput() override {
        if (device_->pending.empty()) return 0;
        int32_t queued = device_->pending.front();
        if (device_->pending.size() > 1) device_->pending.pop_front();
        return queued;
    }
    int32_t characterMicroseconds() const override { return device_->characterMicroseconds; }
    int32_t close() override {
        device_->closed = true;
        device_->closedAt = std::chrono::steady_clock::now();
        return 0;
    }
    bool isGone() override { return device_->gone; }
    const char* deviceName() const override { return device_->name.c_str(); }

   private:
    std::shared_ptr<FakeDevice> device_;
    const std::set<std::string>* present_;
};

// Devices that exist (open succeeds), devices the listing offers, and every
// device a port was made for, in order.
class FakeFacility final : public SerialFacility {
   public:
    std::set<std::string> present;
    std::vector<std::string> available;
    std::vector<std::shared_ptr<FakeDevice>> made;

    std::unique_ptr<SerialPort> createPort() override {
        made.push_back(std::make_shared<FakeDevice>());
        return std::make_unique<FakePort>(made.back(), &present);
    }
    int32_t listAvailablePorts(std::vector<std::string>* names) override {
        names->insert(names->end(), available.begin(), available.end());
        return static_cast<int32_t>(available.size());
    }
    // The device of the port opened last under name.
    FakeDevice* device(const std::string& name) {
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if ((*it)->name == name) return it->get();
        }
        return nullptr;
    }
};

// A log stream the endpoint writes to and the test reads back.
class LogCapture {
   public:
    LogCapture() : file_(tmpfile()) {}
    ~LogCapture() { fclose(file_); }
    FILE* stream() { return file_; }
    // Everything written since the last call.
    std::string take() {
        fflush(file_);
        long end = ftell(file_);
        std::string text(static_cast<size_t>(end - taken_), '\0');
        fseek(file_, taken_, SEEK_SET);
        size_t got = fread(text.data(), 1, text.size(), file_);
        text.resize(got);
        taken_ = end;
        fseek(file_, 0, SEEK_END);
        return text;
    }

   private:
    FILE* file_;
    long taken_ = 0;
};

// An endpoint over a fake facility, logging to a capture. Its discovery
// looks at no real sysfs; tests that list devices give it a fixture tree.
struct FakeEndpoint {
    FakeFacility facility;
    LogCapture log;
    SerialEndpoint endpoint{{}, &facility, log.stream(), {"/nonexistent/sys", "/nonexistent/dev"}};
};

// One request as the dispatcher hands it to the route "serial": target is
// what follows "/serial" (sub-path and query), body is a POST body.
struct TestRequest {
    std::string target;                                // e.g. "/read?port=/dev/ttyS0&bytes=4"
    bool post = false;                                 // POST with body as payload
    std::string body;                                  // the POST body
    int32_t capacity = 4096;                           // size of the output area
    std::string headers = "Host: 127.0.0.1:8886\r\n";  // header lines of the head
    int32_t declaredLength = -1;  // Content-Length when no body is collected; -1 = body size
};

class TestCall {
   public:
    explicit TestCall(const TestRequest& request)
        : path_(request.target.begin(), request.target.end()),
          body_(request.body.begin(), request.body.end()),
          buffer_(static_cast<size_t>(request.capacity) + 16, '#') {
        path_.push_back('\0');
        body_.push_back('\0');
        head_ = std::string(request.post ? "POST" : "GET") + " /serial" + request.target +
                " HTTP/1.1\r\n" + request.headers + "\r\n";
        server_.port = 8886;
        connection_.socket = 7;
        connection_.statusCode = 200;
        connection_.flags = request.post ? CONN_POST : CONN_GET;
        call_.server = &server_;
        call_.connection = &connection_;
        call_.path = path_.data();
        call_.variableCount = -1;
        call_.requestText = head_.data();
        call_.buffer = buffer_.data();
        call_.buffer[0] = '\0';
        call_.payload = request.post ? body_.data() : nullptr;
        call_.payloadSize = request.declaredLength >= 0 ? request.declaredLength
                                                        : static_cast<int32_t>(request.body.size());
        call_.dataBytes = request.capacity;
        capacity_ = request.capacity;
        if (!request.post) parseVariables(&call_);
    }
    ~TestCall() { releaseVariables(&call_); }
    TestCall(const TestCall&) = delete;
    TestCall& operator=(const TestCall&) = delete;

    uint32_t run(SerialEndpoint* endpoint) {
        result_ = serveSerialRequest(endpoint, &call_);
        return result_;
    }
    std::string reply() const {
        return std::string(call_.buffer, static_cast<size_t>(call_.dataBytes));
    }
    int32_t status() const { return connection_.statusCode; }
    int32_t contentType() const { return call_.contentType; }
    uint32_t result() const { return result_; }
    // The reply is followed by a zero byte and nothing beyond the capacity was touched.
    bool replyIsBounded() const {
        return call_.dataBytes <= capacity_ - 1 && call_.buffer[call_.dataBytes] == '\0' &&
               std::all_of(buffer_.begin() + capacity_, buffer_.end(),
                           [](char c) { return c == '#'; });
    }
    HandlerCall* call() { return &call_; }

   private:
    std::vector<char> path_;
    std::vector<char> body_;
    std::vector<char> buffer_;
    std::string head_;
    ServerContext server_ = {};
    Connection connection_ = {};
    HandlerCall call_ = {};
    int32_t capacity_ = 0;
    uint32_t result_ = 0;
};

// Runs one request against an endpoint and keeps what came back.
struct Outcome {
    uint32_t result;
    std::string reply;
    int32_t status;
    int32_t contentType;
    bool bounded;
};

inline Outcome runRequest(SerialEndpoint* endpoint, const TestRequest& request) {
    TestCall call(request);
    uint32_t result = call.run(endpoint);
    return {result, call.reply(), call.status(), call.contentType(), call.replyIsBounded()};
}

inline Outcome get(SerialEndpoint* endpoint, const std::string& target) {
    return runRequest(endpoint, TestRequest{target});
}

inline Outcome post(SerialEndpoint* endpoint, const std::string& target, const std::string& body) {
    TestRequest request{target};
    request.post = true;
    request.body = body;
    return runRequest(endpoint, request);
}
