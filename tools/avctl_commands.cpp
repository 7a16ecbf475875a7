#include "avctl_commands.h"

#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "ov2file.h"
#include "ov2fixedpath.h"
#include "ov2rpcclient.h"

namespace avctl {
namespace {

void printOut(const QByteArray& text) {
    fwrite(text.constData(), 1, size_t(text.size()), stdout);
    fflush(stdout);
}

void printErr(const QString& text) {
    QByteArray bytes = (text + QLatin1Char('\n')).toLocal8Bit();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

const char kDescription[] =
    "Sends one request to the antivirus service and prints the reply as JSON.\n"
    "\n"
    "  avctl [options] METHOD [PARAMS-JSON]\n"
    "\n"
    "METHOD is a method name such as clamav_scan_running or help_interfaces;\n"
    "PARAMS-JSON, when given, must be a JSON object and is sent as \"params\".\n"
    "\n"
    "Exit status: 0 when the reply's err is 0, 1 for any other err,\n"
    "2 when the service cannot be reached, the reply is not a datagram,\n"
    "or the arguments are wrong.";

}  // namespace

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
    parser.addOption(cfgOption);
    parser.addOption(socketOption);
    parser.addOption(timeoutOption);
    parser.addPositionalArgument(QStringLiteral("METHOD"), QStringLiteral("Method name."));
    parser.addPositionalArgument(QStringLiteral("PARAMS-JSON"),
                                 QStringLiteral("Parameters as a JSON object (optional)."),
                                 QStringLiteral("[PARAMS-JSON]"));
    if (!parser.parse(arguments)) {
        printErr(parser.errorText());
        return kNoService;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        printOut(parser.helpText().toLocal8Bit());
        return kOk;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty() || positional.size() > 2) {
        printErr(QStringLiteral("usage: avctl [options] METHOD [PARAMS-JSON]  (see --help)"));
        return kNoService;
    }

    QString socketName = parser.value(socketOption);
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

    QJsonObject request{{QStringLiteral("cmd"), positional.at(0)}};
    if (positional.size() == 2) {
        QJsonParseError error;
        QJsonDocument doc = QJsonDocument::fromJson(positional.at(1).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            printErr(QStringLiteral("PARAMS-JSON must be a JSON object"));
            return kNoService;
        }
        request.insert(QStringLiteral("params"), doc.object());
    }

    bool ok = false;
    int timeoutSeconds = parser.value(timeoutOption).toInt(&ok);
    if (!ok || timeoutSeconds <= 0) timeoutSeconds = 60;

    OV2RpcClient client;
    QJsonObject reply;
    if (!client.connectTo(socketName) || !client.call(request, reply, timeoutSeconds * 1000)) {
        printErr(QStringLiteral("avctl: ") + client.errorString());
        return kNoService;
    }
    printOut(QJsonDocument(reply).toJson(QJsonDocument::Indented));
    if (!reply.value(QStringLiteral("err")).isDouble()) return kServiceError;
    return reply.value(QStringLiteral("err")).toInt() == 0 ? kOk : kServiceError;
}

}  // namespace avctl
