/*
 * Tests the WebSocket framing and handshake code by building frames with encodeFrame and feeding
 * wire bytes to a ws::Connection, whose receive returns the events it parsed and whose takeOutput
 * hands back what it queued to send. Client and server Connections are paired so that one's output
 * is the other's input, which shows masking, fragmentation, ping answers and the close exchange in
 * both directions. Protocol breaches are checked to end in a kFailure event, a closed state and a
 * close frame carrying the same code. The handshake helpers are checked for request formatting,
 * response validation and the per-field charge on the response head size.
 */
#include "platform/websocket/WebSocketFrame.h"

#include <gtest/gtest.h>

namespace {

namespace ws = platform::websocket;
using Kind = ws::Event::Kind;

// Each int is narrowed to char, so values such as 0x81 above 127 still land as the single byte
// intended.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// What a server-role peer reads out of a client's output (and the reverse).
std::vector<ws::Event> readBy(ws::Role role, const std::string& wire) {
    // A fresh peer with default limits, fed the whole wire at once; used to read back the close
    // frame a failing connection queued.
    ws::Connection peer(role);
    return peer.receive(wire);
}

TEST(WebSocketFrame, KnownEncodings) {
    // With this key, 'H' (0x48) XOR 0x37 gives 0x7f and 'e' (0x65) XOR 0xfa gives 0x9f, the first
    // masked bytes expected below.
    const std::array<std::uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
    struct Row {
        const char* name;
        std::string encoded;
        std::string expected;
    };
    // Length forms: 5 fits in the 7-bit field; 256 needs the marker 0x7e and a 16-bit big-endian
    // length (0x01 0x00); 65536 passes 16 bits, so 0x7f and a 64-bit length. Only the headers are
    // compared for the large rows.
    const Row rows[] = {
        {"unmasked text", ws::encodeFrame(ws::Opcode::kText, "Hello", true, std::nullopt),
         bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'})},
        {"masked text", ws::encodeFrame(ws::Opcode::kText, "Hello", true, key),
         bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58})},
        {"first fragment", ws::encodeFrame(ws::Opcode::kText, "Hel", false, std::nullopt),
         bytes({0x01, 0x03, 'H', 'e', 'l'})},
        {"ping", ws::encodeFrame(ws::Opcode::kPing, "", true, std::nullopt), bytes({0x89, 0x00})},
        {"256 bytes", ws::encodeFrame(ws::Opcode::kBinary, std::string(256, 'x'), true, std::nullopt).substr(0, 4),
         bytes({0x82, 0x7e, 0x01, 0x00})},
        {"64 KiB", ws::encodeFrame(ws::Opcode::kBinary, std::string(65536, 'x'), true, std::nullopt).substr(0, 10),
         bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    // The row name is streamed so a failing encoding is identified.
    for (const auto& row : rows) EXPECT_EQ(row.encoded, row.expected) << row.name;
    // Checked against a fixed key/accept pair; the same pair is reused by every later handshake
    // check.
    EXPECT_EQ(ws::handshake::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrame, MessagesTravelBothWaysFragmentedAndByteByByte) {
    ws::Limits small;
    small.fragmentSize = 3;
    // Both ends share the 3-byte fragment limit, so every message over 3 bytes leaves as several
    // frames.
    ws::Connection client(ws::Role::kClient, small);
    ws::Connection server(ws::Role::kServer, small);
    const std::string text = "h\xC3\xA9llo w\xE2\x82\xACrld";  // multi-byte characters cut by the fragments
    // The length argument is needed because the bytes hold a NUL, which would end a C string.
    const std::string binary("\x00\x01\xff\x80\x7f", 5);
    ASSERT_TRUE(client.sendText(text));
    ASSERT_TRUE(client.sendBinary(binary));
    ASSERT_TRUE(client.sendPing("p"));
    std::string wire = client.takeOutput();
    // wire[1] is the first frame's second header byte; its top bit is the mask flag.
    EXPECT_EQ(static_cast<std::uint8_t>(wire[1]) & 0x80, 0x80) << "the client masks";

    std::vector<ws::Event> got;
    // Feeding one byte per receive call proves the parser keeps partial headers, masks and
    // fragments between calls.
    for (char c : wire)
        for (auto& e : server.receive(std::string_view(&c, 1))) got.push_back(std::move(e));
    // The 14-byte text arrives as fragments of 3,3,3,3,2, the third and fourth cutting the euro
    // sign, yet it is reassembled into one event.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, Kind::kText);
    EXPECT_EQ(got[0].payload, text);
    EXPECT_EQ(got[1].kind, Kind::kBinary);
    EXPECT_EQ(got[1].payload, binary);
    EXPECT_EQ(got[2].kind, Kind::kPing);

    // The server answered the ping; its frames are not masked.
    ASSERT_TRUE(server.sendText("back"));
    // The output holds the automatic pong queued during receive, followed by the text frames.
    std::string reply = server.takeOutput();
    EXPECT_EQ(static_cast<std::uint8_t>(reply[1]) & 0x80, 0);
    std::vector<ws::Event> back = client.receive(reply);
    // The pong comes first because it was queued before sendText ran.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].kind, Kind::kPong);
    EXPECT_EQ(back[0].payload, "p");
    EXPECT_EQ(back[1].kind, Kind::kText);
    EXPECT_EQ(back[1].payload, "back");  // sent in two fragments of 3 and 1 bytes
}

// Each row gets its own client, so one breach cannot affect the next; 1009 marks a passed size
// bound, 1007 bad UTF-8, 1002 the rest.
TEST(WebSocketFrame, ProtocolBreachesCloseWithTheirCode) {
    auto hdr = [](int b0, int b1) { return bytes({b0, b1}); };
    struct Row {
        const char* name;
        std::string wire;
        std::uint16_t code;
    };
    // Worked lengths: 0x40 in the 64-bit length's fifth byte is 2^30, far over 1024; the fragments
    // are 512 plus 0x0201 = 513, one over; 0x03ED is 1005 and 0x03E7 is 999.
    const Row rows[] = {
        {"masked frame from the server", bytes({0x81, 0x81, 1, 2, 3, 4, 'x'}), 1002},
        {"reserved bit", hdr(0xC1, 0x00), 1002},
        {"unknown opcode", hdr(0x83, 0x00), 1002},
        {"control frame over 125 bytes", bytes({0x89, 0x7e, 0x00, 0x7e}) + std::string(126, 'x'), 1002},
        {"fragmented ping", hdr(0x09, 0x00), 1002},
        {"length over the limit", bytes({0x82, 0x7f, 0, 0, 0, 0, 0x40, 0, 0, 0}), 1009},
        {"length with the top bit", bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1002},
        {"length not in shortest form", bytes({0x82, 0x7e, 0x00, 0x05}) + "hello", 1002},
        {"fragments over the limit", bytes({0x02, 0x7e, 0x02, 0x00}) + std::string(512, 'x') +
                                         bytes({0x80, 0x7e, 0x02, 0x01}),
         1009},
        {"invalid UTF-8 text", bytes({0x81, 0x02, 0xC3, 0x28}), 1007},
        {"overlong UTF-8", bytes({0x81, 0x02, 0xC0, 0xAF}), 1007},
        {"surrogate in UTF-8", bytes({0x81, 0x03, 0xED, 0xA0, 0x80}), 1007},
        {"text cut inside a character", bytes({0x01, 0x01, 0xE2, 0x80, 0x01, 0x82}), 1007},
        {"continuation without a message", hdr(0x80, 0x00), 1002},
        {"new message inside a fragmented one", bytes({0x01, 0x01, 'a', 0x81, 0x01, 'b'}), 1002},
        {"close of one byte", bytes({0x88, 0x01, 0x03}), 1002},
        {"close code 1005 on the wire", bytes({0x88, 0x02, 0x03, 0xED}), 1002},
        {"close code 999", bytes({0x88, 0x02, 0x03, 0xE7}), 1002},
        {"close reason not UTF-8", bytes({0x88, 0x03, 0x03, 0xE8, 0xFF}), 1007},
    };
    ws::Limits limits;
    // A small limit lets the size breaches be built from a few hundred bytes.
    limits.maxMessageSize = 1024;
    for (const auto& row : rows) {
        ws::Connection client(ws::Role::kClient, limits);
        std::vector<ws::Event> events = client.receive(row.wire);
        // The failure event is the last one returned, after any events parsed before the breach.
        ASSERT_FALSE(events.empty()) << row.name;
        EXPECT_EQ(events.back().kind, Kind::kFailure) << row.name;
        EXPECT_EQ(events.back().code, row.code) << row.name;
        EXPECT_EQ(client.state(), ws::Connection::State::kClosed) << row.name;
        EXPECT_EQ(client.closeCode(), row.code) << row.name;
        // What went back to the server is a close frame with that code.
        std::vector<ws::Event> seen = readBy(ws::Role::kServer, client.takeOutput());
        ASSERT_EQ(seen.size(), 1u) << row.name;
        EXPECT_EQ(seen[0].kind, Kind::kClose) << row.name;
        EXPECT_EQ(seen[0].code, row.code) << row.name;
        // Once closed, further frames yield no events at all.
        EXPECT_TRUE(client.receive(bytes({0x81, 0x01, 'x'})).empty()) << "nothing after the failure";
    }
    // From the other side, an unmasked frame from a client is the breach.
    ws::Connection server(ws::Role::kServer);
    // The server role demands masking, so this unmasked frame fails there.
    auto events = server.receive(bytes({0x81, 0x01, 'x'}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 1002);
}

// Each bound takes what sits at it and refuses one byte more: a control
// payload of 125 bytes, a message (whole or in fragments) of the size limit,
// a response head of kMaxHeadSize bytes.
TEST(WebSocketFrame, BoundsTakeWhatSitsAtThemAndRefuseOneByteMore) {
    // The 125-byte ping fits the 7-bit length; 126 must use the 16-bit form 0x7e 0x00 0x7e, which
    // is also the header the receiving side is given.
    for (const std::size_t length : {ws::kMaxControlPayload, ws::kMaxControlPayload + 1}) {
        SCOPED_TRACE(length);
        const bool within = length <= ws::kMaxControlPayload;
        ws::Connection sender(ws::Role::kClient);
        // Sending is refused by the same bound that receiving enforces.
        EXPECT_EQ(sender.sendPing(std::string(length, 'p')), within);
        ws::Connection client(ws::Role::kClient);
        const std::string header = within ? bytes({0x89, static_cast<int>(length)})
                                          : bytes({0x89, 0x7e, 0x00, static_cast<int>(length)});
        const auto events = client.receive(header + std::string(length, 'p'));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().kind, within ? Kind::kPing : Kind::kFailure);
    }

    ws::Limits limits;
    limits.maxMessageSize = 1024;
    // 1024 sits exactly at the limit, 1025 is one over it, both whole and split.
    for (const std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
        SCOPED_TRACE(size);
        const bool within = size <= 1024;
        // Builds the 0x7e marker and a big-endian 16-bit length.
        auto length16 = [](std::size_t n) { return bytes({0x7e, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)}); };
        const std::string whole = bytes({0x82}) + length16(size) + std::string(size, 'x');
        // The first fragment (opcode 2, no FIN) carries 512 bytes; the FIN continuation (0x80)
        // carries the remaining 512 or 513.
        const std::string fragments = bytes({0x02}) + length16(512) + std::string(512, 'x') + bytes({0x80}) +
                                      length16(size - 512) + std::string(size - 512, 'x');
        for (const std::string& wire : {whole, fragments}) {
            ws::Connection client(ws::Role::kClient, limits);
            const auto events = client.receive(wire);
            // Either the reassembled message or the failure, never both.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, within ? Kind::kBinary : Kind::kFailure);
            if (within) {
                EXPECT_EQ(events[0].payload.size(), size);
            } else {
                EXPECT_EQ(events[0].code, 1009);
            }
        }
    }

    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    // Four fields: the answer's three and the pad, each charged beside its bytes.
    const std::size_t fieldsCharge = 4 * ws::handshake::kFieldCost;
    for (const std::size_t size : {ws::handshake::kMaxHeadSize, ws::handshake::kMaxHeadSize + 1}) {
        // "X-Pad: " and its "\r\n" are 9 bytes; the pad fills what is left so that head.size() +
        // fieldsCharge lands exactly on the bound.
        const std::string pad = "X-Pad: " + std::string(size - fieldsCharge - good.size() - 9, 'a') + "\r\n";
        // The pad is placed before the blank line that ends the head.
        const std::string head = good.substr(0, good.size() - 2) + pad + "\r\n";
        ASSERT_EQ(head.size() + fieldsCharge, size);
        EXPECT_EQ(ws::handshake::chargedHeadSize(head), size);
        EXPECT_EQ(ws::handshake::checkResponse(head, key),
                  size <= ws::handshake::kMaxHeadSize ? std::nullopt
                                                      : std::optional<std::string>("the response head is too large"))
            << size;
    }
}

// A field costs its bytes and kFieldCost more, whatever it holds; the status
// line and the blank line that ends the head cost their bytes only, and a
// line still arriving is charged as a field once it has a byte.
TEST(WebSocketFrame, HeadIsChargedPerField) {
    // Status line alone: 15 + 2 + 2 = 19 bytes, no fields. "a:\r\n" adds 4; ":\r\n" 3 and "b:
    // c\r\n" 6 give 32 with three fields. A trailing lone "\r" adds 1 byte but no field.
    const std::size_t cost = ws::handshake::kFieldCost;
    const struct {
        std::string head;
        std::size_t charged;
    } rows[] = {
        {"HTTP/1.1 101 OK\r\n\r\n", 19},
        {"HTTP/1.1 101 OK\r\na:\r\n\r\n", 23 + cost},
        {"HTTP/1.1 101 OK\r\na:\r\n:\r\nb: c\r\n\r\n", 32 + 3 * cost},
        {"HTTP/1.1 101 OK\r\na:", 19 + cost},
        {"HTTP/1.1 101 OK\r\na:\r\n\r", 22 + cost},
        {"HTTP/1.1 101 OK", 15},
    };
    for (const auto& row : rows) EXPECT_EQ(ws::handshake::chargedHeadSize(row.head), row.charged) << row.head;

    // 4 KiB of empty fields (a thousand of them) is a head too large to hold;
    // the same bytes in one field are not.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    std::string tiny;
    // 1000 fields of 4 bytes: 4000 bytes, but also 1000 field charges.
    for (int i = 0; i < 1000; ++i) tiny += "a:\r\n";
    EXPECT_EQ(ws::handshake::checkResponse(good + tiny + "\r\n", key), "the response head is too large");
    // The same 4000 bytes as one field's value costs a single charge, so the head passes.
    EXPECT_EQ(ws::handshake::checkResponse(good + "a: " + std::string(tiny.size(), 'x') + "\r\n\r\n", key), std::nullopt);
}

TEST(WebSocketFrame, CloseHandshake) {
    ws::Connection client(ws::Role::kClient);
    ws::Connection server(ws::Role::kServer);
    // Sending a close moves the client to kClosing; later sends and a second close are refused.
    ASSERT_TRUE(client.close(ws::kNormalClosure, "bye"));
    EXPECT_EQ(client.state(), ws::Connection::State::kClosing);
    EXPECT_FALSE(client.sendText("late"));
    EXPECT_FALSE(client.close());

    auto atServer = server.receive(client.takeOutput());
    ASSERT_EQ(atServer.size(), 1u);
    EXPECT_EQ(atServer[0].kind, Kind::kClose);
    EXPECT_EQ(atServer[0].code, 1000);
    EXPECT_EQ(atServer[0].payload, "bye");
    // The server, on receiving a close, answers and is closed at once.
    EXPECT_EQ(server.state(), ws::Connection::State::kClosed);

    auto atClient = client.receive(server.takeOutput());  // the echoed close
    ASSERT_EQ(atClient.size(), 1u);
    EXPECT_EQ(atClient[0].code, 1000);
    EXPECT_EQ(client.state(), ws::Connection::State::kClosed);
    // The client, already having sent its close, does not answer the echo.
    EXPECT_TRUE(client.takeOutput().empty()) << "no second close";

    // A close without a code is answered without one.
    ws::Connection other(ws::Role::kClient);
    // An empty close payload is reported as kNoStatusReceived, a code never valid on the wire
    // itself.
    auto bare = other.receive(bytes({0x88, 0x00}));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].code, ws::kNoStatusReceived);
    std::vector<ws::Event> reply = readBy(ws::Role::kServer, other.takeOutput());
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].code, ws::kNoStatusReceived);

    // A long reason is cut at a character boundary within 125 bytes.
    std::string reason;
    // 60 two-byte characters: 120 bytes of reason.
    for (int i = 0; i < 60; ++i) reason += "\xC3\xA9";
    std::string payload = ws::closePayload(1000, reason);
    EXPECT_LE(payload.size(), 125u);
    // The reason follows the 2-byte code, hence substr(2).
    EXPECT_TRUE(ws::isValidUTF8(payload.substr(2)));
    EXPECT_FALSE(client.sendPing(std::string(126, 'x')));
}

