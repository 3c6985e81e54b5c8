/*
 * Checks how MessageReader turns a byte stream into message bodies and how it writes a frame. A
 * frame is a 4-byte little-endian length followed by the body. The tests feed chosen pieces into a
 * MemoryTransport, whose read gives all requested bytes or none, and compare three things: the
 * count returned by handleIncomingData, the bytes still buffered and the bodies handed to the
 * callback. The reader keeps a length it has already taken between calls, so the pieces of one
 * stream must go to the same reader in order.
 */
#include "tarn/armi/MessageReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/armi/test/Bytes.h"
#include "tarn/armi/test/MemoryTransport.h"

using armitest::Bytes;
using armitest::MemoryTransport;
using tarn::armi::MessageReader;
using tarn::armi::ProtocolError;

namespace {

// frame("one") is 03 00 00 00 followed by the three letters, 7 bytes in all.
std::string frame(const std::string& body) {
    return Bytes().raw(body).framed();
}

class MessageReaderTest : public ::testing::Test {
protected:
    // Announces everything buffered, including what an earlier call left behind, and returns how
    // many bytes the reader consumed.
    uint32_t deliver(const std::string& bytes) {
        t.feed(bytes);
        return reader.handleIncomingData(t, t.buffered());
    }

    MemoryTransport t;
    std::vector<std::string> bodies;
    MessageReader reader{[this](tarn::armi::Transport& tr, const std::string& body) {
        EXPECT_EQ(&tr, &t);
        bodies.push_back(body);
    }};
};

TEST_F(MessageReaderTest, SplitLengthIsNotConsumedUntilComplete) {
    std::string f = frame("hello");
    // Half a length stays in the transport, so the next call can read all four bytes at once.
    EXPECT_EQ(deliver(f.substr(0, 2)), 0u);
    EXPECT_EQ(t.buffered(), 2u);
    EXPECT_EQ(deliver(f.substr(2)), f.size());
    EXPECT_EQ(bodies, std::vector<std::string>{"hello"});
}

TEST_F(MessageReaderTest, SplitBodyTakesLengthAtOnceAndBodyWhenComplete) {
    std::string f = frame("0123456789");
    // Of the 14 bytes, 7 arrive first: 4 of length are consumed and 3 of body wait. Four more make
    // 7 of 10, still too few, and the last 3 complete the body.
    EXPECT_EQ(deliver(f.substr(0, 7)), 4u);
    EXPECT_EQ(t.buffered(), 3u);
    EXPECT_EQ(deliver(f.substr(7, 4)), 0u);
    EXPECT_TRUE(bodies.empty());
    EXPECT_EQ(deliver(f.substr(11)), 10u);
    EXPECT_EQ(bodies, std::vector<std::string>{"0123456789"});
}

TEST_F(MessageReaderTest, TwoFramesAndAFragmentInOneReceive) {
    std::string third = frame("third");
    // Two whole frames of 7 and 10 bytes are consumed; the 3 bytes left are an incomplete length.
    EXPECT_EQ(deliver(frame("one") + frame("second") + third.substr(0, 3)), 4u + 3 + 4 + 6);
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "second"}));
    EXPECT_EQ(t.buffered(), 3u);
    deliver(third.substr(3));
    EXPECT_EQ(bodies.back(), "third");
}

TEST_F(MessageReaderTest, EveryChunkingDeliversTheSameBodiesInOrder) {
    // Covers a length that needs two bytes (300 is 2c 01) and a body that is a single zero byte,
    // which C string handling would lose.
    std::vector<std::string> sent = {"a", std::string(300, 'x'), std::string(1, '\0'), "last frame"};
    std::string stream;
    for (const auto& b : sent) {
        stream += frame(b);
    }
    // The stream has 328 bytes, so 1 splits every field and 1000 delivers everything in one
    // receive. The reader is shared by the passes, so each must end exactly on a frame boundary.
    for (std::size_t chunk : {1, 2, 3, 4, 5, 7, 64, 1000}) {
        SCOPED_TRACE(chunk);
        bodies.clear();
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            deliver(stream.substr(pos, chunk));
        }
        EXPECT_EQ(bodies, sent);
        EXPECT_EQ(t.buffered(), 0u);
    }
}

TEST_F(MessageReaderTest, BadLengthsAreProtocolErrors) {
    struct Case {
        uint32_t length;
        const char* what;
    };
    // Zero, one above the limit of 16777216, and the largest 32-bit value. The length alone must
    // raise the error, before any body is delivered.
    for (const Case& c : {Case{0, "invalid message length received"},
                          Case{MessageReader::kMaxMessageLength + 1, "message length 16777217 exceeds limit"},
                          Case{0xffffffffu, "message length 4294967295 exceeds limit"}}) {
        MemoryTransport tr;
        MessageReader r([](tarn::armi::Transport&, const std::string&) { FAIL(); });
        tr.feed(Bytes().u32(c.length).raw("xyz"));
        try {
            r.handleIncomingData(tr, tr.buffered());
            ADD_FAILURE() << "no error for length " << c.length;
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

TEST_F(MessageReaderTest, LengthAtTheLimitWaitsForItsBody) {
    // The limit itself is allowed: the length is consumed and no error is raised.
    EXPECT_EQ(deliver(Bytes().u32(MessageReader::kMaxMessageLength)), 4u);
    EXPECT_TRUE(bodies.empty());
}

TEST_F(MessageReaderTest, HandlerThatClosesTheTransportStopsDelivery) {
    MessageReader r([&](tarn::armi::Transport& tr, const std::string& body) {
        bodies.push_back(body);
        tr.close();
    });
    t.feed(frame("first") + frame("second"));
    // Only the first frame, 4 + 5 bytes, is consumed although the second is already buffered.
    EXPECT_EQ(r.handleIncomingData(t, t.buffered()), 9u);
    EXPECT_EQ(bodies, std::vector<std::string>{"first"});
}

TEST_F(MessageReaderTest, HandlerMayDestroyTheReader) {
    std::unique_ptr<MessageReader> owned;
    owned = std::make_unique<MessageReader>([&](tarn::armi::Transport&, const std::string& body) {
        // The body is stored first, because reset() destroys the reader together with this lambda
        // and its captures. Afterwards the reader may not touch its own members, and the second
        // frame stays undelivered.
        bodies.push_back(body);
        owned.reset();
    });
    t.feed(frame("first") + frame("second"));
    owned->handleIncomingData(t, t.buffered());
    EXPECT_EQ(bodies, std::vector<std::string>{"first"});
    EXPECT_EQ(owned, nullptr);
}

TEST(MessageReaderWrite, FillsTheLengthAndWritesOneFrame) {
    MemoryTransport t;
    // The caller leaves four bytes free at the front for the length, which counts the body only: 4
    // here, not 8.
    std::string buffer = std::string(4, '\0') + "body";
    MessageReader::writeMessageWithHeader(t, buffer);
    EXPECT_EQ(armitest::hex(t.written()), "04 00 00 00 62 6f 64 79");
}

TEST(MessageReaderWrite, RefusesAFrameThePeerWouldReject) {
    MemoryTransport t;
    // One body byte over the limit. The refusal must come before anything is written, since a
    // partial frame would spoil the stream for the peer.
    std::string buffer(4 + MessageReader::kMaxMessageLength + 1, 'x');
    EXPECT_THROW(MessageReader::writeMessageWithHeader(t, buffer), std::length_error);
    EXPECT_TRUE(t.written().empty());
}

}  // namespace
