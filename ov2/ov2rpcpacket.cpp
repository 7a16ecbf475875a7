#include "ov2rpcpacket.h"

#include <QJsonDocument>
#include <QJsonParseError>

const QByteArray PACKET_MARK = QByteArray("\x00\x6F\x76", 3);
const QByteArray PACKET_KEEPALIVE = QByteArray("\x00\x6B\x61\x00", 4);

namespace {

quint32 readLe32(const QByteArray& b, int offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData() + offset);
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

void appendLe32(QByteArray& b, quint32 v) {
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

qint64 OV2RpcPacket::declaredLength(const QByteArray& buffer) {
    if (buffer.size() < kHeaderSize || !buffer.startsWith(PACKET_MARK)) return -1;
    return qint64(kHeaderSize) + qint64(readLe32(buffer, 5)) + qint64(readLe32(buffer, 9));
}

int OV2RpcPacket::fromDatagram(QByteArray& buffer) {
    attachment.clear();
    if (buffer.startsWith(PACKET_KEEPALIVE)) {
        buffer.remove(0, PACKET_KEEPALIVE.size());
        object = QJsonObject();
        return KeepAlive;
    }
    if (!buffer.startsWith(PACKET_MARK)) {
        // A buffer holding only the start of a mark or a keep-alive waits for more.
        return buffer.size() < 4 ? NeedMore : NotDatagram;
    }
    if (buffer.size() < kHeaderSize) return NeedMore;
    const qint64 json = readLe32(buffer, 5);
    const qint64 attach = readLe32(buffer, 9);
    const qint64 total = kHeaderSize + json + attach;
    if (qint64(buffer.size()) < total) return NeedMore;

    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(buffer.mid(kHeaderSize, int(json)), &error);
    if (error.error != QJsonParseError::NoError) return NotDatagram;
    object = doc.isObject() ? doc.object() : QJsonObject();
    if (attach != 0) attachment = buffer.mid(int(kHeaderSize + json), int(attach));
    buffer.remove(0, int(total));
    return Taken;
}

QByteArray OV2RpcPacket::toDatagram() const {
    if (object.isEmpty()) return PACKET_KEEPALIVE;
    QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QByteArray out;
    out.reserve(kHeaderSize + json.size() + attachment.size());
    out.append(PACKET_MARK);
    out.append('\x01');
    out.append('\x01');
    appendLe32(out, quint32(json.size()));
    appendLe32(out, quint32(attachment.size()));
    out.append("\xFF\xFF\xFF", 3);
    out.append(json);
    out.append(attachment);
    return out;
}
