// The reply writer must give the very bytes Qt's compact writer gives, for every
// kind of value a method may put in a reply.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <limits>
#include <vector>

#include "ov2jsonwriter.h"
#include "ov2rpcpacket.h"

namespace {

// Compares the text from ov2json::appendCompact byte for byte with Qt's compact writer, then
// checks the form that merges in extra members and the datagram that wraps the text. The expected
// JSON is mostly produced by Qt at run time, so the tests follow the formatting of the Qt they are
// linked with. units builds strings from raw UTF-16 code units, which allows lone surrogates that
// an ordinary literal could not hold.
QString units(std::initializer_list<char16_t> list) {
    QString s;
    for (char16_t u : list) s.append(QChar(u));
    return s;
}

// In the long string the 1023 letters fill indexes 0 to 1022, so the high surrogate is the last
// unit of the first block and the low one starts the next. A writer that encoded blocks separately
// would break the pair.
TEST(JsonWriter, SameBytesAsQtCompactWriter) {
    // A surrogate pair across the writer's block boundary of 1024 units.
    const QString straddling = QString(1023, 'a') + units({0xD83D, 0xDE00}) + "b";
    const double inf = std::numeric_limits<double>::infinity();
    // The large integers lie around 2^53, above which a double cannot represent each whole number.
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int
    // literal. Infinity and NaN have no JSON spelling, so the writer has to match whatever Qt puts
    // in their place.
    const struct {
        const char* name;
        QJsonObject object;
    } cases[] = {
        {"empty", QJsonObject()},
        {"reply", QJsonObject{{"err", 9885}, {"errmsg", QStringLiteral("被调用的方法不存在: x")}}},
        {"key order", QJsonObject{{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"_", 4}, {"é", 5}}},
        {"integers", QJsonObject{{"a", QJsonArray{0, -1, 7, 2147483647, -2147483647 - 1,
                                                  qint64(9007199254740991LL),
                                                  qint64(9007199254740992LL),
                                                  qint64(9007199254740993LL), qint64(1) << 60,
                                                  -(qint64(1) << 62)}}}},
        {"doubles", QJsonObject{{"a", QJsonArray{0.5, -0.0, 0.1, 1e15, 1e16, 1e21, 1e-5, 1e-7,
                                                 123456.789, -2.5e-300, 1.7976931348623157e308,
                                                 5e-324, 4503599627370495.5, inf, -inf,
                                                 std::nan("")}}}},
        {"escapes", QJsonObject{{"s", QStringLiteral("q\" b\\ /\b\f\n\r\t") + QChar(1) +
                                          QChar(0x1f) + QChar(0x7f)}}},
        {"unicode", QJsonObject{{"s", units({0x80, 0x7ff, 0x800, 0xffff, 0xfffe, 0x2028,
                                             0xD83D, 0xDE00})}}},
        {"lone surrogates", QJsonObject{{"s", units({0xD800, 'x', 0xDC00, 0xDBFF})},
                                        {units({0xDFFF}), 1}}},
        {"long string", QJsonObject{{"s", straddling}}},
        {"nested", QJsonObject{{"a", QJsonArray{QJsonArray(), QJsonObject(), true, false,
                                                QJsonValue(), QJsonObject{{"k", "v"}},
                                                QJsonArray{1, "two", QJsonArray{3}}}},
                               {"o", QJsonObject{{"in", QJsonObject{{"deep", 1.25}}}}}}},
    };
    for (const auto& c : cases) {
        // Starting with text in the buffer proves that the writer appends and does not clear what
        // the caller already has.
        std::string written = "prefix";
        ov2json::appendCompact(c.object, written);
        const QByteArray qt = QJsonDocument(c.object).toJson(QJsonDocument::Compact);
        EXPECT_EQ(written, "prefix" + qt.toStdString()) << c.name;
    }
}

TEST(JsonWriter, MembersAreWrittenAsIfInsertedFirst) {
    const QString message = QStringLiteral("被调用的方法不存在: \"x\"");
    const QJsonArray segments{QJsonObject{{"place", "A::f"}, {"success", false}}};
    // Objects with keys before, between, after and equal to the members' keys.
    const QJsonObject objects[] = {
        QJsonObject(),
        QJsonObject{{"err", 9999}},
        QJsonObject{{"err", 9885}, {"errmsg", "old"}, {"results", QJsonArray{1}}},
        QJsonObject{{"a", 1}, {"e", 2}, {"erra", 3}, {"errm", 4}, {"errmsgs", 5},
                    {"elapsed", "x"}, {"j", 6}, {"journalsz", 7}, {"zz", 8}},
        QJsonObject{{"Err", 1}, {"_", 2}, {"é", 3}, {units({0xD83D, 0xDE00}), 4},
                    {"results", QJsonObject{{"err", "inner"}}}},
    };
    const int err = 9885;
    // Each set lists its keys in ascending order: elapsed, err, errmsg, journals. The errmsg
    // entries point at the local message string, which must outlive their use in the loops below.
    std::vector<std::vector<ov2json::Member>> memberSets(3);
    memberSets[0].push_back({QLatin1String("err"), QJsonValue(0)});
    memberSets[1].push_back({QLatin1String("err"), QJsonValue(err)});
    memberSets[1].push_back({QLatin1String("errmsg"), QJsonValue(), &message});
    memberSets[2].push_back({QLatin1String("elapsed"), QJsonValue(12.0)});
    memberSets[2].push_back({QLatin1String("err"), QJsonValue(err)});
    memberSets[2].push_back({QLatin1String("errmsg"), QJsonValue(), &message});
    memberSets[2].push_back({QLatin1String("journals"), QJsonValue(segments)});
    for (const QJsonObject& object : objects) {
        for (const auto& members : memberSets) {
            // The reference result inserts the members into a copy, where insert replaces an
            // existing key. A member therefore wins over the object: {"err":9999} with the first
            // set must give {"err":0}, with the key written once.
            QJsonObject inserted = object;
            for (const ov2json::Member& m : members)
                inserted.insert(m.key, m.text ? QJsonValue(*m.text) : m.value);
            std::string written;
            ov2json::appendCompact(object, members.data(), int(members.size()), written);
            EXPECT_EQ(written, QJsonDocument(inserted).toJson(QJsonDocument::Compact).toStdString());
        }
    }
    // The datagram of an empty object with members is a reply, not a keep-alive.
    OV2RpcPacket packet;
    std::string bytes;
    packet.appendDatagram(bytes, memberSets[0].data(), 1);
    // The JSON text starts after the 16-byte header.
    EXPECT_EQ(bytes.substr(16), std::string(R"({"err":0})"));
}

TEST(JsonWriter, DatagramCarriesTheWrittenTextAndItsLength) {
    OV2RpcPacket packet;
    packet.object = QJsonObject{{"err", 0}, {"results", QStringLiteral("结果")}};
    packet.attachment = "raw";
    const QByteArray json = QJsonDocument(packet.object).toJson(QJsonDocument::Compact);
    const QByteArray bytes = packet.toDatagram();
    // The datagram is the header, the JSON and then the attachment. Here the JSON takes 28 bytes,
    // since each of the two Chinese characters needs three in UTF-8, so the total is 16 + 28 + 3 =
    // 47.
    ASSERT_EQ(bytes.size(), 16 + json.size() + 3);
    EXPECT_EQ(bytes.mid(16, json.size()), json);
    // Both sides are cut to 8 bits, so this compares the low byte of the length, which is the
    // whole length for a text this short.
    EXPECT_EQ(quint8(bytes[5]), quint8(json.size()));
    EXPECT_EQ(bytes.right(3), QByteArray("raw"));
    OV2RpcPacket back;
    // fromDatagram gets a separate, modifiable copy because bytes is const.
    QByteArray buffer = bytes;
    ASSERT_EQ(back.fromDatagram(buffer), OV2RpcPacket::Taken);
    EXPECT_EQ(back.object, packet.object);
    EXPECT_EQ(back.attachment, packet.attachment);
}

}  // namespace
