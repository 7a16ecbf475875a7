/*
 * Saves both variables in the initialiser list, before a constructor body writes either, so the
 * destructor can put them back; the two longer constructors delegate to the first and then extend
 * PATH.
 */
#include "scopedtestenv.h"

#include "clamavenv.h"

namespace {

const char kPath[] = "PATH";
const char kSysroot[] = "QVCLAMAV_SYSROOT";

}  // namespace

ScopedTestEnv::ScopedTestEnv(const QString& sysroot)
    : path(save(kPath)), sysrootVar(save(kSysroot)), root(sysroot) {
    if (!root.isEmpty()) qputenv(kSysroot, root.toLocal8Bit());
}

ScopedTestEnv::ScopedTestEnv(const QString& sysroot, const ClamavEnv& tools, const QString& first)
    : ScopedTestEnv(sysroot) {
    putFirstOnPath(first.isEmpty() ? QStringList{tools.binDir()}
                                   : QStringList{first, tools.binDir()});
}

ScopedTestEnv::ScopedTestEnv(const QString& sysroot, const QString& first)
    : ScopedTestEnv(sysroot) {
    // An empty `first` joins to an empty string, so PATH gets just the value found.
    putFirstOnPath({first});
}

ScopedTestEnv::~ScopedTestEnv() {
    restore(kPath, path);
    restore(kSysroot, sysrootVar);
}

// Builds on the saved PATH, not the current one, so a later call replaces earlier folders: with
// /usr/bin found, {a} then {b} gives b:/usr/bin.
void ScopedTestEnv::putFirstOnPath(const QStringList& dirs) const {
    QByteArray value = dirs.join(':').toLocal8Bit();
    // An empty entry would mean the current directory: none is added.
    if (!path.value.isEmpty()) value += (value.isEmpty() ? "" : ":") + path.value;
    qputenv(kPath, value);
}

ScopedTestEnv::Saved ScopedTestEnv::save(const char* name) {
    // qgetenv() returns an empty array for unset and empty variables alike, hence the separate
    // flag.
    return Saved{qEnvironmentVariableIsSet(name), qgetenv(name)};
}

void ScopedTestEnv::restore(const char* name, const Saved& saved) {
    if (saved.set)
        qputenv(name, saved.value);
    else
        qunsetenv(name);
}
