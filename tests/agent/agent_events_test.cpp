// /serial/events of the real agent: the device's bytes pushed to any number
// of streams as base64 events, without taking them from /read; the stream's
// end on close and on the device going away; the keep-alive comment; and a
// client that stops reading is cut off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/pty_device.h"

namespace {

using quarvel_test::AgentProcess;
using quarvel_test::AgentWorkDir;
using quarvel_test::HttpResponse;
using quarvel_test::NetworkNamespace;
using quarvel_test::RawClient;
using quarvel_test::ReadOutcome;

// GET with an empty body; extraHeaders go through as written, such as an Origin line.
std::string getText(const std::string& target, const std::string& extraHeaders = "") {
    return quarvel_test::agentRequestText("GET", target, "", extraHeaders);
}

// Each alphabet character adds 6 bits, and a byte is emitted whenever 8 are pending. For example,
// QUI= gives Q=16 and U=20, so bits becomes 1044 and (1044>>4)&0xFF is 65, A. Then I=8 makes
// 66824, and (66824>>2)&0xFF is 66, B. The = is skipped, so the result is AB. Bits shifted past
// the top of the 32-bit value are never used, as at most 13 are pending.
std::string decodeBase64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        size_t value = alphabet.find(c);
        // Any character outside the alphabet is skipped, so the bits left over in a padded group
        // never form a byte.
        if (value == std::string::npos) continue;  // padding
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// One stream as a page's EventSource sees it: the head, then the events of
// the chunked body.
class EventReader {
   public:
    explicit EventReader(RawClient client) : client_(std::move(client)) {}
    RawClient& client() { return client_; }
    // Reads for up to timeoutMs until done() holds; false when it did not.
    template <typename Done>
    bool waitFor(Done done, int timeoutMs = 3000) {
        // Polls in 20 ms slices, parsing whatever came, until the condition holds, the deadline
        // passes, or the connection is found closed.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            size_t held = raw_.size();
            // A false from staysQuiet that added no bytes is taken as the agent having closed the
            // connection.
            if (!client_.staysQuiet(20, &raw_) && raw_.size() == held) closed_ = true;
            parse();
            // No more bytes can come after a close, so an unmet condition fails at once instead of
            // waiting out timeoutMs.
            if (closed_ && !done()) return false;
        }
        return true;
    }
    bool waitForHead() {
        return waitFor([this] { return !head_.empty(); });
    }
    bool waitForData(size_t bytes, int timeoutMs = 3000) {
        return waitFor([&] { return data().size() >= bytes; }, timeoutMs);
    }
    bool waitForEvent(const std::string& text, int timeoutMs = 3000) {
        return waitFor([&] { return hasEvent(text); }, timeoutMs);
    }
    bool waitForEnd(int timeoutMs = 3000) {
        return waitFor([this] { return ended_; }, timeoutMs);
    }
    bool hasEvent(const std::string& text) const {
        for (const std::string& event : events_) {
            if (event == text) return true;
        }
        return false;
    }
    // The bytes of every data event, decoded, in order.
    std::string data() const {
        std::string bytes;
        for (const std::string& event : events_) {
            // Only events that begin with data: count, so event: lines such as closed or error and
            // : comments never enter the decoded bytes.
            if (event.rfind("data: ", 0) == 0) bytes += decodeBase64(event.substr(6));
        }
        return bytes;
    }
    const std::string& head() const { return head_; }
    bool closed() const { return closed_; }

