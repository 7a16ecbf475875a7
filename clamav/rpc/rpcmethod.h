// The common shape of every antivirus RPC method, written once:
//   1. help: a request holding "help" gets the method's usage object, nothing else;
//   2. trace: the scan start/stop methods print their name (debug bit 8);
//   3. journal: begin() restarts the call's clock (three methods skip it);
//   4. parameters: `params` read as an object (empty when missing or not an object);
//   5. work: one manager operation, which sets the journal's code on failure;
//   6. success: "results" stored and the journal set to 0 when the work succeeded.
// Each method is a table entry (RpcMethodSpec) plus a work function. Runs on the
// connection thread that received the request.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <functional>

#include "ov2cabinet.h"

struct RpcMethodSpec {
    const char* name;
    const char* usage;    // JSON text of the usage object returned for "help"
    bool traceName;       // print the method name with debug bit 8
    bool beginsJournal;   // call begin() before the work
    bool resultsAlways;   // store "results" even when the work failed
};

// The work of one method: reads `params`, runs the manager operation with the
// journal, fills `results` (left undefined when the method returns no data).
// Returns whether the operation succeeded.
using RpcWork = std::function<bool(const QJsonObject& params, OV2Journals& journal,
                                   QJsonValue& results)>;

void runRpcMethod(const RpcMethodSpec& entry, QJsonObject* retObject,
                  const QJsonObject& cmdObject, OV2Cabinet* envObject, const RpcWork& work);

// The method table: one entry per antivirus method, looked up by name.
const RpcMethodSpec& rpcMethodSpec(const char* name);
