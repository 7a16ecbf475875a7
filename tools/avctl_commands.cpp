/*
 * Turns a command line into either one of the registered commands or a raw method call to the
 * service. Commands sit in a registry shared by registerCommand and run; run builds its option set
 * and help text from it, so registration must be finished before run starts. run then settles the
 * arguments, the socket name and the time-out in that order, and connects only once these are
 * known. A command gets the connected client in a CommandContext and works through request and the
 * print helpers, while a method call sends its JSON directly and prints the raw reply.
 */
#include "avctl_commands.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "ov2file.h"
#include "ov2fixedpath.h"
#include "ov2rpcclient.h"
#include "avctl_texts.h"

namespace avctl {
// Writes by explicit size, so a NUL inside the text does not cut it short. The flush puts stdout's
// bytes out before anything the caller writes to stderr next.
void printOut(const QByteArray& text) {
    fwrite(text.constData(), 1, size_t(text.size()), stdout);
    fflush(stdout);
}

namespace {

void printErr(const QString& text) { printError(text); }

// The registry is created on first call, so registering works even while another source file's
// static objects are still being initialised.
std::vector<Command>& commands() {
    static std::vector<Command> registry;
    return registry;
}

// Matches the exact name, case included; of two commands with the same name the one registered
// first wins. The pointer aims into the registry's vector, so a later registerCommand may leave it
// dangling.
const Command* findCommand(const QString& name) {
    for (const Command& c : commands())
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

// The exit statuses are spelled out as numbers here, so this text has to change along with the
// constants that run and exitCodeFor return.
const char kDescription[] =
    "Talks to the antivirus service over its local socket.\n"
    "\n"
    "  avctl [options] METHOD [PARAMS-JSON]\n"
    "  avctl [options] COMMAND [ARGS...]\n"
    "\n"
    "METHOD is a method name such as clamav_scan_running or help_interfaces;\n"
    "PARAMS-JSON, when given, must be a JSON object and is sent as \"params\".\n"
    "The reply is printed on stdout as the service sent it (one line of JSON);\n"
    "when its err is not 0, what the code means goes to stderr.\n"
    "avctl help METHOD shows a method's parameters and an example.\n"
    "\n"
    "Exit status: 0 when the reply's err is 0, 1 for any other err,\n"
    "2 when the service cannot be reached, the reply is not a datagram,\n"
    "or the arguments are wrong.";

}  // namespace

// The result is always true, which lets a call serve as the initialiser of a static variable.
bool registerCommand(const Command& command) {
    commands().push_back(command);
    return true;
}

void printJson(const QJsonObject& object) {
    printOut(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

void printLine(const QString& text) { printOut((text + QLatin1Char('\n')).toLocal8Bit()); }

void printError(const QString& text) {
    QByteArray bytes = (text + QLatin1Char('\n')).toLocal8Bit();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

void printReplyError(const QJsonObject& reply) {
    printError(QStringLiteral("avctl: ") + describeReply(reply));
}

// A reply whose err is missing or is not a number counts as a service error, so a malformed reply
// is not taken for success.
int exitCodeFor(const QJsonObject& reply) {
    if (!reply.value(QStringLiteral("err")).isDouble()) return kServiceError;
    return reply.value(QStringLiteral("err")).toInt() == 0 ? kOk : kServiceError;
}

// True means only that a reply arrived; its err may still be non-zero, so callers check
// exitCodeFor as well. On failure the reason is already printed, and exitCode, which may be null,
// is set only then.
bool request(CommandContext& context, const QString& method, const QJsonObject& params,
             QJsonObject& reply, int* exitCode) {
    QJsonObject message{{QStringLiteral("cmd"), method}};
    // Empty parameters are left out of the message altogether rather than sent as an empty object.
    if (!params.isEmpty()) message.insert(QStringLiteral("params"), params);
    if (context.client.call(message, reply, context.timeoutMs)) return true;
    printError(QStringLiteral("avctl: ") + context.client.errorString());
    if (exitCode) *exitCode = kNoService;
    return false;
}

// Fetches the last count records in two calls: one for the total, one for the window at the end.
// An empty list can mean no records, no connection or an error reply; only a failed call prints a
// reason here.
QList<QJsonObject> lastRecords(CommandContext& context, const QString& method, int count) {
    QList<QJsonObject> records;
    QJsonObject reply;
    // This one-record page is requested just for the reccount that comes with it.
    if (!request(context, method,
                 QJsonObject{{QStringLiteral("page"), 1}, {QStringLiteral("ofpage"), 1}}, reply,
                 nullptr) ||
        exitCodeFor(reply) != kOk)
        return records;
    const int total =
        reply.value(QStringLiteral("results")).toObject().value(QStringLiteral("reccount")).toInt();
    if (total <= 0) return records;
    // The window counts in records: it starts at the first record shown.
    const int first = std::max(1, total - count + 1);
    // With 25 records and a count of 10, first is 16 and the reply covers 16 to 25. With 3 records
    // the sum gives -6, which is raised to 1, so all 3 are asked for.
    if (!request(context, method,
                 QJsonObject{{QStringLiteral("page"), first}, {QStringLiteral("ofpage"), count}},
                 reply, nullptr) ||
        exitCodeFor(reply) != kOk)
        return records;
    for (const QJsonValue& value : reply.value(QStringLiteral("results"))
                                       .toObject()
                                       .value(QStringLiteral("records"))
                                       .toArray())
        records.append(value.toObject());
    return records;
}

int run(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    parser.addHelpOption();
    QCommandLineOption cfgOption(
        QStringList{QStringLiteral("cfg")},
        QStringLiteral("Service configuration file whose localagentid names the socket "
                       "(default: the service's default configuration file)."),
        QStringLiteral("file"));
    QCommandLineOption socketOption(
        QStringList{QStringLiteral("socket")},
        QStringLiteral("Socket to connect to; overrides the configuration file."),
        QStringLiteral("name"));
    QCommandLineOption timeoutOption(
        QStringList{QStringLiteral("timeout")},
        QStringLiteral("Seconds to wait for the reply (default 60)."), QStringLiteral("seconds"),
        QStringLiteral("60"));
    QCommandLineOption jsonOption(
        QStringList{QStringLiteral("json")},
        QStringLiteral("Print the service's JSON replies instead of tables and sentences."));
    QCommandLineOption listOption(
        QStringList{QStringLiteral("list")},
        QStringLiteral("Print the names of the commands and methods, one a line (for shell "
                       "completion; needs no service)."));
    QCommandLineOption listKeysOption(
        QStringList{QStringLiteral("list-keys")},
        QStringLiteral("Print the settings keys that set takes, one a line (for shell "
                       "completion; needs no service)."));
    parser.addOption(cfgOption);
    parser.addOption(listOption);
    parser.addOption(listKeysOption);
    parser.addOption(socketOption);
    parser.addOption(timeoutOption);
    parser.addOption(jsonOption);
    // The commands' own options; a name two commands share is offered once.
    QStringList commandOptions;
    for (const Command& c : commands()) {
        // For a shared name the command registered first decides whether the option takes a value
        // and which command the help shows, so commands sharing an option must agree on its form.
        for (const CommandOption& o : c.options) {
            const QString name = QString::fromUtf8(o.name);
            if (commandOptions.contains(name)) continue;
            commandOptions << name;
            parser.addOption(QCommandLineOption(
                QStringList{name},
                QStringLiteral("(%1) ").arg(QString::fromUtf8(c.name)) + QString::fromUtf8(o.help),
                o.valueName ? QString::fromUtf8(o.valueName) : QString()));
        }
    }
    QString commandList;
    for (const Command& c : commands())
        commandList += QStringLiteral("\n  ") + QString::fromUtf8(c.usage);
    // Replaces the description set above; it has to happen before helpText is built.
    if (!commandList.isEmpty())
        parser.setApplicationDescription(QString::fromUtf8(kDescription) +
                                         QStringLiteral("\n\nCommands:") + commandList);
    parser.addPositionalArgument(QStringLiteral("METHOD"),
                                 QStringLiteral("Method name, or one of the commands."));
    parser.addPositionalArgument(QStringLiteral("PARAMS-JSON"),
                                 QStringLiteral("Parameters as a JSON object (optional)."),
                                 QStringLiteral("[PARAMS-JSON]"));
    // parse reports errors back instead of ending the process as process would, so the exit status
    // stays in this function's hands. That is also why --help is handled by hand below.
    if (!parser.parse(arguments)) {
        printErr(parser.errorText());
        return kNoService;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        printOut(parser.helpText().toLocal8Bit());
        return kOk;
    }
    // Both listings return before any socket name is looked up, so completion works with no
    // configuration and no running service.
    if (parser.isSet(listOption)) {
        QByteArray names;
        for (const Command& c : commands()) names += QByteArray(c.name) + '\n';
        for (const MethodText& m : methodTexts()) names += QByteArray(m.name) + '\n';
        printOut(names);
        return kOk;
    }
    if (parser.isSet(listKeysOption)) {
        printOut(settingKeyNames().join(QLatin1Char('\n')).toUtf8() + '\n');
        return kOk;
    }
    const QStringList positional = parser.positionalArguments();
    // Commands are looked up first, so a command hides a service method of the same name.
    const Command* command = positional.isEmpty() ? nullptr : findCommand(positional.at(0));
    // Only a method call is limited to one or two arguments; a command receives however many there
    // are and judges them itself.
    if (!command && (positional.isEmpty() || positional.size() > 2)) {
        printErr(QStringLiteral("usage: avctl [options] METHOD [PARAMS-JSON]  (see --help)"));
        return kNoService;
    }

    QStringList givenOptions;
    QMap<QString, QStringList> givenValues;
    // The parser accepts each command's options everywhere, so ownership is checked here. For a
    // method call there is no command, owned stays false, and any command option is refused.
    for (const QString& name : commandOptions) {
        if (!parser.isSet(name)) continue;
        bool owned = false;
        if (command)
            for (const CommandOption& o : command->options)
                owned = owned || name == QLatin1String(o.name);
        if (!owned) {
            printErr(QStringLiteral("avctl: --%1 is not an option of %2 (see --help)")
                         .arg(name, positional.isEmpty() ? QStringLiteral("a method call")
                                                         : positional.at(0)));
            return kNoService;
        }
        givenOptions << name;
        const QStringList values = parser.values(name);
        // A plain flag has no values and appears only in givenOptions; an option given several
        // times keeps all its values.
        if (!values.isEmpty()) givenValues.insert(name, values);
    }

    QString socketName = parser.value(socketOption);
    // The configuration file is read only when --socket gave no name.
    if (socketName.isEmpty()) {
        QString cfg = parser.value(cfgOption);
        if (cfg.isEmpty()) cfg = fixedPath(QStringLiteral("/vorn/etc/clamav/config.json"));
        socketName = OV2File::readJsonObject(cfg).value(QStringLiteral("localagentid")).toString();
        if (socketName.isEmpty()) {
            printErr(QStringLiteral("no socket: give --socket, or --cfg naming a configuration "
                                    "with localagentid (tried ") +
                     cfg + QStringLiteral(")"));
            return kNoService;
        }
    }

    bool ok = false;
    int timeoutSeconds = parser.value(timeoutOption).toInt(&ok);
    // Text that is not a number, zero and negative values all fall back to 60 seconds instead of
    // being refused.
    if (!ok || timeoutSeconds <= 0) timeoutSeconds = 60;

    if (command) {
        OV2RpcClient client;
        if (!client.connectTo(socketName)) {
            printErr(QStringLiteral("avctl: ") + client.errorString());
            return kNoService;
        }
        const QStringList args = positional.mid(1);
        const int timeoutMs = timeoutSeconds * 1000;
        // Initialised by position, so the order here must follow the order of the fields in
        // CommandContext.
        CommandContext context{client,    args,         parser.isSet(jsonOption),
                               timeoutMs, givenOptions, givenValues};
        return command->run(context);
    }

    // This local hides the function request, so the call below goes straight to the client.
    QJsonObject request{{QStringLiteral("cmd"), positional.at(0)}};
    if (positional.size() == 2) {
        QJsonParseError error;
        QJsonDocument doc = QJsonDocument::fromJson(positional.at(1).toUtf8(), &error);
        // Checked before connecting, so bad parameters are reported even when the service is down.
        // Valid JSON such as [1] is refused too, because it is not an object.
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            printErr(QStringLiteral("PARAMS-JSON must be a JSON object"));
            return kNoService;
        }
        request.insert(QStringLiteral("params"), doc.object());
    }

    OV2RpcClient client;
    QJsonObject reply;
    // The call is tried only after a successful connect, so errorString describes whichever step
    // failed.
    if (!client.connectTo(socketName) || !client.call(request, reply, timeoutSeconds * 1000)) {
        printErr(QStringLiteral("avctl: ") + client.errorString());
        return kNoService;
    }
    // Passed on unchanged for scripts; the explanation is for the person.
    printOut(client.lastReplyText() + '\n');
    if (exitCodeFor(reply) != kOk) printReplyError(reply);
    return exitCodeFor(reply);
}

}  // namespace avctl
