// Answer of a method whose feature is not built yet: the same 9885 a caller gets
// for a name no router has. Removed feature by feature as the methods arrive.
#pragma once

#include <QJsonObject>

#include "ov2cabinet.h"

inline void answerNotBuilt(QJsonObject*, const QJsonObject& cmdObject, OV2Cabinet* envObject) {
    if (envObject)
        envObject->setErr(9885, QStringLiteral("被调用的方法不存在: ") +
                                    cmdObject.value(QStringLiteral("cmd")).toString());
}
