/*
 * Finds processes by reading the files and links of a proc tree. A search tests every directory
 * under the root, by executable path when the name holds a slash and by command name otherwise,
 * and turns matches into JSON records. A separate helper reads one process's parent and name from
 * its stat file. Processes can end between two reads, so results are a snapshot.
 */
#include "ov2procfind.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ov2file.h"
#include "ov2utils.h"

namespace {

// Target of a symbolic link, at most 4095 bytes. False when the link cannot be
// read: no permission, or a kernel thread without an executable.
bool readLinkTarget(const QString& path, QString* target) {
    // readlink adds no terminating zero, so the returned length alone bounds the target.
    char buffer[4096];
    const ssize_t length =
        ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer - 1);
    if (length < 0) return false;
    *target = QFile::decodeName(QByteArray(buffer, static_cast<int>(length)));
    return true;
}

// trimmed() drops the newline that ends comm. The kernel cuts comm to 15 bytes, so a longer name
// matches only in its cut form.
bool matchesName(const QString& entryDir, const QString& name) {
    return QString::fromUtf8(OV2File::readAll(entryDir + QStringLiteral("/comm"))).trimmed() ==
           name;
}

// Compared as exact text: a path that reaches the program through a link does not match.
bool matchesExecutable(const QString& entryDir, const QString& path) {
    QString target;
    return readLinkTarget(entryDir + QStringLiteral("/exe"), &target) && target == path;
}

QJsonObject processRecord(const QString& entryName, const QString& entryDir) {
    const QByteArray raw = OV2File::readAll(entryDir + QStringLiteral("/cmdline"));
    // Arguments are separated by zero bytes: "ls\0-l\0" becomes "ls -l " and, trimmed, "ls -l".
    QByteArray joined = raw;
    joined.replace('\0', ' ');

    QJsonObject record;
    record.insert(QStringLiteral("pid"), entryName.toInt(nullptr, 10));
    record.insert(QStringLiteral("cmdargs"), toJsonArray(raw.split('\0'), true));
    record.insert(QStringLiteral("cmdline"), QString::fromUtf8(joined).trimmed());
    return record;
}

}  // namespace

QJsonArray findProcessIn(const QString& procRoot, const QString& name) {
    const bool byExecutable = name.contains(QLatin1Char('/'));
    const QDir root(procRoot);
    // Dirs includes links to directories, so "self" is examined too.
    QStringList entries =
        root.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    // Text order, not numeric: "10" comes before "9".
    std::sort(entries.begin(), entries.end());

    QJsonArray found;
    for (const QString& entry : entries) {
        const QString entryDir = root.filePath(entry);
        const bool match =
            byExecutable ? matchesExecutable(entryDir, name) : matchesName(entryDir, name);
        if (match) found.append(processRecord(entry, entryDir));
    }
    return found;
}

QJsonArray findProcess(const QString& name) {
    return findProcessIn(QStringLiteral("/proc/"), name);
}

bool processParentAndName(int pid, int* parent, QByteArray* name) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* file = fopen(path, "re");
    if (!file) return false;
    char buffer[512];
    const size_t n = fread(buffer, 1, sizeof buffer - 1, file);
    fclose(file);
    buffer[n] = '\0';
    // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses,
    // so it ends at the last ')'.
    const char* open = strchr(buffer, '(');
    const char* close = strrchr(buffer, ')');
    // Also rejects an empty read, where neither parenthesis is found.
    if (!open || !close || close < open) return false;
    *name = QByteArray(open + 1, int(close - open - 1));
    char state = 0;
    // For "7 (a) b) S 1" the name is "a) b", and the scan after it gives state S and parent 1.
    // *name is already set if this scan fails.
    return sscanf(close + 1, " %c %d", &state, parent) == 2;
}
