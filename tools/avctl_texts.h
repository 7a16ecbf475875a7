// The client's English texts: what each reply code of the service means (the
// service's own Chinese messages are shown as they are, never matched), and
// the usage of every method (parameters, types, an example), read from the
// method table the service answers from (methodtable.h). The service's wire
// texts stay as they are; avctl shows its English beside them. Constant data,
// safe from any thread.
#pragma once

#include <QJsonObject>
#include <QString>
#include <vector>

#include "methodtable.h"

namespace avctl {

// One method's row: its English fields are `en` (one line), the parameters'
// `type` and `en`, `example` and `results`.
using MethodText = methodtable::Method;

// Every method of the service, in the order `avctl help` lists them: the
// framework's help_interfaces, then the rows of the method table.
const std::vector<MethodText>& methodTexts();
const MethodText* findMethodText(const QString& name);

// What a reply code means ("missing or invalid parameter"); empty for a code
// the table does not know.
QString codeText(int code);
// One line for a failed reply: the code, its meaning (by the code alone, never
// by the message) and the service's own text, e.g.
//   error 9995 (missing or invalid parameter) [缺少参数: path]
QString describeReply(const QJsonObject& reply);

// The usage of one method as printed by `avctl help METHOD` (lines ending in '\n').
QString methodUsage(const MethodText& method);

}  // namespace avctl
