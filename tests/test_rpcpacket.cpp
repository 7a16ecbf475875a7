// The datagram framing of the local RPC transport.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <vector>

#include "ov2rpcpacket.h"

namespace {

// Checks the framing in both directions: toDatagram builds a packet, fromDatagram takes one off
// the front of a buffer, and declaredLength works out the full size from the header. The tests pin
// fromDatagram's results: 0 for a datagram taken, 1 for a keep-alive taken, 2 for more bytes
// needed, 4 for bytes refused. The buffer shrinks on 0 and 1 and stays as it was on 2 and 4. Input
// comes mostly from le32 and datagram() below, so a mistake shared by the class's writer and
// reader would still show.
QByteArray le32(quint32 v) {
    QByteArray b;
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
    return b;
}

// A datagram assembled byte by byte, independent of toDatagram().
QByteArray datagram(const QByteArray& json, const QByteArray& attachment = QByteArray(),
                    const QByteArray& flags = QByteArray("\x01\x01", 2),
                    const QByteArray& filler = QByteArray("\xFF\xFF\xFF", 3)) {
    // Header of 16 bytes: mark 3, flags 2, JSON length 4, attachment length 4, filler 3.
    // datagram("{}") is thus 18 bytes long. The explicit sizes matter, since a literal starting
    // with a NUL would otherwise be taken as empty.
    return QByteArray("\x00\x6F\x76", 3) + flags + le32(quint32(json.size())) +
           le32(quint32(attachment.size())) + filler + json + attachment;
}

const QByteArray kKeepAlive("\x00\x6B\x61\x00", 4);

}  // namespace

TEST(RpcPacket, Constants) {
    EXPECT_EQ(PACKET_MARK, QByteArray("\x00\x6F\x76", 3));
    EXPECT_EQ(PACKET_KEEPALIVE, kKeepAlive);
}

TEST(RpcPacket, KeepAliveAloneOrBeforeADatagram) {
    OV2RpcPacket p;
    // Old contents, to show that a keep-alive clears both fields.
    p.object = QJsonObject{{"stale", 1}};
    p.attachment = "stale";
    QByteArray buffer = kKeepAlive;
    EXPECT_EQ(p.fromDatagram(buffer), 1);
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_TRUE(p.object.isEmpty());
    EXPECT_TRUE(p.attachment.isEmpty());
    EXPECT_TRUE(p.isKeepAlive());

    const QByteArray next = datagram("{\"cmd\":\"a\"}", "att");
    buffer = kKeepAlive + next;
    // One call takes one packet: the four bytes go and the datagram behind them waits for the next
    // call.
    EXPECT_EQ(p.fromDatagram(buffer), 1);
    EXPECT_EQ(buffer, next);
    EXPECT_EQ(p.fromDatagram(buffer), 0);
    EXPECT_EQ(p.object, (QJsonObject{{"cmd", "a"}}));
    EXPECT_EQ(p.attachment, QByteArray("att"));
    EXPECT_TRUE(buffer.isEmpty());
}

TEST(RpcPacket, ShortOrForeignBytesWaitOrAreRefusedUntouched) {
    struct Case {
        const char* name;
        QByteArray bytes;
        int expected;
    };
    // Below four bytes the answer is to wait, even for "ab", which can start neither kind of
    // packet; from four bytes on, a wrong start is refused. A datagram behind a stray byte is
    // refused too: the reader does not search ahead for a mark.
    const std::vector<Case> cases = {
        {"empty", QByteArray(), 2},
        {"nul", QByteArray("\x00", 1), 2},
        {"keep-alive start", QByteArray("\x00\x6B\x61", 3), 2},
        {"ab", QByteArray("ab"), 2},
        {"mark start", QByteArray("\x00\x6F", 2), 2},
        {"mark only", QByteArray("\x00\x6F\x76", 3), 2},
        {"mark and part of header", QByteArray("\x00\x6F\x76\x01\x01\x00\x00", 7), 2},
        {"header less one byte", datagram("{}").left(15), 2},
        {"abcd", QByteArray("abcd"), 4},
        {"keep-alive with wrong last byte", QByteArray("\x00\x6B\x61\x01", 4), 4},
        {"bare json", QByteArray("{\"cmd\":\"x\"}"), 4},
        {"datagram after garbage", QByteArray("x") + datagram("{}"), 4},
    };
    for (const Case& c : cases) {
        OV2RpcPacket p;
        QByteArray buffer = c.bytes;
        EXPECT_EQ(p.fromDatagram(buffer), c.expected) << c.name;
        // Waiting must keep the bytes, as the caller appends the rest to this same buffer.
        EXPECT_EQ(buffer, c.bytes) << c.name;
    }
}

