// OV2RpcPacket: one datagram of the local RPC framing in memory (a JSON object
// plus a raw attachment), and its conversion from and to bytes. A value type;
// no shared state, callable from any thread.
//
// Layout: "\0ov" mark, two flag bytes, J and A as little-endian uint32, three
// filler bytes, J bytes of compact JSON, A bytes of attachment. The 4 bytes
// "\0ka\0" alone are a keep-alive.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMetaType>
#include <string>

#include "ov2jsonwriter.h"

extern const QByteArray PACKET_MARK;
extern const QByteArray PACKET_KEEPALIVE;

class OV2RpcPacket {
public:
    enum Result { Taken = 0, KeepAlive = 1, NeedMore = 2, NotDatagram = 4 };
    static constexpr int kHeaderSize = 16;

    QJsonObject object;      // request or reply; empty for a keep-alive
    QByteArray attachment;   // raw bytes after the JSON text; usually empty

    bool isKeepAlive() const { return object.isEmpty(); }
    // Takes the first whole datagram off the front of buffer (see Result).
    // Results 2 and 4 leave the buffer untouched.
    int fromDatagram(QByteArray& buffer);
    // The same reading of the `size` bytes at `data`, which are left alone: on
    // Taken and KeepAlive *used is the number of bytes the datagram occupies.
    // Lets a reader take many datagrams off one buffer and drop them at once.
    int fromBytes(const char* data, qint64 size, qint64* used);
    QByteArray toDatagram() const;
    // Appends what toDatagram() returns to `out`, without an intermediate copy.
    void appendDatagram(std::string& out) const;
    // The same with `members` written into the object as if inserted (see
    // ov2json::appendCompact); never a keep-alive when there are members.
    void appendDatagram(std::string& out, const ov2json::Member* members, int count) const;

    // Full length (16 + J + A, no wrap-around) declared by the datagram header at
    // the front of buffer; -1 when the buffer does not start with a whole header.
    static qint64 declaredLength(const QByteArray& buffer);
    static qint64 declaredLength(const char* data, qint64 size);
};

Q_DECLARE_METATYPE(OV2RpcPacket)
