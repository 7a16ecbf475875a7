/*
 * Turns reply codes and method rows into the English text that avctl prints. Both lookups scan
 * their table from the top and take the first match. A failed reply goes through describeReply,
 * which gets the meaning from codeText. A method name goes through findMethodText, and the row it
 * returns is what methodUsage lays out. The tables are constant, so calls share no changing state
 * and need no order.
 */
#include "avctl_texts.h"

#include <QJsonValue>
#include <algorithm>
#include <cstring>
#include <iterator>

#include "replycodes.h"
#include "restorecodes.h"

namespace avctl {
namespace {

struct CodeText {
    int code;
    const char* text;
};

// No text here may be empty: describeReply takes an empty result from codeText to mean an unknown
// code.
const CodeText kCodes[] = {
    {replycodes::kOk, "success"},
    {replycodes::kSettingMissing, "a needed setting is missing (avctl set isolation=FOLDER)"},
    {replycodes::kAlreadyRunning, "already running"},
    {replycodes::kNoSuchMethod, "no such method"},
    {replycodes::kCheckFailed, "a check failed"},
    {replycodes::kAddFailed, "adding a record failed"},
    {replycodes::kStatementFailed, "a database statement failed"},
    {restorecodes::kPartlyRestored, "some files were restored, the others' records stay"},
    {replycodes::kExists, "already exists"},
    {replycodes::kNotFound, "not found"},
    {replycodes::kBadParameter, "missing or invalid parameter"},
    {replycodes::kFailed, "the operation failed without saying why"},
    {replycodes::kReserved, "reserved code"},
};

// The framework's own method, answered by every service whatever its table.
const MethodText kHelpInterfaces = {
    "help_interfaces",
    0,
    nullptr,
    "",
    "describe every method of the service (in Chinese; avctl help shows English)",
    {{"cmd", "string", "", "", "accepted but ignored: every method is described"}},
    "",
    "an object: method name -> its usage object"};

}  // namespace

const std::vector<MethodText>& methodTexts() {
    // Built once, on the first call, and never changed afterwards, so the row pointers that
    // findMethodText hands out stay valid until the program exits.
    static const std::vector<MethodText> table = [] {
        std::vector<MethodText> rows{kHelpInterfaces};
        rows.insert(rows.end(), std::begin(methodtable::kMethods), std::end(methodtable::kMethods));
        return rows;
    }();
    return table;
}

// The match is exact and case-sensitive; an unknown name gives nullptr, which must be checked
// before methodUsage dereferences the row.
const MethodText* findMethodText(const QString& name) {
    for (const MethodText& m : methodTexts())
        if (name == QLatin1String(m.name)) return &m;
    return nullptr;
}

QString codeText(int code) {
    for (const CodeText& c : kCodes)
        if (c.code == code) return QString::fromUtf8(c.text);
    return QString();
}

QString describeReply(const QJsonObject& reply) {
    const QJsonValue err = reply.value(QStringLiteral("err"));
    // A missing err and one sent as a string both stop here; otherwise toInt() would turn them
    // into 0 and the line would report success.
    if (!err.isDouble()) return QStringLiteral("the reply carries no code");
    const int code = err.toInt();
    QString line = QStringLiteral("error ") + QString::number(code);
    const QString meaning = codeText(code);
    line += meaning.isEmpty() ? QStringLiteral(" (a code this avctl does not know)")
                              : QStringLiteral(" (") + meaning + QLatin1Char(')');
    const QString message = reply.value(QStringLiteral("errmsg")).toString();
    if (message.isEmpty()) return line;
    // The meaning goes by the code alone; the service's words follow as they are.
    return line + QStringLiteral(" [") + message + QLatin1Char(']');
}

QString methodUsage(const MethodText& method) {
    const QString name = QString::fromUtf8(method.name);
    QString text = name + QStringLiteral("  ") + QString::fromUtf8(method.en) + QLatin1Char('\n');
    // Parameters end at the first null name. The bound is tested first, so a row using all
    // kMaxParams slots is not read past its end.
    int count = 0;
    while (count < methodtable::kMaxParams && method.params[count].name) ++count;
    if (count == 0) {
        text += QStringLiteral("    parameters: none\n");
    } else {
        text += QStringLiteral("    parameters:\n");
        // Columns are as wide as their longest entry: with names of 4 and 9 characters, the
        // shorter gets 5 spaces of padding. strlen counts bytes, so alignment relies on ASCII
        // names and types.
        int nameWidth = 0, typeWidth = 0;
        for (int i = 0; i < count; ++i) {
            nameWidth = std::max(nameWidth, int(strlen(method.params[i].name)));
            typeWidth = std::max(typeWidth, int(strlen(method.params[i].type)));
        }
        // The three-argument arg() substitutes all at once, so a "%1" inside a description is left
        // as it is.
        for (int i = 0; i < count; ++i)
            text += QStringLiteral("      %1  %2  %3\n")
                        .arg(QString::fromUtf8(method.params[i].name).leftJustified(nameWidth),
                             QString::fromUtf8(method.params[i].type).leftJustified(typeWidth),
                             QString::fromUtf8(method.params[i].en));
    }
    // results and example may be empty, which drops that part, but not null, since they are
    // dereferenced here.
    if (*method.results)
        text += QStringLiteral("    results: ") + QString::fromUtf8(method.results) +
                QLatin1Char('\n');
    text += QStringLiteral("    example: avctl ") + name;
    if (*method.example)
        text += QStringLiteral(" '") + QString::fromUtf8(method.example) + QLatin1Char('\'');
    return text + QLatin1Char('\n');
}

}  // namespace avctl