TEST(RpcPacket, DatagramSplitAtEveryOffset) {
    const QJsonObject object{{"cmd", "clamav_scan_start"}, {"path", QString::fromUtf8("/数据")}};
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The literal is split because "\xFFb" would read the b as one more hex digit. The attachment
    // starts with a NUL, so its length must come from the header.
    for (const QByteArray& attachment : {QByteArray(), QByteArray("\x00\xFF"
                                                                  "bin",
                                                                  5)}) {
        const QByteArray whole = datagram(json, attachment);
        // Stops one byte short of the whole, so the first call always lacks something, be it part
        // of the mark, the header, the JSON or the attachment.
        for (int cut = 0; cut < whole.size(); ++cut) {
            OV2RpcPacket p;
            QByteArray buffer = whole.left(cut);
            ASSERT_EQ(p.fromDatagram(buffer), 2) << "cut at " << cut;
            ASSERT_EQ(buffer, whole.left(cut)) << "cut at " << cut;
            buffer.append(whole.mid(cut));
            // Uses the same packet object again: an attempt that had to wait must not spoil the
            // next one.
            ASSERT_EQ(p.fromDatagram(buffer), 0) << "cut at " << cut;
            EXPECT_EQ(p.object, object);
            EXPECT_EQ(p.attachment, attachment);
            EXPECT_TRUE(buffer.isEmpty());
        }
    }
}

TEST(RpcPacket, DatagramsFollowEachOtherWithoutSeparators) {
    const QByteArray first = datagram("{\"n\":1}", "one");
    const QByteArray second = datagram("{\"n\":2}");
    // Ends in the first two bytes of a mark, which must survive the calls before as the start of a
    // later datagram.
    QByteArray buffer = first + second + kKeepAlive + QByteArray("\x00\x6F", 2);
    OV2RpcPacket p;
    EXPECT_EQ(p.fromDatagram(buffer), 0);
    EXPECT_EQ(p.object, (QJsonObject{{"n", 1}}));
    EXPECT_EQ(p.attachment, QByteArray("one"));
    EXPECT_EQ(p.fromDatagram(buffer), 0);
    EXPECT_EQ(p.object, (QJsonObject{{"n", 2}}));
    EXPECT_TRUE(p.attachment.isEmpty());  // the earlier attachment is not kept
    EXPECT_EQ(p.fromDatagram(buffer), 1);
    EXPECT_EQ(p.fromDatagram(buffer), 2);
    EXPECT_EQ(buffer, QByteArray("\x00\x6F", 2));
}

TEST(RpcPacket, JsonTextThatIsNotAnObject) {
    struct Case {
        const char* name;
        QByteArray json;
        int expected;
    };
    // The framing is whole in each case, so a 4 is due to the JSON text alone. An array is
    // accepted but gives an empty object, while a bare number is refused. C0 80 is an overlong
    // form of NUL and not valid UTF-8.
    const std::vector<Case> cases = {
        {"empty object", "{}", 0},
        {"array", "[1]", 0},
        {"unclosed", "{", 4},
        {"empty text", "", 4},
        {"trailing garbage", "{} x", 4},
        {"invalid utf-8", "{\"cmd\":\"\xff\xfe\"}", 4},
        {"overlong utf-8 key", "{\"\xc0\x80\":1}", 4},
        {"number", "7", 4},
    };
    for (const Case& c : cases) {
        OV2RpcPacket p;
        p.object = QJsonObject{{"stale", 1}};
        const QByteArray whole = datagram(c.json, "tail");
        QByteArray buffer = whole;
        EXPECT_EQ(p.fromDatagram(buffer), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_TRUE(p.object.isEmpty()) << c.name;
            // isKeepAlive() goes by the empty object, so it is true here although the call
            // returned 0 and the attachment is filled. The return value is what tells the two
            // apart.
            EXPECT_TRUE(p.isKeepAlive()) << c.name;
            EXPECT_EQ(p.attachment, QByteArray("tail")) << c.name;
            EXPECT_TRUE(buffer.isEmpty()) << c.name;
        } else {
            // The refused datagram stays at the front, so another call on the same buffer would
            // meet it again.
            EXPECT_EQ(buffer, whole) << c.name;
        }
    }
}

