// The two variables of this process that a test redirects: PATH, where the
// service looks for clamdscan, systemctl and freshclam, and QVCLAMAV_SYSROOT,
// below which it reads its fixed paths. Made and destroyed on the test's own
// thread; the service's threads read the variables, so a fixture declares it
// before the router or manager it makes, and it is destroyed after them.
//
//   ShortTempDir dir;
//   ScopedTestEnv testEnv{dir.file("sysroot"), ClamavEnv::shared(), dir.file("bin")};
//
// When it is destroyed, both variables hold again what they held when it was
// made: a value the same value, an unset variable unset.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class ClamavEnv;

class ScopedTestEnv {
public:
    // QVCLAMAV_SYSROOT becomes `sysroot` (an empty one leaves it as found);
    // PATH stays as found.
    explicit ScopedTestEnv(const QString& sysroot = QString());
    // PATH becomes `first` (a folder of the test's own stand-ins, when given),
    // then `tools`' bin directory (the wrappers and the systemctl stand-in),
    // then the PATH found.
    ScopedTestEnv(const QString& sysroot, const ClamavEnv& tools, const QString& first = QString());
    // PATH becomes `first`, then the PATH found.
    ScopedTestEnv(const QString& sysroot, const QString& first);
    ~ScopedTestEnv();
    ScopedTestEnv(const ScopedTestEnv&) = delete;
    ScopedTestEnv& operator=(const ScopedTestEnv&) = delete;

    // For a test that changes its tools part-way: PATH becomes `dirs` in
    // this order, then the PATH found when this was made.
    void putFirstOnPath(const QStringList& dirs) const;

    // The system tree given, or empty when QVCLAMAV_SYSROOT was left as found.
    QString sysroot() const { return root; }

private:
    struct Saved {
        bool set;
        QByteArray value;
    };
    static Saved save(const char* name);
    static void restore(const char* name, const Saved& saved);

    // Constant after construction.
    const Saved path;
    const Saved sysrootVar;
    const QString root;
};
