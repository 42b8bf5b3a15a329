// UA TCP: chunk reassembly, Hello/Acknowledge negotiation and the connection's answers to
// bad framing, driven without sockets.
#include <gtest/gtest.h>

#include "server.h"

namespace ua {
namespace {

using Result = ChunkAssembler::Result;

// Chunks are grouped by add's first argument, so two messages assemble at once. Id 2 completes
// with "wo" plus "rld" while id 1 still waits, and out is overwritten by each finished message.
TEST(ChunkAssembler, ReassemblesInterleavedMessages) {
    ChunkAssembler a(1000, 10);
    std::string out;
    EXPECT_EQ(a.add(1, 'C', "he", out), Result::Incomplete);
    EXPECT_EQ(a.add(2, 'C', "wo", out), Result::Incomplete);
    EXPECT_EQ(a.add(1, 'C', "ll", out), Result::Incomplete);
    EXPECT_EQ(a.add(2, 'F', "rld", out), Result::Complete);
    EXPECT_EQ(out, "world");
    EXPECT_EQ(a.add(1, 'F', "o", out), Result::Complete);
    EXPECT_EQ(out, "hello");
    EXPECT_EQ(a.pending(), 0u);
}

TEST(ChunkAssembler, AbortDropsTheMessage) {
    ChunkAssembler a(1000, 10);
    std::string out;
    EXPECT_EQ(a.add(7, 'C', "part", out), Result::Incomplete);
    EXPECT_EQ(a.add(7, 'A', "", out), Result::Aborted);
    EXPECT_EQ(a.pending(), 0u);
    EXPECT_EQ(a.add(7, 'F', "new", out), Result::Complete);
    EXPECT_EQ(out, "new");
}

// Each case feeds the chunks of one message (id 3) and gives the result expected after each chunk.
// A limit of 0 is relied on to mean no limit, since every case with a 0 only exceeds its other
// limit.
TEST(ChunkAssembler, LimitsAnswerOnceThenDiscard) {
    struct Case {
        const char* name;
        uint32_t max_size, max_chunks;
        std::vector<std::pair<char, std::string>> chunks;
        std::vector<Result> expected;
    };
    // In "size while assembling", 4+2=6 bytes passes the limit of 5 and answers TooLarge once. The
    // later "7" is swallowed as Incomplete, and "8" ends the discarded message as Aborted. "within
    // limits" shows both limits are inclusive: 6 bytes in 3 chunks completes.
    std::vector<Case> cases = {
        {"size on the final chunk", 5, 0, {{'F', "123456"}}, {Result::TooLarge}},
        {"size while assembling",
         5,
         0,
         {{'C', "1234"}, {'C', "56"}, {'C', "7"}, {'F', "8"}},
         {Result::Incomplete, Result::TooLarge, Result::Incomplete, Result::Aborted}},
        {"chunk count",
         0,
         2,
         {{'C', "1"}, {'C', "2"}, {'F', "3"}},
         {Result::Incomplete, Result::Incomplete, Result::TooLarge}},
        {"within limits",
         6,
         3,
         {{'C', "12"}, {'C', "34"}, {'F', "56"}},
         {Result::Incomplete, Result::Incomplete, Result::Complete}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkAssembler a(c.max_size, c.max_chunks);
        std::string out;
        for (size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(a.add(3, c.chunks[i].first, c.chunks[i].second, out), c.expected[i]) << i;
        // A message cut by a limit must also be gone once its last chunk arrives.
        EXPECT_EQ(a.pending(), 0u);
    }
}

// core is declared before c, so it is built first; c refers to a connection that core owns. take
// swaps the output buffer for an empty one, so each call returns only the bytes written since the
// previous call.
struct Fixture {
    ServerCore core{ServerConfig{}};
    Connection& c = core.open_connection();
    std::string take() { return std::exchange(c.output(), std::string()); }
};

std::string hello(uint32_t recv = 65536, uint32_t send = 65536,
                  const std::string& url = "opc.tcp://h:1") {
    HelloMessage h;
    h.receive_buffer_size = recv;
    h.send_buffer_size = send;
    h.endpoint_url = url;
    return encode_hello(h);
}

TEST(Connection, HelloByteByByteIsAcknowledgedWithNegotiatedSizes) {
    Fixture f;
    std::string h = hello(16384, 20000);
    // One byte per receive call makes the connection keep partial header and body bytes between
    // calls before it answers.
    for (char ch : h) f.c.receive(&ch, 1);
    std::string ack = f.take();
    ASSERT_EQ(ack.substr(0, 4), "ACKF");
    Decoder d(ack);
    // Skips the message and chunk type (4 bytes) and the 4-byte length.
    d.skip(8);
    EXPECT_EQ(d.u32(), 0u);      // protocol version
    EXPECT_EQ(d.u32(), 20000u);  // our receive buffer: at most the client's send buffer
    EXPECT_EQ(d.u32(), 16384u);  // our send buffer: at most the client's receive buffer
    EXPECT_FALSE(f.c.closing());
}

// Each case uses a fresh connection and sends one frame in a single call. The reply must be an ERR
// message of at least 12 bytes, an 8-byte header plus a 4-byte status, and the connection must be
// closing.
TEST(Connection, BadFramingAnswersErrorAndCloses) {
    struct Case {
        const char* name;
        std::string bytes;
        StatusCode code;
    };
    // The header alone announces 0x7FFFFFFF bytes, so the length is refused before any body
    // arrives.
    Encoder huge;
    write_header(huge, "HEL", 'F', 0x7FFFFFFF);
    Encoder tiny;
    write_header(tiny, "HEL", 'F', 9);
    tiny.byte(0);
    Encoder unknown;
    write_header(unknown, "XYZ", 'F', 16);
    unknown.u64(0);
    Encoder msg_first;
    write_header(msg_first, "MSG", 'F', 24);
    msg_first.raw(std::string(16, '\0'));
    // The small-buffer case expects a raw status value. The truncated case keeps the first 20
    // bytes of a Hello and rewrites the length at offset 4 to match, so the frame is complete but
    // ends inside the Hello fields.
    std::vector<Case> cases = {
        {"oversized length", huge.take(), status::BadTcpMessageTooLarge},
        {"length below header", tiny.take(), status::BadDecodingError},
        {"unknown type", unknown.take(), status::BadTcpMessageTypeInvalid},
        {"MSG before Hello", msg_first.take(), status::BadTcpMessageTypeInvalid},
        {"small buffers", hello(1024, 1024), 0x80AC0000},
        {"truncated Hello body",
         hello().substr(0, 20).replace(4, 4, std::string("\x14\x00\x00\x00", 4)),
         status::BadDecodingError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.c.receive(c.bytes.data(), c.bytes.size());
        std::string out = f.take();
        ASSERT_GE(out.size(), 12u);
        EXPECT_EQ(out.substr(0, 4), "ERRF");
        Decoder d(out);
        d.skip(8);
        EXPECT_EQ(d.u32(), c.code);
        EXPECT_TRUE(f.c.closing());
    }
}

// Opens a channel with policy None after a Hello, then walks the OPN reply field by field. It
// checks the echoed request id and handle, a non-zero channel id repeated in the token, and the
// revised lifetime.
TEST(Connection, OpenSecureChannelIssuesChannelAndToken) {
    Fixture f;
    std::string h = hello();
    f.c.receive(h.data(), h.size());
    f.take();
    Encoder e;
    // The length is written as 0 and patched at offset 4 once the whole message, header included,
    // has been encoded.
    write_header(e, "OPN", 'F', 0);
    e.u32(0);
    e.string(kSecurityPolicyNone);
    e.byte_string({});
    e.byte_string({});
    e.u32(51);
    e.u32(1);
    e.node_id(NodeId(0, id::OpenSecureChannelRequest));
    e.node_id(NodeId());
    e.datetime(0);
    e.u32(9);
    e.u32(0);
    e.null_string();
    e.u32(0);
    e.null_extension_object();
    e.u32(0);
    e.u32(0);
    e.u32(1);
    e.byte_string({});
    e.u32(5000);  // below the minimum: revised up
    e.patch_u32(4, static_cast<uint32_t>(e.size()));
    f.c.receive(e.buffer().data(), e.size());
    std::string out = f.take();
    ASSERT_EQ(out.substr(0, 4), "OPNF");
    Decoder d(out);
    d.skip(8);
    uint32_t channel = d.u32();
    EXPECT_NE(channel, 0u);
    EXPECT_EQ(d.string(), kSecurityPolicyNone);
    d.byte_string();
    d.byte_string();
    d.u32();
    EXPECT_EQ(d.u32(), 1u);  // request id echoed
    EXPECT_EQ(d.node_id(), NodeId(0, id::OpenSecureChannelResponse));
    d.datetime();
    EXPECT_EQ(d.u32(), 9u);  // request handle
    EXPECT_EQ(d.u32(), status::Good);
    d.diagnostic_info();
    d.array([&] { return d.string(); });
    d.extension_object();
    d.u32();
    EXPECT_EQ(d.u32(), channel);
    EXPECT_EQ(d.u32(), 1u);  // token id
    d.datetime();
    EXPECT_EQ(d.u32(), 10000u);
    EXPECT_TRUE(f.c.channel_open());
}

}  // namespace
}  // namespace ua