TEST(RpcPacket, FlagAndFillerBytesAreIgnoredOnInput) {
    // The last variant puts bytes of both marks into the flags and filler, where they must not be
    // taken for the start of a packet.
    const std::vector<std::pair<QByteArray, QByteArray>> variants = {
        {QByteArray("\x00\x00", 2), QByteArray("\x00\x00\x00", 3)},
        {QByteArray("\xFE\x7F", 2), QByteArray("\x12\x34\x56", 3)},
        {QByteArray("\x6F\x76", 2), QByteArray("\x00\x6B\x61", 3)},
    };
    for (const auto& v : variants) {
        OV2RpcPacket p;
        QByteArray buffer = datagram("{\"a\":1}", "z", v.first, v.second);
        EXPECT_EQ(p.fromDatagram(buffer), 0) << v.first.toHex().constData();
        EXPECT_EQ(p.object, (QJsonObject{{"a", 1}}));
        EXPECT_EQ(p.attachment, QByteArray("z"));
        EXPECT_TRUE(buffer.isEmpty());
    }
}

TEST(RpcPacket, ToDatagramExactBytes) {
    OV2RpcPacket p;
    p.object = QJsonObject{{"err", 0}};
    // 16 header bytes and 9 of JSON make 25; the 09 at offset 5 is the JSON length. The size is
    // passed because the literal contains NULs.
    const QByteArray expected(
        "\x00\x6F\x76\x01\x01\x09\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\xFF"
        "{\"err\":0}",
        25);
    EXPECT_EQ(p.toDatagram(), expected);

    // Lengths are little-endian and the JSON text is compact.
    p.object = QJsonObject{{"results", QJsonArray{1, QJsonObject{{"k", "v w"}}}}};
    p.attachment = QByteArray(300, '\x00');
    const QByteArray bytes = p.toDatagram();
    const QByteArray json("{\"results\":[1,{\"k\":\"v w\"}]}");
    EXPECT_EQ(bytes.mid(5, 4), le32(quint32(json.size())));
    // 300 is 0x012C, so the low byte 2C comes first.
    EXPECT_EQ(bytes.mid(9, 4), QByteArray("\x2C\x01\x00\x00", 4));
    EXPECT_EQ(bytes.mid(16, json.size()), json);
    // The JSON text has 27 bytes, so the total is 16 + 27 + 300 = 343.
    EXPECT_EQ(bytes.size(), 16 + json.size() + 300);
}

TEST(RpcPacket, EmptyObjectEncodesAsKeepAliveEvenWithAttachment) {
    OV2RpcPacket p;
    EXPECT_EQ(p.toDatagram(), kKeepAlive);
    // The attachment is dropped without notice, so a sender must put something into the object for
    // it to travel.
    p.attachment = "payload";
    EXPECT_EQ(p.toDatagram(), kKeepAlive);
}