   private:
    void parse() {
        // Until the blank line after the head has arrived, nothing is parsed; the head is then cut
        // off and kept whole.
        if (head_.empty()) {
            size_t end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            head_ = raw_.substr(0, end + 4);
            raw_.erase(0, end + 4);
        }
        while (true) {
            size_t line = raw_.find("\r\n");
            if (line == std::string::npos) return;
            // Each chunk is a hex size line, the data, then CR LF. For example, 5 CR LF hello CR
            // LF needs 1+2+5+2 = 10 bytes before it is taken whole; a shorter remainder waits for
            // the next read.
            size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
            if (raw_.size() < line + 2 + size + 2) return;
            body_ += raw_.substr(line + 2, size);
            raw_.erase(0, line + 2 + size + 2);
            // The zero-size chunk is the chunked body's end.
            if (size == 0) ended_ = true;
            size_t split;
            // Events are split at blank lines; an event still lacking its blank line stays in
            // body_ for later chunks.
            while ((split = body_.find("\n\n")) != std::string::npos) {
                events_.push_back(body_.substr(0, split));
                body_.erase(0, split + 2);
            }
        }
    }
    RawClient client_;
    // raw_ holds received bytes not yet parsed; body_ holds de-chunked text of an event not yet
    // ended.
    std::string raw_;
    std::string head_;
    std::string body_;
    std::vector<std::string> events_;
    // ended_ marks a proper zero-size chunk, while closed_ marks only the socket going away.
    bool ended_ = false;
    bool closed_ = false;
};

class AgentEventsTest : public quarvel_test::RunningAgentTest {
   protected:
    HttpResponse fetch(const std::string& target, const std::string& extraHeaders = "") {
        RawClient client = agent_.connect();
        HttpResponse response;
        EXPECT_TRUE(client.send(getText(target, extraHeaders)));
        EXPECT_EQ(client.readResponse(response), ReadOutcome::Complete) << target;
        return response;
    }
    void open(const PtyDevice& device) {
        ASSERT_EQ(fetch("/serial/open?port=" + device.path()).status, 200);
    }
    // Returning only after the head has arrived means bytes the device sends afterwards fall
    // within this stream.
    EventReader stream(const PtyDevice& device) {
        RawClient client = agent_.connect();
        EXPECT_TRUE(client.send(getText("/serial/events?port=" + device.path())));
        EventReader reader(std::move(client));
        EXPECT_TRUE(reader.waitForHead());
        return reader;
    }
};

