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
#include <string>

namespace ov2json {

void appendCompact(const QJsonObject& object, std::string& out);

}  // namespace ov2json
