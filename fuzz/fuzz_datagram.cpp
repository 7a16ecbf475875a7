// Fuzz target: the datagram reader takes whatever a peer may send. Each input is
// one receive buffer; datagrams are taken off its front until the reader stops.
#include <cstddef>
#include <cstdint>

#include "ov2rpcpacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray buffer(reinterpret_cast<const char*>(data), int(size));
    for (;;) {
        const int before = buffer.size();
        OV2RpcPacket packet;
        int result = packet.fromDatagram(buffer);
        if (result == OV2RpcPacket::Taken || result == OV2RpcPacket::KeepAlive) {
            if (buffer.size() >= before) __builtin_trap();  // must make progress
            if (result == OV2RpcPacket::Taken) {
                // What was read must encode again without trouble.
                QByteArray again = packet.toDatagram();
                OV2RpcPacket back;
                if (!packet.object.isEmpty() && back.fromDatagram(again) != OV2RpcPacket::Taken)
                    __builtin_trap();
            }
            continue;
        }
        if (buffer.size() != before) __builtin_trap();  // 2 and 4 leave the buffer alone
        (void)OV2RpcPacket::declaredLength(buffer);
        break;
    }
    return 0;
}
