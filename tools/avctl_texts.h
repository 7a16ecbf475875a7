// The client's English texts, in one table: what each reply code of the
// service means (the service's own Chinese messages are shown as they are,
// never matched), and the usage of every method (parameters, types, an example). The service's wire
// texts stay as they are; avctl shows its English beside them. Constant data,
// safe from any thread.
#pragma once

#include <QJsonObject>
#include <QString>
#include <vector>

namespace avctl {

struct ParamText {
    const char* name;
    const char* type;  // "string", "integer", "array of integers", "object", ...
    const char* text;
};

struct MethodText {
    const char* name;
    const char* summary;  // one line
    std::vector<ParamText> params;
    const char* example;  // PARAMS-JSON for `avctl METHOD PARAMS-JSON`, or "" for none
    const char* results;  // what "results" holds, or "" when the reply has none
};

// Every method of the service, in the order `avctl help` lists them.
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
