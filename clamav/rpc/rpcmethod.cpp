#include "rpcmethod.h"

#include <QJsonDocument>
#include <cstring>

#include "ov2core.h"
#include "ov2journals.h"
#include "ov2utils.h"
#include "replycodes.h"

// The framework writes these two codes itself; the client reads them from the
// shared table.
static_assert(replycodes::kFailed == OV2Journals::kFailed, "shared code table drifted");
static_assert(replycodes::kNoSuchMethod == OV2Journals::kNoSuchMethod, "shared code table drifted");

namespace {

// Usage texts, kept byte for byte as callers have always received them.
const char kCommentUsage[] = "\n            {\n                \"comment\": \"\"\n            }\n        ";
const char kEmptyUsage[] = "\n            {\n\n            }\n        ";
const char kLogFilesUsage[] = R"usage({
    "comment": "列出一次查杀中没有通过的文件: 染毒(infected)、出错(error)、未完整查杀(notscanned)，每个日志最多保留 10000 条，计数不受此限",
    "params": {
        "logno": "日志号",
        "page": "起始记录号(可选)",
        "ofpage": "记录数(可选)"
    },
    "params-comment": {
        "logno": "clamav_log_alload 返回的 logno",
        "page": "从 1 开始的记录序号, 小于 1 按 1",
        "ofpage": "最多返回的记录数, 小于 1 按 1, 大于 1000 按 1000"
    }
})usage";

const RpcMethodSpec kMethods[] = {
    // name                          usage          trace  begin  resultsAlways
    {"clamav_settings_load", kEmptyUsage, false, false, true},
    {"clamav_settings_save", kEmptyUsage, false, false, false},
    {"clamav_fresh_running", kEmptyUsage, false, false, true},
    {"clamav_fresh_start", kCommentUsage, false, true, false},
    {"clamav_fresh_stop", kCommentUsage, false, true, false},
    {"clamav_fresh_auto", kCommentUsage, false, true, false},
    {"clamav_mission_alload", kCommentUsage, false, true, false},
    {"clamav_mission_create", kCommentUsage, false, true, false},
    {"clamav_mission_remove", kCommentUsage, false, true, false},
    {"clamav_log_alload", kCommentUsage, false, true, false},
    {"clamav_log_remove", kCommentUsage, false, true, false},
    {"clamav_quarantined_alload", kCommentUsage, false, true, false},
    {"clamav_quarantined_reduce", kCommentUsage, false, true, false},
    {"clamav_quarantined_remove", kCommentUsage, false, true, false},
    {"clamav_quarantined_restore", kCommentUsage, false, true, false},
    {"clamav_scan_running", kCommentUsage, false, true, false},
    {"clamav_scan_start", kCommentUsage, true, true, false},
    {"clamav_scan_stop", kCommentUsage, true, true, false},
    {"clamav_log_files", kLogFilesUsage, false, true, false},
};

}  // namespace

const RpcMethodSpec& rpcMethodSpec(const char* name) {
    for (const RpcMethodSpec& entry : kMethods)
        if (std::strcmp(entry.name, name) == 0) return entry;
    qFatal("no method table entry for %s", name);
}

void runRpcMethod(const RpcMethodSpec& entry, QJsonObject* retObject,
                  const QJsonObject& cmdObject, OV2Cabinet* envObject, const RpcWork& work) {
    if (cmdObject.contains(QStringLiteral("help"))) {
        if (retObject) *retObject = QJsonDocument::fromJson(QByteArray(entry.usage)).object();
        return;
    }
    if (!envObject) return;
    if (entry.traceName && debugBit(DebugMethod)) PRINTLN_WITHTIME(QString::fromLatin1(entry.name));
    if (entry.beginsJournal) envObject->begin();
    QJsonObject params = cmdObject.value(QStringLiteral("params")).toObject();
    QJsonValue results(QJsonValue::Undefined);
    bool ok = work(params, *envObject, results);
    if ((ok || entry.resultsAlways) && retObject && !results.isUndefined())
        retObject->insert(QStringLiteral("results"), results);
    if (ok) envObject->setErr(0, QString());
}
