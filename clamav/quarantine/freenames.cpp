/*
 * Builds the numbered variants of a name, walks them until one is not held, and tells whether a
 * given name belongs to that sequence. Offering and recognising both go through numbered(), so
 * they agree on the format.
 */
#include "freenames.h"

namespace freenames {

QByteArray numbered(const QByteArray& name, int number) {
    if (number == 0) return name;
    return name + '.' + QByteArray::number(number).rightJustified(3, '0');
}

QByteArray firstFree(const QByteArray& name, const Rule& rule,
                     const std::function<bool(const QByteArray& candidate)>& tryName) {
    if (!tryName(name)) return name;
    for (int number = rule.firstNumber; number <= rule.lastNumber; ++number) {
        const QByteArray candidate = numbered(name, number);
        if (!tryName(candidate)) return candidate;
    }
    return QByteArray();
}

bool isRuleName(const QByteArray& candidate, const QByteArray& name, const Rule& rule) {
    if (candidate == name) return true;
    if (!candidate.startsWith(name + '.')) return false;
    const QByteArray suffix = candidate.mid(name.size() + 1);
    // At most nine digits keeps toInt() from overflowing.
    if (suffix.size() < 3 || suffix.size() > 9) return false;
    for (char c : suffix)
        if (c < '0' || c > '9') return false;
    // Rebuilding the name rejects extra zeros: for "a", suffix 0012 parses to 12, but numbered()
    // gives a.012.
    const int number = suffix.toInt();
    // "%03d" writes no leading zero beyond the padding to three digits.
    return number >= rule.firstNumber && number <= rule.lastNumber &&
           numbered(name, number) == candidate;
}

}  // namespace freenames
