// One method called on the service's router in-process, as a connection
// would: the reply object with the journal's code under "err" and its message
// under "errmsg". For the test
// thread.
#pragma once

#include <gtest/gtest.h>

#include <QJsonObject>

#include "ov2cabinet.h"
#include "rpc/requestrouter.h"

inline QJsonObject callRouter(RequestRouter& router, const char* method,
                              const QJsonObject& params = {}, bool help = false) {
    QJsonObject cmd{{"cmd", method}};
    if (!params.isEmpty()) cmd.insert("params", params);
    if (help) cmd.insert("help", true);
    QJsonObject ret;
    OV2Cabinet cabinet;
    EXPECT_TRUE(router.doSlot(ret, cmd, &cabinet)) << method;
    ret.insert("err", cabinet.err());
    ret.insert("errmsg", cabinet.errmsg());
    return ret;
}
