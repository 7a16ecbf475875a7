// The service's router in-process, for the test thread: made as a start of
// the service makes it, and one method called on it as a connection would.
#pragma once

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QString>
#include <memory>

#include "ov2cabinet.h"
#include "ov2journals.h"
#include "rpc/requestrouter.h"

// The router with its manager on the records (dir/records.db) and the
// settings (dir/settings.json) of a test's own directory, with no update
// server behind its url; `extra` adds configuration keys. Null, and a test
// failure with the journal's message, when the configuration is refused.
inline std::unique_ptr<RequestRouter> routerIn(const QString& dir, const QJsonObject& extra = {}) {
    QJsonObject config{{"database", dir + "/records.db"},
                       {"url", "http://127.0.0.1:9/i"},
                       {"settingsfile", dir + "/settings.json"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) config.insert(it.key(), it.value());
    auto router = std::make_unique<RequestRouter>();
    OV2Journals journal;
    if (router->loadConfigure(journal, config)) return router;
    ADD_FAILURE() << "the router's configuration was refused: " << journal.errmsg().toStdString();
    return nullptr;
}

// The reply object of one method, with the journal's code under "err" and its
// message under "errmsg".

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
