// The free-name rule of the quarantine: a file placed in a directory keeps its
// own name when that is free, else takes the first free numbered variant, its
// name followed by "." and a number of at least three digits ("%03d"). Two
// directories follow it with different numbers:
//   - the move directory .qra, where the scanner itself chooses: NAME, NAME.001,
//     ... NAME.999, and there it gives up (clamdscan leaves the file in place);
//     our own engine must choose exactly the same;
//   - the quarantine directory proper, whose first variant is .002 (not .001),
//     then .003 and on.
// Stateless; called from several threads at once. Taking a name is the
// caller's step (a rename that refuses to replace), so two callers never get
// the same name.
#pragma once

#include <QByteArray>
#include <functional>

namespace freenames {

struct Rule {
    int firstNumber;  // the first numbered variant
    int lastNumber;   // the last one tried
};
constexpr Rule kScannerRule{1, 999};
constexpr Rule kQuarantineRule{2, 999999};

// `name` for number 0, else `name` + "." + the number in "%03d".
QByteArray numbered(const QByteArray& name, int number);

// Offers `name` and then each numbered variant of `rule`, in order, to
// `tryName`, which takes the name and returns false (taken by it, or failed for
// a reason of its own), or returns true when the name is held by something else
// so that the next one is offered. Returns the name it stopped at; empty when
// every name was held.
QByteArray firstFree(const QByteArray& name, const Rule& rule,
                     const std::function<bool(const QByteArray& candidate)>& tryName);

// True when `candidate` is one of the names `rule` offers for `name`.
bool isRuleName(const QByteArray& candidate, const QByteArray& name, const Rule& rule);

}  // namespace freenames

// True when `movedName` (a last path component) is a name the scanner may give
// a file called `baseName` in its move directory.
inline bool isMovedFileName(const QByteArray& movedName, const QByteArray& baseName) {
    return freenames::isRuleName(movedName, baseName, freenames::kScannerRule);
}
