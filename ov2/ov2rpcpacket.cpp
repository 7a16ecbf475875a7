/*
 * Converts between OV2RpcPacket objects and the bytes of the socket protocol. A datagram is a
 * header with a mark and two little-endian lengths, at offsets 5 and 9, followed by the JSON text
 * and the attachment; a keep-alive is a fixed sequence of four bytes. Reading starts at the front
 * of a buffer and reports how many bytes were used, and writing appends to a string that may
 * already hold other datagrams.
 */
#include "ov2rpcpacket.h"

#include <string.h>

#include <QJsonDocument>
#include <QJsonParseError>

#include "ov2jsonwriter.h"

// The length is passed explicitly because the bytes begin with a NUL, which would end an ordinary
// C string.
const QByteArray PACKET_MARK = QByteArray("\x00\x6F\x76", 3);
const QByteArray PACKET_KEEPALIVE = QByteArray("\x00\x6B\x61\x00", 4);

namespace {

const char kMark[3] = {'\x00', '\x6F', '\x76'};
const char kKeepAlive[4] = {'\x00', '\x6B', '\x61', '\x00'};

quint32 readLe32(const char* at) {
    // Read as unsigned so that bytes above 0x7F are not sign-extended. The bytes 2C 01 00 00 give
    // 0x12C, which is 300.
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

void writeLe32(char* at, quint32 v) {
    for (int i = 0; i < 4; ++i) at[i] = char((v >> (8 * i)) & 0xFF);
}

bool startsWith(const char* data, qint64 size, const char* prefix, qint64 length) {
    return size >= length && memcmp(data, prefix, size_t(length)) == 0;
}

}  // namespace

qint64 OV2RpcPacket::declaredLength(const char* data, qint64 size) {
    if (size < kHeaderSize || !startsWith(data, size, kMark, 3)) return -1;
    // Summed in 64 bits, as two 32-bit lengths and the header can exceed 32 bits.
    return qint64(kHeaderSize) + qint64(readLe32(data + 5)) + qint64(readLe32(data + 9));
}

qint64 OV2RpcPacket::declaredLength(const QByteArray& buffer) {
    return declaredLength(buffer.constData(), buffer.size());
}

// *used is set only for Taken and KeepAlive; with the other results the caller must not remove
// anything by it.
int OV2RpcPacket::fromBytes(const char* data, qint64 size, qint64* used) {
    attachment.clear();
    if (startsWith(data, size, kKeepAlive, 4)) {
        object = QJsonObject();
        *used = 4;
        return KeepAlive;
    }
    if (!startsWith(data, size, kMark, 3)) {
        // A buffer holding only the start of a mark or a keep-alive waits for more.
        return size < 4 ? NeedMore : NotDatagram;
    }
    if (size < kHeaderSize) return NeedMore;
    const qint64 total = declaredLength(data, size);
    if (size < total) return NeedMore;
    const qint64 json = readLe32(data + 5);
    const qint64 attach = readLe32(data + 9);

    QJsonParseError error;
    // Parsed in place: the text is not copied out of the buffer first.
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(data + kHeaderSize, int(json)), &error);
    if (error.error != QJsonParseError::NoError) return NotDatagram;
    // Valid JSON that is not an object, such as an array, still counts as Taken but leaves an
    // empty object.
    object = doc.isObject() ? doc.object() : QJsonObject();
    // Copied out of the buffer, so the attachment outlives the bytes that the caller removes next.
    if (attach != 0) attachment = QByteArray(data + kHeaderSize + json, int(attach));
    *used = total;
    return Taken;
}

int OV2RpcPacket::fromDatagram(QByteArray& buffer) {
    qint64 used = 0;
    const int result = fromBytes(buffer.constData(), buffer.size(), &used);
    if (result == Taken || result == KeepAlive) buffer.remove(0, int(used));
    return result;
}

void OV2RpcPacket::appendDatagram(std::string& out) const { appendDatagram(out, nullptr, 0); }

void OV2RpcPacket::appendDatagram(std::string& out, const ov2json::Member* members,
                                  int count) const {
    if (object.isEmpty() && count == 0) {
        out.append(kKeepAlive, 4);
        return;
    }
    // The offsets below count from here, because `out` may already hold earlier datagrams.
    const size_t start = out.size();
    out.append(kMark, 3);
    out.append("\x01\x01", 2);
    out.append(8, '\0');  // J and A, filled in below
    out.append("\xFF\xFF\xFF", 3);
    const size_t jsonStart = out.size();
    if (count > 0)
        ov2json::appendCompact(object, members, count, out);
    else
        ov2json::appendCompact(object, out);
    const size_t json = out.size() - jsonStart;
    out.append(attachment.constData(), size_t(attachment.size()));
    // The JSON length is known only once the text is written. The place is found by index, since
    // the appends may have moved the string's storage.
    writeLe32(&out[start + 5], quint32(json));
    writeLe32(&out[start + 9], quint32(attachment.size()));
}

QByteArray OV2RpcPacket::toDatagram() const {
    std::string out;
    appendDatagram(out);
    return QByteArray(out.data(), int(out.size()));
}
