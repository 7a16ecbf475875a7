// ScanCoverage: what became of every file one scan run met, counted by outcome
// and reason, for the coverage report kept with the run's log; and the rule
// that warns when a scan of a folder covered far fewer files than before (a
// share that was not mounted, permissions that changed).
//
// Threads: one object per run. The walk and the invoker threads count at once
// (add, addExcluded: lock-free); report() and covered() are read once they
// have all ended, by the thread that runs the task.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

class ScanCoverage {
public:
    // One count of the report. Infected, Clean and Unchanged files are
    // covered; the others are not.
    enum What {
        Clean,
        Unchanged,
        Rechecked,  // also counted by its outcome (clean or infected)
        Infected,
        ErrorFolder,
        ErrorVanished,
        ErrorScanner,
        ErrorNoScanner,
        MaxFileSize,
        MaxScanSize,
        ArchiveLimit,
        Over2GiB,
        Special,
        Link,
        Unscannable,
        kWhatCount
    };

    // `rules` names the exclusion rules in the order addExcluded counts them.
    explicit ScanCoverage(const QStringList& rules = QStringList());

    void add(What what) { counts[what].fetch_add(1, std::memory_order_relaxed); }
    // Returns the rule's count with this one.
    int addExcluded(int rule) { return excluded[rule].fetch_add(1, std::memory_order_relaxed) + 1; }
    int count(What what) const { return counts[what].load(std::memory_order_relaxed); }
    int excludedCount() const;

    // Files whose content got a verdict: clean, unchanged or infected.
    int covered() const;
    // {"clean": N, "unchanged": N, "rechecked": N, "infected": N,
    //  "errors": {kind: N}, "notscanned": {reason: N}, "excluded": {rule: N}},
    // the keys of scansteps.h; a count of 0 is left out, the four files counts
    // never are.
    QJsonObject report() const;

    // The warning for a completed scan of a folder that covered `covered`
    // files, when the last completed full scan of the same folder covered
    // `lastFull` (-1: there was none): code (coverage::kWarning...) and text,
    // both empty when there is nothing to warn of.
    static void warning(int covered, int lastFull, QString* code, QString* text);

private:
    std::atomic<int> counts[kWhatCount];
    const QStringList rules;
    std::unique_ptr<std::atomic<int>[]> excluded;  // one per rule
};
