/*
 * Keeps a constant table of antivirus RPC methods and drives requests by its rows. rpcMethodSpec
 * finds the row for a name, and runRpcMethod follows that row's flags to answer help or run the
 * work and store its results.
 */
#include "rpcmethod.h"

#include <QJsonDocument>
#include <cstring>

#include "ov2core.h"
#include "ov2utils.h"

namespace {

// Usage texts, kept byte for byte as callers have always received them.
const char kCommentUsage[] = "\n            {\n                \"comment\": \"\"\n            }\n        ";
const char kEmptyUsage[] = "\n            {\n\n            }\n        ";

// Rows are filled by position, and swapping two of the bools still compiles, so keep the column
// order.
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
};

}  // namespace

// Compares text, not pointers, and returns a reference into the static table, valid for the whole
// run. A name without a row ends the process in qFatal.
const RpcMethodSpec& rpcMethodSpec(const char* name) {
    for (const RpcMethodSpec& entry : kMethods)
        if (std::strcmp(entry.name, name) == 0) return entry;
    qFatal("no method table entry for %s", name);
}

void runRpcMethod(const RpcMethodSpec& entry, QJsonObject* retObject,
                  const QJsonObject& cmdObject, OV2Cabinet* envObject, const RpcWork& work) {
    if (cmdObject.contains(QStringLiteral("help"))) {
        // Replaces the whole reply. The text is parsed on each help request, and one that is not a
        // JSON object would give an empty object.
        if (retObject) *retObject = QJsonDocument::fromJson(QByteArray(entry.usage)).object();
        return;
    }
    if (!envObject) return;
    if (entry.traceName && debugBit(DebugMethod)) PRINTLN_WITHTIME(QString::fromLatin1(entry.name));
    if (entry.beginsJournal) envObject->begin();
    QJsonObject params = cmdObject.value(QStringLiteral("params")).toObject();
    QJsonValue results(QJsonValue::Undefined);
    bool ok = work(params, *envObject, results);
    // When the work fails but has set results, clamav_settings_load still returns them, while
    // clamav_scan_start drops them.
    if ((ok || entry.resultsAlways) && retObject && !results.isUndefined())
        retObject->insert(QStringLiteral("results"), results);
    // After a failure the journal is left as the work set it.
    if (ok) envObject->setErr(0, QString());
}
