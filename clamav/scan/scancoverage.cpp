/*
 * Turns the counts that several threads raise during a scan into totals and a JSON report. kPlaces
 * is indexed by What, so its rows must keep the enum's order, or counts land under the wrong keys.
 * Exclusions are counted apart, in an array indexed like rules. warning() reads none of these
 * counts: its caller passes both numbers in.
 */
#include "scancoverage.h"

#include "replycodes.h"

namespace {

// The report's place of each count: a top-level key, or a key within a group.
const struct {
    const char* group;  // nullptr: top level
    const char* key;
} kPlaces[ScanCoverage::kWhatCount] = {
    {nullptr, coverage::kClean},
    {nullptr, coverage::kUnchanged},
    {nullptr, coverage::kRechecked},
    {nullptr, coverage::kInfected},
    {coverage::kErrors, coverage::kErrorFolder},
    {coverage::kErrors, coverage::kErrorVanished},
    {coverage::kErrors, coverage::kErrorScanner},
    {coverage::kErrors, coverage::kErrorNoScanner},
    {coverage::kNotScanned, coverage::kMaxFileSize},
    {coverage::kNotScanned, coverage::kMaxScanSize},
    {coverage::kNotScanned, coverage::kArchiveLimit},
    {coverage::kNotScanned, coverage::kOver2GiB},
    {coverage::kNotScanned, coverage::kSpecial},
    {coverage::kNotScanned, coverage::kLink},
    {coverage::kNotScanned, coverage::kUnscannable},
};

}  // namespace

ScanCoverage::ScanCoverage(const QStringList& rules)
    : rules(rules), excluded(new std::atomic<int>[size_t(rules.size()) + 1]) {
    for (auto& count : counts) count.store(0);
    // Clears one slot more than there are rules, matching the allocation; excludedCount() and
    // report() stop before that slot.
    for (int i = 0; i <= rules.size(); ++i) excluded[i].store(0);
}

int ScanCoverage::excludedCount() const {
    int total = 0;
    for (int i = 0; i < rules.size(); ++i) total += excluded[i].load(std::memory_order_relaxed);
    return total;
}

// Rechecked is left out because those files are also counted as Clean or Infected: 5 clean (2 of
// them rechecked), 10 unchanged and 1 infected give 16.
int ScanCoverage::covered() const { return count(Clean) + count(Unchanged) + count(Infected); }

QJsonObject ScanCoverage::report() const {
    QJsonObject report;
    QJsonObject groups[2];  // errors, notscanned
    for (int what = 0; what < kWhatCount; ++what) {
        const int n = count(What(what));
        const auto& place = kPlaces[what];
        if (!place.group) {
            report.insert(QLatin1String(place.key), n);
        } else if (n > 0) {
            // Compares the text of the keys, not their pointers; a group other than kErrors goes
            // to the second object.
            const bool error = QLatin1String(place.group) == QLatin1String(coverage::kErrors);
            groups[error ? 0 : 1].insert(QLatin1String(place.key), n);
        }
    }
    QJsonObject byRule;
    for (int i = 0; i < rules.size(); ++i) {
        const int n = excluded[i].load(std::memory_order_relaxed);
        if (n > 0) byRule.insert(rules[i], n);
    }
    if (!groups[0].isEmpty()) report.insert(QLatin1String(coverage::kErrors), groups[0]);
    if (!groups[1].isEmpty()) report.insert(QLatin1String(coverage::kNotScanned), groups[1]);
    if (!byRule.isEmpty()) report.insert(QLatin1String(coverage::kExcluded), byRule);
    return report;
}

void ScanCoverage::warning(int covered, int lastFull, QString* code, QString* text) {
    code->clear();
    text->clear();
    // Zero coverage warns even without an earlier full scan. The half is tested by doubling, which
    // avoids rounding: after 7 files, 3 warns (6 < 7) and 4 does not.
    if (covered <= 0) {
        *code = QLatin1String(coverage::kWarningNoFiles);
        *text = QStringLiteral("覆盖警告：本次查杀未覆盖任何文件（共享未挂载或权限已改变？）");
    } else if (lastFull > 0 && covered * 2 < lastFull) {
        *code = QLatin1String(coverage::kWarningFewFiles);
        *text = QStringLiteral("覆盖警告：本次查杀只覆盖 %1 个文件，不到上次完整查杀（%2 个）的一半")
                    .arg(covered)
                    .arg(lastFull);
    }
}
