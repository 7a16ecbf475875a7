/*
 * Carries one antivirus RPC request through the steps its table row selects. A help request is
 * answered from the row's texts alone; any other runs the work function, then copies its results
 * into the reply and its success into the journal. Both the reply object and the journal may be
 * null.
 */
#include "rpcmethod.h"

#include "ov2core.h"
#include "ov2journals.h"
#include "ov2utils.h"
#include "replycodes.h"

// The framework writes these two codes itself; the client reads them from the
// shared table.
static_assert(replycodes::kFailed == OV2Journals::kFailed, "shared code table drifted");
static_assert(replycodes::kNoSuchMethod == OV2Journals::kNoSuchMethod, "shared code table drifted");

QJsonObject usageObject(const methodtable::Method& row) {
    QJsonObject usage;
    if (!row.zh) return usage;
    usage.insert(QStringLiteral("comment"), QString::fromUtf8(row.zh));
    const bool fixed = (row.flags & methodtable::kFixedUsage) != 0;
    QJsonObject params, comments;
    for (const methodtable::Param& param : row.params) {
        if (!param.name) break;
        // An empty text hides this parameter from the usage without ending the list, as a null
        // name does.
        if (!*param.zh) continue;
        params.insert(QString::fromUtf8(param.name), QString::fromUtf8(param.zh));
        comments.insert(QString::fromUtf8(param.name), QString::fromUtf8(param.zhComment));
    }
    if (!params.isEmpty()) {
        // A described parameter p goes under "options" and "options-comment" in a fixed row,
        // otherwise under "params" and "params-comment".
        usage.insert(fixed ? QStringLiteral("options") : QStringLiteral("params"), params);
        usage.insert(fixed ? QStringLiteral("options-comment") : QStringLiteral("params-comment"),
                     comments);
    }
    if (*row.zhResults)
        usage.insert(QStringLiteral("results-comment"), QString::fromUtf8(row.zhResults));
    return usage;
}

void runRpcMethod(const methodtable::Method& row, QJsonObject* retObject,
                  const QJsonObject& cmdObject, OV2Cabinet* envObject, const RpcWork& work) {
    if (cmdObject.contains(QStringLiteral("help"))) {
        if (retObject) *retObject = usageObject(row);
        return;
    }
    // Help needs no journal, so it is answered before this check; without one the work never runs.
    if (!envObject) return;
    if ((row.flags & methodtable::kTraceName) && debugBit(DebugMethod))
        PRINTLN_WITHTIME(QString::fromLatin1(row.name));
    if (row.flags & methodtable::kBeginsJournal) envObject->begin();
    QJsonObject params = cmdObject.value(QStringLiteral("params")).toObject();
    // Undefined differs from JSON null: a work that sets null still gets a "results" key.
    QJsonValue results(QJsonValue::Undefined);
    bool ok = work(params, *envObject, results);
    // A work sets `results` only where the reply carries it, failed or not
    // (a settings load answers the empty object after a failure).
    if (retObject && !results.isUndefined()) retObject->insert(QStringLiteral("results"), results);
    if (ok) envObject->setErr(0, QString());
}
