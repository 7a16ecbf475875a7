// A scan log's coverage report as avctl shows it: what became of every file
// the run met (`coverage` of clamav_log_alload and clamav_log_files), one
// labelled count a row, and the log's coverage warning (`warning`,
// `warningtext`). Labels and the warning's English go by the keys and codes of
// replycodes.h `coverage::` alone; a key this avctl does not know is still
// shown, under its own name. Pure functions of the reply, for the client's
// main thread.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace avctl {

struct CoverageRow {
    QString label;  // English, e.g. "not scanned: symbolic link", "excluded: *.iso"
    qint64 count;
};

// The report's counts in the order a person reads them: clean, unchanged,
// rechecked, infected, then each error kind, each reason for not scanning
// fully, each exclusion rule, and last whatever this avctl does not know.
QList<CoverageRow> coverageRows(const QJsonObject& coverage);
// The rows as lines: labels padded to the widest, counts aligned on the right,
// each line starting with `indent`.
QStringList coverageTable(const QJsonObject& coverage, const QString& indent);

// A log's warning code ("" for none, coverage::kWarningNoFiles, ...).
QString coverageWarning(const QJsonObject& log);
// One line for a log's warning: the code, its English meaning by the code and
// the service's own text, e.g.
//   nofiles: the scan covered no file (...) [覆盖警告：...]
// Empty when the log has none.
QString coverageWarningLine(const QJsonObject& log);

}  // namespace avctl
