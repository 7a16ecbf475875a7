// The common shape of every antivirus RPC method, written once and driven by
// the method's row of the table (methodtable.h):
//   1. help: a request holding "help" gets the method's usage object, nothing else;
//   2. trace: a row with kTraceName prints the method's name (debug bit 8);
//   3. journal: begin() restarts the call's clock (rows with kBeginsJournal);
//   4. parameters: `params` read as an object (empty when missing or not an object);
//   5. work: the row's work function, one manager operation, which sets the
//      journal's code on failure;
//   6. success: "results" stored whenever the work set it, and the journal
//      set to 0 when the work succeeded.
// Runs on the connection thread that received the request.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <functional>

#include "methodtable.h"
#include "ov2cabinet.h"

// The work of one method: reads `params`, runs the manager operation with the
// journal, fills `results` (left undefined when the reply carries none).
// Returns whether the operation succeeded.
using RpcWork =
    std::function<bool(const QJsonObject& params, OV2Journals& journal, QJsonValue& results)>;

void runRpcMethod(const methodtable::Method& row, QJsonObject* retObject,
                  const QJsonObject& cmdObject, OV2Cabinet* envObject, const RpcWork& work);

// The usage object the row describes, as a request with "help" receives it
// (see methodtable::kFixedUsage for its two forms).
QJsonObject usageObject(const methodtable::Method& row);