TEST(RpcPacket, RoundTripWithAttachment) {
    OV2RpcPacket out;
    out.object = QJsonObject{{"cmd", "clamav_quarantined_restore"},
                             {"iftnos", QJsonArray{1, 2, 3}},
                             {"msg", QString::fromUtf8("正在执行中")},
                             {"nested", QJsonObject{{"b", true}, {"n", QJsonValue()}}}};
    // Holds a keep-alive and a datagram mark: the attachment must be cut by its length, never by
    // looking for marks.
    out.attachment = QByteArray("\x00\x6B\x61\x00\x00\x6F\x76\xFF", 8);
    QByteArray buffer = out.toDatagram();
    EXPECT_EQ(OV2RpcPacket::declaredLength(buffer), qint64(buffer.size()));

    OV2RpcPacket in;
    EXPECT_EQ(in.fromDatagram(buffer), 0);
    EXPECT_EQ(in.object, out.object);
    EXPECT_EQ(in.attachment, out.attachment);
    EXPECT_TRUE(buffer.isEmpty());

    // Copying and assigning must carry the contents along, as checked on the object of one and the
    // attachment of the other.
    OV2RpcPacket copy = in;
    OV2RpcPacket assigned;
    assigned = in;
    EXPECT_EQ(copy.object, out.object);
    EXPECT_EQ(assigned.attachment, out.attachment);
}

TEST(RpcPacket, HugeDeclaredLengthsDoNotWrapAround) {
    const QByteArray header = QByteArray("\x00\x6F\x76\x01\x01", 5) + le32(0xFFFFFFFFu) +
                              le32(0xFFFFFFFFu) + QByteArray("\xFF\xFF\xFF", 3);
    // 16 + 2 * 4294967295 = 8589934606, which needs 64 bits. The header alone is enough to learn
    // it.
    EXPECT_EQ(OV2RpcPacket::declaredLength(header), qint64(16) + 2 * qint64(0xFFFFFFFFu));
    OV2RpcPacket p;
    QByteArray buffer = header;
    // A huge length is not an error here: the call just waits for more.
    EXPECT_EQ(p.fromDatagram(buffer), 2);
    EXPECT_EQ(buffer, header);

    // 16 + J + A wraps to 32 in 32 bits; a buffer of 32 bytes must still wait.
    QByteArray wrapping = QByteArray("\x00\x6F\x76\x01\x01", 5) + le32(0xFFFFFFF0u) + le32(0x20u) +
                          QByteArray("\xFF\xFF\xFF", 3) + QByteArray("{}") + QByteArray(14, ' ');
    ASSERT_EQ(wrapping.size(), 32);
    // 0xFFFFFFF0 + 0x20 + 16 is 0x100000020, whose low 32 bits are 32, exactly the buffer's size.
    // The expected sum starts with a qint64 so that it does not wrap itself.
    EXPECT_EQ(OV2RpcPacket::declaredLength(wrapping), qint64(16) + 0xFFFFFFF0u + 0x20u);
    const QByteArray before = wrapping;
    EXPECT_EQ(p.fromDatagram(wrapping), 2);
    EXPECT_EQ(wrapping, before);

    // A length with the top bit set is not read as negative.
    QByteArray signedJ = QByteArray("\x00\x6F\x76\x01\x01", 5) + le32(0x80000000u) + le32(0) +
                         QByteArray("\xFF\xFF\xFF", 3) + QByteArray("{}");
    EXPECT_EQ(OV2RpcPacket::declaredLength(signedJ), qint64(16) + qint64(0x80000000u));
    // Read as a signed 32-bit number the length would be -2147483648, the total would fall below
    // the 18 bytes present and the datagram would seem complete.
    EXPECT_EQ(p.fromDatagram(signedJ), 2);
}

TEST(RpcPacket, DeclaredLengthNeedsAWholeHeader) {
    EXPECT_EQ(OV2RpcPacket::declaredLength(datagram("{}").left(15)), -1);
    // Long enough for a header, but without the datagram mark there is no length to read, hence
    // -1.
    EXPECT_EQ(OV2RpcPacket::declaredLength(kKeepAlive + QByteArray(20, 'x')), -1);
    EXPECT_EQ(OV2RpcPacket::declaredLength(QByteArray(16, 'x')), -1);
    const QByteArray d = datagram("{\"a\":1}", "att");
    // The 16 header bytes suffice: 16 + 7 + 3 = 26 is known before any of the JSON has arrived.
    EXPECT_EQ(OV2RpcPacket::declaredLength(d.left(16)), qint64(d.size()));
}
