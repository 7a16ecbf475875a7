// The signatures in force and how old they are: the version a daemon names and
// when its signatures were built. A daemon with an official daily database
// tells both in its answer to VERSION ("ClamAV 1.4.6/27000/Mon Dec 14 09:00:00
// 2026": engine, signature version, build time in the daemon's local time);
// with only databases of our own (an .ndb, no daily.cvd) it names the engine
// alone ("ClamAV 1.4.6"), and then the newest modification time of the
// signature files in the DatabaseDirectory of the clamd configuration stands
// for the build time.
//
// Stateless functions: any thread. inForce reads the configuration and lists
// the directory each time it is called (a few dozen entries).
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace signatureage {

// What a VERSION answer tells. `engine` is empty when the answer is no
// "ClamAV ..." answer at all; `version` and `built` are empty (null) when the
// daemon names no signature version or no build time that reads as one.
struct Answer {
    QString engine;   // "1.4.6"
    QString version;  // "27000"
    QDateTime built;  // local time
};
Answer parseVersionAnswer(const QByteArray& answer);

// Whether a file name is one of the daemon's signature databases (by its
// extension: .cvd, .cld, .cud, .ndb, .hdb, .hsb, .ldb and the others clamd
// loads).
bool isSignatureFile(const QString& fileName);

// The newest modification time of the signature files directly in `dir`
// (links are not followed), with that file's name in *newest when given;
// null when there is none or the directory cannot be read.
QDateTime newestSignatureFile(const QString& dir, QString* newest = nullptr);

// The signatures in force.
struct InForce {
    enum Source {
        None,    // neither the daemon nor the files tell
        Daemon,  // the VERSION answer named the build time
        Files,   // the newest signature file's modification time
    };
    Source source = None;
    // What the daemon answers for its engine and signatures, "1.4.6/27000"
    // (engine alone when it names no signatures); empty when it told nothing.
    QString version;
    QDateTime built;  // null with None
};

// From `versionAnswer` (the daemon's answer to VERSION; empty when none was
// had) and, when that names no build time, from the signature files of the
// DatabaseDirectory that the clamd configuration at `clamdConf` names.
InForce inForce(const QByteArray& versionAnswer, const QString& clamdConf);

}  // namespace signatureage
