// avctl help [METHOD]: the usage of the service's methods in English (from the
// method table the service answers from, through avctl_texts), for the methods
// the running service offers.
// A method the service offers but the table does not know is shown with the
// service's own comment. --json prints the service's own description.
// Runs on the client's main thread.
#include <QJsonObject>

#include "avctl_commands.h"
#include "avctl_texts.h"

namespace avctl {
namespace {

QString unknownUsage(const QString& name, const QJsonObject& usage) {
    const QString comment = usage.value(QStringLiteral("comment")).toString();
    return name + QStringLiteral("  (no English description in this avctl") +
           (comment.isEmpty() ? QString() : QStringLiteral("; the service says: ") + comment) +
           QStringLiteral(")\n");
}

int runHelp(CommandContext& context) {
    if (context.args.size() > 1) {
        printError(QStringLiteral("avctl: usage: help [METHOD]"));
        return kNoService;
    }
    QJsonObject reply;
    int exitCode = kOk;
    if (!request(context, QStringLiteral("help_interfaces"), QJsonObject(), reply, &exitCode))
        return exitCode;
    if (exitCodeFor(reply) != kOk) {
        if (context.json) printJson(reply);
        printReplyError(reply);
        return kServiceError;
    }
    const QJsonObject description = reply.value(QStringLiteral("results")).toObject();

    if (context.args.size() == 1) {
        const QString name = context.args.at(0);
        if (!description.contains(name)) {
            printError(QStringLiteral("avctl: the service has no method named ") + name);
            return kNoService;
        }
        const QJsonObject usage = description.value(name).toObject();
        if (context.json) {
            printJson(usage);
        } else {
            const MethodText* text = findMethodText(name);
            printOut((text ? methodUsage(*text) : unknownUsage(name, usage)).toLocal8Bit());
        }
        return kOk;
    }

    if (context.json) {
        printJson(description);
        return kOk;
    }
    // The table's order first (related methods together), then anything the
    // table does not know.
    QString out;
    for (const MethodText& text : methodTexts())
        if (description.contains(QString::fromUtf8(text.name)))
            out += methodUsage(text) + QLatin1Char('\n');
    for (auto it = description.begin(); it != description.end(); ++it)
        if (!findMethodText(it.key())) out += unknownUsage(it.key(), it->toObject()) + '\n';
    printOut(out.toLocal8Bit());
    return kOk;
}

}  // namespace

AVCTL_COMMAND({"help", "help [METHOD]  every method's parameters, types and an example; or one",
               runHelp});

}  // namespace avctl
