/*
 * Stores and looks up named JSON values under one mutex; a missing key reads as Undefined.
 */
#include "ov2cabinet.h"

OV2Cabinet::OV2Cabinet() = default;
OV2Cabinet::~OV2Cabinet() = default;

void OV2Cabinet::insert(const QString& key, const QJsonValue& value) {
    OV2MutexLock lock(valuesLock);
    values.insert(key, value);
}

QJsonValue OV2Cabinet::value(const QString& key) const {
    OV2MutexLock lock(valuesLock);
    return values.value(key);
}
