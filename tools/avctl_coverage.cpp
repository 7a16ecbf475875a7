/*
 * Turns the coverage object of a scan log into labelled rows, and its warning fields into one line
 * of English. Constant tables tie the service's keys to the words shown, and their order sets the
 * order of the rows. coverageRows walks these tables first, then picks up the keys they lack, so a
 * count from a newer service still appears under its own key. coverageTable lays those rows out as
 * aligned lines. Nothing is printed or kept between calls.
 */
#include "avctl_coverage.h"

#include <QJsonValue>
#include <algorithm>
#include <iterator>

#include "avctl_scan.h"
#include "replycodes.h"

namespace avctl {
namespace {

struct Label {
    const char* key;
    const char* text;
};

// The file counts at the top of the report, which the service always gives.
const Label kFileCounts[] = {
    {coverage::kClean, "clean"},
    {coverage::kUnchanged, "unchanged (skipped)"},
    {coverage::kRechecked, "rechecked (unchanged, verdict due again)"},
    {coverage::kInfected, "infected"},
};
// These keys are looked up inside the errors object, not at the top of the report. A kind missing
// here still gets a row, made of the group's prefix and its key.
const Label kErrorKinds[] = {
    {coverage::kErrorFolder, "error: a folder could not be read"},
    {coverage::kErrorVanished, "error: gone before its scan"},
    {coverage::kErrorScanner, "error: the scanner reported an error"},
    {coverage::kErrorNoScanner, "error: no scanner could be reached"},
};
const Label kNotScannedReasons[] = {
    {coverage::kMaxFileSize, "not scanned: larger than the daemon's MaxFileSize"},
    {coverage::kMaxScanSize, "not fully scanned: larger than the daemon's MaxScanSize"},
    {coverage::kArchiveLimit, "not fully scanned: a limit reached inside (an archive)"},
    {coverage::kOver2GiB, "not scanned: over 2 GiB, more than a daemon reads"},
    {coverage::kSpecial, "not scanned: a pipe, socket or device"},
    {coverage::kLink, "not scanned: a symbolic link"},
    {coverage::kUnscannable, "not scanned: the scanner cannot take it"},
};

// A nested object of counts with the table that labels it. The tables differ in length, so
// labelCount has to match the array behind labels.
struct Group {
    const char* key;
    const char* prefix;  // for a key of the group this avctl has no label for
    const Label* labels;
    int labelCount;
};
const Group kGroups[] = {
    {coverage::kErrors, "error: ", kErrorKinds, int(std::size(kErrorKinds))},
    {coverage::kNotScanned, "not scanned: ", kNotScannedReasons,
     int(std::size(kNotScannedReasons))},
};

// Goes through double because toInt() gives 0 for a number outside the range of int. A missing or
// non-numeric value counts as 0.
qint64 countOf(const QJsonValue& value) { return qint64(value.toDouble()); }

// The rows of one group: the known keys in the table's order, then the others.
void addGroup(QList<CoverageRow>& rows, const QJsonObject& counts, const Group& group) {
    // A known key absent from the object gets no row, while one present with a count of 0 does.
    for (int i = 0; i < group.labelCount; ++i) {
        const QString key = QLatin1String(group.labels[i].key);
        if (counts.contains(key))
            rows.append({QString::fromUtf8(group.labels[i].text), countOf(counts.value(key))});
    }
    // Second pass for keys outside the table. QJsonObject iterates in key order, so these rows
    // come out sorted by key.
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        bool known = false;
        for (int i = 0; i < group.labelCount; ++i)
            known = known || it.key() == QLatin1String(group.labels[i].key);
        if (!known)
            rows.append({QString::fromUtf8(group.prefix) + oneLine(it.key()), countOf(*it)});
    }
}

// The exclusion rules: each pattern as it was written, the size limit last.
void addExcluded(QList<CoverageRow>& rows, const QJsonObject& byRule) {
    // Held back until the loop ends, since key order could put a size rule among the patterns.
    QList<CoverageRow> sizeRules;
    for (auto it = byRule.begin(); it != byRule.end(); ++it) {
        const QString rule = it.key();
        // The size limit follows the prefix within the key itself. sizeof also counts the closing
        // NUL, hence the minus 1: a prefix of 5 characters has size 6, and mid(5) leaves the
        // digits. This needs the constant to be a char array; with a pointer, sizeof would give
        // the pointer's size.
        if (rule.startsWith(QLatin1String(coverage::kExcludeSizeRule)))
            sizeRules.append({QStringLiteral("excluded: larger than %1 bytes")
                                  .arg(rule.mid(int(sizeof coverage::kExcludeSizeRule) - 1)),
                              countOf(*it)});
        else
            rows.append({QStringLiteral("excluded: ") + oneLine(rule), countOf(*it)});
    }
    rows.append(sizeRules);
}

struct WarningText {
    const char* code;
    const char* text;
};
const WarningText kWarnings[] = {
    {coverage::kWarningNoFiles,
     "the scan covered no file (a share not mounted, or permissions changed?)"},
    {coverage::kWarningFewFiles,
     "the scan covered under half the files of the last full scan of this folder (a share "
     "not mounted, or permissions changed?)"},
};

}  // namespace

