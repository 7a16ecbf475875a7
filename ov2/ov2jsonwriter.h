// Compact JSON text of a QJsonObject, written straight into a byte buffer: the
// reply path of every request uses it instead of QJsonDocument::toJson, which
// builds a document and several temporary byte arrays per reply.
//
// The text is byte for byte what QJsonDocument(object).toJson(Compact) gives
// (same key order, same escapes, same number formatting); the rare values whose
// Qt formatting is not plain (fractions, integers beyond 2^53, non-finite
// numbers) are formatted by Qt itself. Stateless; callable from any thread.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <string>

namespace ov2json {

void appendCompact(const QJsonObject& object, std::string& out);

// A member written as if it had been inserted into the object first. The reply
// path uses it for the journal's members: inserting a string into a
// QJsonObject rebuilds its storage, which cost more than the rest of a small
// reply. `text`, when set, is the value (a string), otherwise `value` is.
struct Member {
    QLatin1String key;
    QJsonValue value;
    const QString* text = nullptr;
};

// The text of `object` with `members` inserted (replacing members of the same
// key), byte for byte what appendCompact gives after those inserts. `members`
// are ordered by key, as QJsonObject orders its keys.
void appendCompact(const QJsonObject& object, const Member* members, int count,
                   std::string& out);

}  // namespace ov2json
