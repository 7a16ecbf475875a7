// The commands of the avctl client. `avctl METHOD [PARAMS-JSON]` sends one raw
// request; named commands (scan, update, missions, ...) live in their own files
// tools/avctl_<feature>.cpp and register themselves with AVCTL_COMMAND, so adding
// one touches no other file. Runs on the client's main thread only.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class OV2RpcClient;

namespace avctl {

enum ExitCode { kOk = 0, kServiceError = 1, kNoService = 2 };

// What a named command gets: a connected client, its arguments (after the
// command's name), whether output should be raw JSON (--json), and which of
// the command's own options were given.
struct CommandContext {
    OV2RpcClient& client;
    QStringList args;
    bool json = false;
    int timeoutMs = 60000;
    QStringList options;  // names (without "--") of the command's own options that were given
    // The values of the given options that take one, in the order given
    // (`--exclude A --exclude B`: {"exclude": [A, B]}).
    QMap<QString, QStringList> optionValues;

    bool option(const char* name) const { return options.contains(QLatin1String(name)); }
    QStringList values(const char* name) const { return optionValues.value(QLatin1String(name)); }
};

// An option that only one command takes (`avctl scan --detach PATH`). It may
// stand anywhere on the command line, like the common options.
struct CommandOption {
    const char* name;  // without "--"
    const char* help;  // for --help
    // The name of its value for --help (`--exclude <pattern>`), for an option
    // that takes one and may be given again; nullptr for a switch.
    const char* valueName = nullptr;
};

struct Command {
    const char* name;
    const char* usage;  // one line for --help: "scan PATH  scan a path, show progress"
    std::function<int(CommandContext&)> run;
    std::vector<CommandOption> options = {};
};

// Registers a named command at start-up; returns true so it can initialise a static.
bool registerCommand(const Command& command);
#define AVCTL_CONCAT2(a, b) a##b
#define AVCTL_CONCAT(a, b) AVCTL_CONCAT2(a, b)
#define AVCTL_COMMAND(...) \
    static const bool AVCTL_CONCAT(avctlRegistered_, __LINE__) = ::avctl::registerCommand(__VA_ARGS__)

// Helpers for commands.
// Sends {"cmd": method, "params": params}; on failure to talk prints why and
// returns false with exitCode set to kNoService.
bool request(CommandContext& context, const QString& method, const QJsonObject& params,
             QJsonObject& reply, int* exitCode);
// The records at the end of a listing (clamav_log_alload,
// clamav_quarantined_alload): at most `count`, oldest first. The listing is
// asked once for its count, then for its last window; none when the service
// cannot list them.
QList<QJsonObject> lastRecords(CommandContext& context, const QString& method, int count);
// Prints a reply as indented JSON on stdout.
void printJson(const QJsonObject& object);
// Prints bytes on stdout as they are.
void printOut(const QByteArray& text);
// Prints a line on stdout / stderr (local encoding).
void printLine(const QString& text);
void printError(const QString& text);
// Prints "avctl: " and the reply's code, its English meaning and the
// service's own message on stderr.
void printReplyError(const QJsonObject& reply);
// Exit code for a reply: 0 when err is 0, else 1.
int exitCodeFor(const QJsonObject& reply);

// The settings keys `avctl set` takes, in the order `avctl settings` shows them.
QStringList settingKeyNames();

// Runs avctl with the given argument list (argv[0] first); returns the exit status.
int run(const QStringList& arguments);

}  // namespace avctl
