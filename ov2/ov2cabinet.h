// OV2Cabinet: the call environment of one connection. It is also the call journal
// (it derives from OV2Journals), so RPC methods report through it directly.
// Owned by its connection and used by one request at a time; the environment
// values have a mutex of their own. Never copied.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <mutex>

#include "ov2journals.h"
#include "ov2threadsafety.h"

class OV2Cabinet : public OV2Journals {
public:
    OV2Cabinet();
    ~OV2Cabinet() override;

    void insert(const QString& key, const QJsonValue& value);
    QJsonValue value(const QString& key) const;

private:
    mutable OV2Mutex valuesLock;
    QJsonObject values OV2_GUARDED_BY(valuesLock);
};

Q_DECLARE_METATYPE(OV2Cabinet*)