// An empty object still yields the four file counts, each 0, because those rows are added without
// asking whether the key is there. The groups and exclusion rules add rows only for keys they
// contain.
QList<CoverageRow> coverageRows(const QJsonObject& coverage) {
    QList<CoverageRow> rows;
    for (const Label& label : kFileCounts)
        rows.append(
            {QString::fromUtf8(label.text), countOf(coverage.value(QLatin1String(label.key)))});
    for (const Group& group : kGroups)
        addGroup(rows, coverage.value(QLatin1String(group.key)).toObject(), group);
    addExcluded(rows, coverage.value(QLatin1String(coverage::kExcluded)).toObject());

    // What a newer service counts that this avctl has no words for.
    for (auto it = coverage.begin(); it != coverage.end(); ++it) {
        // A new table read above must be added to this test too, or its keys would be shown twice.
        bool known = it.key() == QLatin1String(coverage::kExcluded);
        for (const Label& label : kFileCounts)
            known = known || it.key() == QLatin1String(label.key);
        for (const Group& group : kGroups) known = known || it.key() == QLatin1String(group.key);
        if (known) continue;
        // An unknown number becomes one row, and an unknown object one row per inner key, as
        // "outer: inner". Values of other types are left out.
        if (it->isDouble()) {
            rows.append({oneLine(it.key()), countOf(*it)});
        } else if (it->isObject()) {
            const QJsonObject inner = it->toObject();
            for (auto in = inner.begin(); in != inner.end(); ++in)
                rows.append(
                    {oneLine(it.key()) + QStringLiteral(": ") + oneLine(in.key()), countOf(*in)});
        }
    }
    return rows;
}

QStringList coverageTable(const QJsonObject& coverage, const QString& indent) {
    const QList<CoverageRow> rows = coverageRows(coverage);
    int labelWidth = 0, countWidth = 0;
    // Both widths must be known before the first line is built, hence two passes. With counts 7
    // and 1200 the count column is 4 wide, and 7 is padded with three spaces.
    for (const CoverageRow& row : rows) {
        labelWidth = std::max(labelWidth, int(row.label.size()));
        countWidth = std::max(countWidth, int(QString::number(row.count).size()));
    }
    QStringList lines;
    for (const CoverageRow& row : rows)
        lines << indent + row.label.leftJustified(labelWidth) + QStringLiteral("  ") +
                     QString::number(row.count).rightJustified(countWidth);
    return lines;
}

QString coverageWarning(const QJsonObject& log) {
    return log.value(QStringLiteral("warning")).toString();
}

QString coverageWarningLine(const QJsonObject& log) {
    const QString code = coverageWarning(log);
    if (code.isEmpty()) return QString();
    // Stays in place when no code in the table matches, so an unknown warning is still reported
    // with its code.
    QString english = QStringLiteral("a coverage warning this avctl does not know");
    for (const WarningText& w : kWarnings)
        if (code == QLatin1String(w.code)) english = QString::fromUtf8(w.text);
    QString line = oneLine(code) + QStringLiteral(": ") + english;
    const QString text = log.value(QStringLiteral("warningtext")).toString();
    if (!text.isEmpty()) line += QStringLiteral(" [") + oneLine(text) + QLatin1Char(']');
    return line;
}

}  // namespace avctl