TEST(WebSocketFrame, OpeningHandshake) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // Caller fields follow the handshake's own, in the order given.
    std::string request = ws::handshake::clientRequest("127.0.0.1:8080", "/echo?x=1", key, {{"Origin", "test"}});
    EXPECT_EQ(request,
              "GET /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: test\r\n\r\n");
    // A value holding CR/LF makes clientRequest return an empty string instead of a request.
    EXPECT_EQ(ws::handshake::clientRequest("h", "/", key, {{"X", "a\r\nInjected: 1"}}), "");
    // The caller's fields never stand twice beside the handshake's own.
    EXPECT_EQ(ws::handshake::clientRequest("h", "/", key,
                                           {{"host", "other.example"},
                                            {"Origin", "test"},
                                            {"UPGRADE", "h2c"},
                                            {"Connection", "close"},
                                            {"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                            {"sec-websocket-version", "8"}}),
              "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: test\r\n\r\n");
    // Two calls giving different keys shows each key is freshly made.
    EXPECT_EQ(ws::handshake::newKey().size(), 24u);
    EXPECT_NE(ws::handshake::newKey(), ws::handshake::newKey());

    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    // The head length stops after the blank line and ignores frame bytes already read behind it.
    EXPECT_EQ(ws::handshake::responseHeadLength(good + "\x81"), good.size());
    // A head without its blank line yet counts as 0, meaning not complete.
    EXPECT_EQ(ws::handshake::responseHeadLength("HTTP/1.1 101 X\r\n"), 0u);
    struct Row {
        std::string head;
        std::optional<std::string> problem;
    };
    const Row rows[] = {
        {good, std::nullopt},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "the server answered 403 instead of switching protocols"},
        {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n",
         "the response does not accept the key"},
        {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n\r\n", "the response does not upgrade to websocket"},
        {good.substr(0, good.size() - 2) + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         "the server chose an extension not offered"},
        {"garbage\r\n\r\n", "the response has no status line"},
        {"HTTP/1.1 101 OK\r\nX-Big: " + std::string(ws::handshake::kMaxHeadSize, 'a') + "\r\n\r\n",
         "the response head is too large"},
    };
    // Only the first 40 bytes are shown, since the oversize row is very long.
    for (const auto& row : rows) EXPECT_EQ(ws::handshake::checkResponse(row.head, key), row.problem) << row.head.substr(0, 40);
}

}  // namespace