TEST_F(AgentEventsTest, EveryByteArrivesExactly) {
    PtyDevice device;
    open(device);
    EventReader reader = stream(device);
    // The body is chunked and open-ended, so a Content-Length must be absent.
    EXPECT_EQ(reader.head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reader.head();
    EXPECT_NE(reader.head().find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(reader.head().find("Cache-control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(reader.head().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(reader.head().find("Content-Length"), std::string::npos);
    std::string all;
    // All 256 byte values, NUL and high bytes included, must come back exact through the base64
    // events.
    for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
    device.send(all, false);
    ASSERT_TRUE(reader.waitForData(all.size())) << reader.data().size();
    EXPECT_EQ(reader.data(), all);
}

TEST_F(AgentEventsTest, StreamsWatchWithoutTakingTheBytes) {
    PtyDevice device;
    open(device);
    // The word before is sent ahead of both streams: neither stream may see it, yet the read below
    // must get it.
    device.send("before");
    EventReader first = stream(device);
    EventReader second = stream(device);
    const std::string pieces[] = {"hello ", "serial\r\n", "world"};
    std::string sent;
    for (const std::string& piece : pieces) {
        device.send(piece, false);
        sent += piece;
        // Both streams must show each piece before the next is sent.
        ASSERT_TRUE(first.waitForData(sent.size()));
        ASSERT_TRUE(second.waitForData(sent.size()));
    }
    EXPECT_EQ(first.data(), sent) << "bytes sent before a stream came are not its";
    EXPECT_EQ(second.data(), sent);
    HttpResponse read = fetch("/serial/read");
    EXPECT_EQ(read.status, 200);
    // The first read takes everything, including what the streams saw; the second then finds
    // nothing and answers Timeout.
    EXPECT_EQ(read.body, "before" + sent) << "a read gets what it would get without streams";
    EXPECT_EQ(fetch("/serial/read").body, "Timeout");
    device.send("xOK", false);
    HttpResponse capture = fetch("/serial/read?eos=OK&timeout=2000");
    EXPECT_EQ(capture.status, 200);
    EXPECT_EQ(capture.body, "xOK");
    for (EventReader* reader : {&first, &second}) {
        // xOK reaches both streams even though the capture took it.
        ASSERT_TRUE(reader->waitForData(sent.size() + 3));
        EXPECT_EQ(reader->data(), sent + "xOK") << "streams see what a capture takes";
    }
}

TEST_F(AgentEventsTest, CloseAndVanishEndTheStream) {
    struct Case {
        const char* description;
        bool hangUp;  // the device goes away instead of the port closing
        std::string event;
    };
    const Case cases[] = {
        {"close", false, "event: closed\ndata: "},
        {"the device goes away", true, "event: error\ndata: Device gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        PtyDevice device;
        open(device);
        EventReader reader = stream(device);
        device.send("last", false);
        ASSERT_TRUE(reader.waitForData(4));
        if (c.hangUp) {
            device.hangUp();
        } else {
            EXPECT_EQ(fetch("/serial/close").body, "Port closed");
        }
        // A close ends the stream with an event: closed event with empty data, and a hang-up ends
        // it with event: error and Device gone. Neither is a data event, so the decoded bytes stay
        // last.
        EXPECT_TRUE(reader.waitForEvent(c.event));
        // Passes only after the zero-size chunk, not merely the socket closing.
        EXPECT_TRUE(reader.waitForEnd());
        EXPECT_EQ(reader.data(), "last");
        // After a hang-up the port is still open, so it is closed here before the next case opens
        // a new device.
        if (c.hangUp) fetch("/serial/close");
    }
}

TEST_F(AgentEventsTest, RefusedLikeEveryOtherSerialRequest) {
    PtyDevice device;
    PtyDevice closed;
    open(device);
    struct Case {
        const char* description;
        std::string target;
        std::string headers;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"a port that is not open", "/serial/events?port=" + closed.path(), "", 503,
         "No port opened"},
        {"another site", "/serial/events?port=" + device.path(), "Origin: http://evil.example\r\n",
         403, "Forbidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        HttpResponse response = fetch(c.target, c.headers);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
}

TEST_F(AgentEventsTest, AQuietStreamStaysOpenWithKeepAliveComments) {
    PtyDevice device;
    open(device);
    EventReader reader = stream(device);
    // A condition that never holds makes waitFor read for the full 20 s, unless the connection
    // closes; the stream must stay open and carry a keep-alive comment within that time.
    reader.waitFor([] { return false; }, 20000);
    EXPECT_FALSE(reader.closed());
    EXPECT_TRUE(reader.hasEvent(": keep-alive"));
    device.send("still here", false);
    ASSERT_TRUE(reader.waitForData(10));
    EXPECT_EQ(reader.data(), "still here");
}

TEST_F(AgentEventsTest, AClientThatStopsReadingIsCutOff) {
    PtyDevice device;
    open(device);
    RawClient stuck;
    // A 4096-byte receive buffer, set before connecting, fills quickly once the client stops
    // reading.
    stuck.setReceiveBuffer(4096);
    {
        // The connect is made from inside the agent's network namespace; the scope ends right
        // after.
        quarvel_test::NamespaceScope inside(space_);
        ASSERT_TRUE(stuck.connect(quarvel_test::kAgentPort));
    }
    ASSERT_TRUE(stuck.send(getText("/serial/events?port=" + device.path())));
    // The agent's log line shows the stream has begun before the flood starts.
    ASSERT_TRUE(agent_.waitForStderr("] Events to ["));
    long before = agent_.residentKiB();
    std::string block(4096, 'z');
    // Up to 2048 blocks of 4096 bytes (8 MiB) are sent while the client never reads; the loop
    // stops as soon as the cut-off is logged.
    for (int i = 0; i < 2048 && agent_.stderrText().find("read too slowly") == std::string::npos;
         ++i) {
        device.send(block, false);
    }
    EXPECT_TRUE(agent_.waitForStderr("read too slowly: stream closed\n"));
    long after = agent_.residentKiB();
    // Resident memory must grow by less than 16 * 1024 KiB across the flood.
    EXPECT_LT(after - before, 16 * 1024) << "KiB grown: " << after - before;
    EXPECT_EQ(fetch("/serial").status, 200) << "the agent goes on";
}

}  // namespace
