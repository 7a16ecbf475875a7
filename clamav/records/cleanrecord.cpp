#include "cleanrecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <thread>

#include "ov2dbsqlite.h"
#include "ov2posix_native.h"
#include "ov2utils.h"

namespace {

const long long kSecond = 1000000000LL;
// The granularity assumed for a file system that keeps whole seconds.
const long long kCoarseFileTimes = 2 * kSecond;

// Paths travel as text; a name that is not valid UTF-8 keeps its key (made from
// its bytes) but shares its text form with other such names.
QString pathText(const QByteArray& native) { return QString::fromUtf8(native); }

QString number(long long value) { return QString::number(value); }

// Numbers per entry of a page of cleanfile_load: key, device, inode, size,
// times, and when the entry was checked.
const size_t kLoadedNumbers = 7;

const long long kDaySeconds = 86400;

// Keys spread over the buckets by their top bits once multiplied by an odd
// number (which maps keys one to one): a record made of keys that share
// their top bits still fills every bucket evenly.
inline unsigned long long mixedKey(unsigned long long key) { return key * 0x9E3779B97F4A7C15ULL; }
// Entries a bucket holds on average at most.
const size_t kPerBucket = 4;

FileIdentity identityOf(const struct stat& st) {
    FileIdentity identity;
    if (!S_ISREG(st.st_mode)) return identity;
    identity.known = true;
    identity.device = (long long)st.st_dev;
    identity.inode = (long long)st.st_ino;
    identity.size = (long long)st.st_size;
    identity.mtimeNs = (long long)st.st_mtim.tv_sec * kSecond + st.st_mtim.tv_nsec;
    identity.ctimeNs = (long long)st.st_ctim.tv_sec * kSecond + st.st_ctim.tv_nsec;
    return identity;
}

// The identities of one page of cleanfile_load: kLoadedNumbers numbers per
// entry, blank separated. False when the text is not that.
bool parseIdentities(const QByteArray& text, std::vector<long long>* numbers) {
    const char* p = text.constData();
    const char* end = p + text.size();
    while (p < end) {
        while (p < end && *p == ' ') ++p;
        if (p == end) break;
        bool negative = false;
        if (*p == '-') {
            negative = true;
            ++p;
        }
        if (p == end || *p < '0' || *p > '9') return false;
        unsigned long long value = 0;
        while (p < end && *p >= '0' && *p <= '9') value = value * 10 + unsigned(*p++ - '0');
        numbers->push_back(negative ? -(long long)value : (long long)value);
    }
    return numbers->size() % kLoadedNumbers == 0;
}

// The file system types (statfs f_type) this service knows by name. Trusted
// are Linux's own disk and memory file systems: the inode holds a change time
// that the kernel sets on every change of content or status, and no system
// call sets it. Not trusted:
// - fuse: any user-space file system (exFAT, NTFS-3G, sshfs, ...); its program
//   reports whatever times it likes (exfat-fuse reports the modification time,
//   which touch -d sets);
// - msdos/vfat, exfat: the format has no change time; the kernel reports one
//   made from the modification time;
// - ntfs: its change time is settable from Windows (SetFileInformationByHandle);
// - cifs, smb2, smb: the server's times, which SMB clients may set;
// - nfs: the client caches attributes (a change on the server can stay unseen
//   for up to a minute), and the server's file system is unknown;
// - overlayfs, 9p, ceph: the times come from a layer or host not named here;
// - iso9660, squashfs, udf, hfsplus: no change time of the kernel's own.
// A type not in the table is not trusted.
const struct {
    unsigned long long type;
    const char* name;
    bool keepsChangeTime;
} kFileSystems[] = {
    {0xEF53, "ext2/ext3/ext4", true}, {0x58465342, "xfs", true},
    {0x9123683E, "btrfs", true},      {0x01021994, "tmpfs", true},
    {0x858458F6, "ramfs", true},      {0xF2F52010, "f2fs", true},
    {0x2FC12FC1, "zfs", true},        {0x3153464A, "jfs", true},
    {0x52654973, "reiserfs", true},   {0x3434, "nilfs2", true},
    {0xCA451A4E, "bcachefs", true},   {0x65735546, "fuse", false},
    {0x4D44, "msdos/vfat", false},    {0x2011BAB0, "exfat", false},
    {0x5346544E, "ntfs", false},      {0x7366746E, "ntfs3", false},
    {0xFF534D42, "cifs", false},      {0xFE534D42, "smb2", false},
    {0x517B, "smb", false},           {0x6969, "nfs", false},
    {0x794C7630, "overlayfs", false}, {0x01021997, "9p", false},
    {0x00C36400, "ceph", false},      {0x9660, "iso9660", false},
    {0x73717368, "squashfs", false},  {0x15013346, "udf", false},
    {0x482B, "hfsplus", false},
};

}  // namespace

FileSystemKind fileSystemKind(unsigned long long type) {
    for (const auto& known : kFileSystems)
        if (known.type == type) return {QString::fromLatin1(known.name), known.keepsChangeTime};
    return {};
}

QString fileSystemLabel(unsigned long long type) {
    const QString hex = QStringLiteral("0x") + QString::number(type, 16);
    const QString name = fileSystemKind(type).name;
    return name.isEmpty() ? hex : name + QStringLiteral(" (") + hex + QLatin1Char(')');
}

QString scanModeName(ScanMode mode) {
    switch (mode) {
        case ScanMode::Changed:
            return QStringLiteral("changed");
        case ScanMode::Realtime:
            return QStringLiteral("realtime");
        case ScanMode::Full:
            break;
    }
    return QStringLiteral("full");
}

bool scanModeFromName(const QString& name, ScanMode* mode) {
    const QString given = name.trimmed().toLower();
    if (given == QLatin1String("full")) {
        *mode = ScanMode::Full;
        return true;
    }
    if (given == QLatin1String("changed")) {
        *mode = ScanMode::Changed;
        return true;
    }
    return false;
}

FileIdentity FileIdentity::of(const QByteArray& path) {
    FileIdentity identity;
    const ov2posix::NativeStat st = ov2posix::statNative(path, false);
    if (st.kind != ov2posix::NativeStat::Regular) return identity;
    identity.known = true;
    identity.device = (long long)st.device;
    identity.inode = (long long)st.inode;
    identity.size = st.size;
    identity.mtimeNs = st.mtimeNs;
    identity.ctimeNs = st.ctimeNs;
    return identity;
}

FileIdentity FileIdentity::ofDescriptor(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return FileIdentity();
    return identityOf(st);
}

FileIdentity FileIdentity::ofEntry(int dirFd, const QByteArray& name) {
    struct stat st;
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FileIdentity();
    return identityOf(st);
}

bool settledAt(const FileIdentity& identity, long long clockNs) {
    if (!identity.known) return false;
    const long long margin = identity.ctimeNs % kSecond == 0 ? kCoarseFileTimes : 0;
    return identity.ctimeNs + margin < clockNs;
}

bool verdictDue(long long checkedSeconds, long long nowSeconds, unsigned long long key, int days) {
    if (days <= 0) return false;
    // Each file has one moment in every period of `days`, set by its key; its
    // verdict falls due when such a moment has passed since it was given. The
    // moments of many files spread evenly over the period, so runs once a day
    // recheck about 1/days of them each, every file once per period, whatever
    // day they were all found clean on.
    const long long period = days * kDaySeconds;
    const long long phase = (long long)(key % (unsigned long long)period);
    auto slot = [period, phase](long long t) {
        const long long shifted = t + phase;
        return shifted >= 0 ? shifted / period : -((-shifted + period - 1) / period);
    };
    return slot(nowSeconds) > slot(checkedSeconds);
}

unsigned long long cleanPathKey(const QByteArray& native) {
    // FNV-1a: the key is stored, so it must not change between processes.
    unsigned long long hash = 14695981039346656037ULL;
    for (const char c : native) {
        hash ^= (unsigned char)c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

CleanRecord::CleanRecord(OV2DBSqlite* database, int logNo, ScanMode mode)
    : database(database),
      logNo(logNo),
      runMode(mode),
      fileSystemOf(ov2posix::fileSystemNative),
      nowSeconds(wallSeconds) {
    // A log without this row reads as a full scan that skipped nothing.
    database->call(QStringLiteral("logscan_save"),
                   QJsonObject{{QStringLiteral("logno"), logNo},
                               {QStringLiteral("mode"), scanModeName(mode)},
                               {QStringLiteral("unchanged"), 0}});
}

void CleanRecord::setRoot(const QByteArray& walkRoot, bool singleFile) {
    root = walkRoot;
    rootIsFile = singleFile;
}

void CleanRecord::rootRange(QString* from, QString* to) const {
    const QString text = pathText(root);
    if (rootIsFile) {
        // The file itself: no path lies between it and it followed by U+0001.
        *from = text;
        *to = text + QChar(1);
        return;
    }
    // A directory's files: "<root>/" up to "<root>0" ('0' follows '/').
    *from = text.endsWith(QLatin1Char('/')) ? text : text + QLatin1Char('/');
    *to = from->left(from->size() - 1) + QLatin1Char('0');
}

std::vector<FileIdentity> CleanRecord::identitiesBelow(OV2DBSqlite* database,
                                                       const QByteArray& folder, QString* error) {
    CleanRecord reader(database);
    reader.setRoot(folder, false);
    std::vector<FileIdentity> identities;
    if (!reader.load(error)) return identities;
    identities.reserve(reader.entries.size());
    for (const Entry& entry : reader.entries) {
        FileIdentity id;
        id.known = true;
        id.device = entry.device;
        id.inode = entry.inode;
        id.size = entry.size;
        id.mtimeNs = entry.mtimeNs;
        id.ctimeNs = entry.ctimeNs;
        identities.push_back(id);
    }
    return identities;
}

long long CleanRecord::wallSeconds() { return (long long)::time(nullptr); }

void CleanRecord::setReverify(int days, Clock clock) {
    reverifyDays = std::max(0, days);
    if (clock) nowSeconds = std::move(clock);
}

void CleanRecord::setSignatureVersion(const QString& version) {
    OV2MutexLock guard(lock);
    signatureVersion = version;
}

bool CleanRecord::load(QString* error) {
    const bool ok = loadEntries(error);
    if (ok) indexEntries();
    // Whoever looks files up reads the entries only after this.
    loadDone.store(true, std::memory_order_release);
    return ok;
}

void CleanRecord::waitLoaded() const {
    // A walk waits here at most once a run, for no longer than the load
    // takes; a millisecond's poll is nothing beside that.
    while (!loaded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool CleanRecord::loadEntries(QString* error) {
    entries.clear();
    dueKeys.clear();
    const long long now = nowSeconds();
    if (root.isEmpty()) return true;
    QString from, to;
    rootRange(&from, &to);
    // Counted first, so the entries take one allocation of their own size.
    QList<QJsonObject> counted;
    if (!database->call(counted, QStringLiteral("cleanfile_count"),
                        QJsonObject{{QStringLiteral("from"), from}, {QStringLiteral("to"), to}})) {
        if (error) *error = database->lastError();
        return false;
    }
    entries.reserve(size_t(std::max(0, toInt(counted.value(0).value(QStringLiteral("cnt"))))));
    // The first page starts after `from` less its last character: that takes
    // in a few paths beside the root (never looked up by a path below it)
    // and lets every page seek straight to its start.
    QString after = from.left(from.size() - 1);
    std::vector<long long> numbers;
    for (;;) {
        QList<QJsonObject> rows;
        if (!database->call(rows, QStringLiteral("cleanfile_load"),
                            QJsonObject{{QStringLiteral("to"), to},
                                        {QStringLiteral("after"), after},
                                        {QStringLiteral("limit"), kLoadPage}})) {
            if (error) *error = database->lastError();
            entries.clear();
            return false;
        }
        const QJsonObject page = rows.isEmpty() ? QJsonObject() : rows.first();
        const int count = toInt(page.value(QStringLiteral("cnt")));
        if (count <= 0) break;
        numbers.clear();
        numbers.reserve(size_t(count) * kLoadedNumbers);
        if (!parseIdentities(toString(page.value(QStringLiteral("ids"))).toLatin1(), &numbers) ||
            numbers.size() != size_t(count) * kLoadedNumbers) {
            if (error) *error = QStringLiteral("clean record unreadable");
            entries.clear();
            dueKeys.clear();
            return false;
        }
        for (size_t i = 0; i < numbers.size(); i += kLoadedNumbers) {
            const auto key = (unsigned long long)numbers[i];
            entries.push_back(Entry{key, numbers[i + 1], numbers[i + 2], numbers[i + 3],
                                    numbers[i + 4], numbers[i + 5]});
            if (verdictDue(numbers[i + 6], now, key, reverifyDays)) dueKeys.push_back(key);
        }
        if (count < kLoadPage) break;
        after = toString(page.value(QStringLiteral("last")));
    }
    std::sort(dueKeys.begin(), dueKeys.end());
    return true;
}

void CleanRecord::indexEntries() {
    // Buckets: a power of two, about one for every kPerBucket entries.
    int bits = 1;
    while (bits < 32 && (size_t(1) << bits) * kPerBucket < entries.size()) ++bits;
    bucketShift = 64 - bits;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return mixedKey(a.key) < mixedKey(b.key); });
    bucketStart.assign((size_t(1) << bits) + 1, 0);
    for (const Entry& entry : entries) ++bucketStart[(mixedKey(entry.key) >> bucketShift) + 1];
    for (size_t i = 1; i < bucketStart.size(); ++i) bucketStart[i] += bucketStart[i - 1];
}

std::pair<const CleanRecord::Entry*, const CleanRecord::Entry*> CleanRecord::entriesOf(
    unsigned long long key) const {
    if (entries.empty()) return {nullptr, nullptr};
    const size_t bucket = size_t(mixedKey(key) >> bucketShift);
    const Entry* const begin = entries.data() + bucketStart[bucket];
    const Entry* const end = entries.data() + bucketStart[bucket + 1];
    // Sorted by the mixed key, which is one to one: a key's entries lie together.
    const Entry* first = begin;
    while (first != end && first->key != key) ++first;
    const Entry* last = first;
    while (last != end && last->key == key) ++last;
    return {first, last};
}

CleanRecord::Look CleanRecord::look(const QByteArray& path, FileIdentity* seen) {
    if (!loaded()) return Look::Changed;
    const auto range = entriesOf(cleanPathKey(path));
    if (range.first == range.second) return Look::Changed;
    const FileIdentity now = FileIdentity::of(path);
    if (seen) *seen = now;
    return look(path, now);
}

CleanRecord::Look CleanRecord::look(const QByteArray& path, const FileIdentity& now) {
    if (!loaded() || !now.known) return Look::Changed;
    const unsigned long long key = cleanPathKey(path);
    const auto range = entriesOf(key);
    for (const Entry* it = range.first; it != range.second; ++it) {
        // An entry made before its file system was judged is not trusted either.
        if (!it->sameAs(now)) continue;
        if (!changeTimeKept(path, now.device)) return Look::Changed;
        return std::binary_search(dueKeys.begin(), dueKeys.end(), key) ? Look::Due
                                                                        : Look::Unchanged;
    }
    return Look::Changed;
}

bool CleanRecord::changeTimeKept(const QByteArray& path, long long device) {
    auto judged = [this, device](bool* kept) {
        lock.assertHeld();  // both calls below hold it
        for (const DeviceJudged& d : devicesJudged)
            if (d.device == device) {
                *kept = d.changeTimeKept;
                return true;
            }
        return false;
    };
    bool kept = false;
    {
        OV2MutexLock guard(lock);
        if (judged(&kept)) return kept;
    }
    // The name may lead elsewhere since its status was read: the device the
    // probe saw must be the file's, or nothing is decided for that device.
    const ov2posix::NativeFileSystem fs = fileSystemOf(path);
    if (!fs.known || (long long)fs.device != device) return false;
    kept = fileSystemKind(fs.type).keepsChangeTime;
    OV2MutexLock guard(lock);
    bool first = false;
    if (judged(&first)) return first;  // another thread judged it meanwhile
    devicesJudged.push_back({device, kept});
    if (!kept &&
        std::find(untrustedTypes.begin(), untrustedTypes.end(), fs.type) == untrustedTypes.end())
        untrustedTypes.push_back(fs.type);
    return kept;
}

QString CleanRecord::untrustedNote() const {
    if (runMode != ScanMode::Changed) return QString();
    QStringList labels;
    {
        OV2MutexLock guard(lock);
        for (unsigned long long type : untrustedTypes) labels << fileSystemLabel(type);
    }
    if (labels.isEmpty()) return QString();
    return QStringLiteral(
               "文件系统 %1 不由内核保管状态变更时间，其上的文件均已查杀，未按未变更跳过")
        .arg(labels.join(QStringLiteral("、")));
}

ObservedFile CleanRecord::observe(const QByteArray& path) {
    ObservedFile seen;
    // The coarse clock is the one file times are taken from: a change after
    // this read is stamped with this time or a later one.
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0)
        seen.clockNs = (long long)now.tv_sec * kSecond + now.tv_nsec;
    seen.identity = FileIdentity::of(path);
    seen.changeTimeKept = seen.identity.known && changeTimeKept(path, seen.identity.device);
    return seen;
}

void CleanRecord::scannedClean(const QByteArray& path, const ObservedFile& before) {
    // An entry where the change time is not kept would never be trusted; a
    // full run that completes drops any older one.
    if (!before.changeTimeKept) return;
    if (!settledAt(before.identity, before.clockNs)) {
        forget(path);  // scanned again next time
        return;
    }
    const FileIdentity& id = before.identity;
    // 64-bit values travel as text: a JSON number holds 53 bits.
    const QJsonObject entry{{QStringLiteral("p"), pathText(path)},
                            {QStringLiteral("k"), number((long long)cleanPathKey(path))},
                            {QStringLiteral("d"), number(id.device)},
                            {QStringLiteral("i"), number(id.inode)},
                            {QStringLiteral("s"), number(id.size)},
                            {QStringLiteral("m"), number(id.mtimeNs)},
                            {QStringLiteral("c"), number(id.ctimeNs)},
                            {QStringLiteral("t"), number(nowSeconds())}};
    QJsonArray clean;
    {
        OV2MutexLock guard(lock);
        waitingClean.append(entry);
        if (waitingClean.size() < kBatch) return;
        clean.swap(waitingClean);
    }
    write(clean, QStringList(), nullptr);
}

void CleanRecord::forget(const QByteArray& path) {
    QStringList gone;
    {
        OV2MutexLock guard(lock);
        waitingGone.append(pathText(path));
        if (waitingGone.size() < kBatch) return;
        gone.swap(waitingGone);
    }
    write(QJsonArray(), gone, nullptr);
}

bool CleanRecord::flush(QString* error) {
    QJsonArray clean;
    QStringList gone;
    {
        OV2MutexLock guard(lock);
        clean.swap(waitingClean);
        gone.swap(waitingGone);
    }
    return write(clean, gone, error);
}

bool CleanRecord::write(const QJsonArray& clean, const QStringList& gone, QString* error) {
    QString version;
    {
        OV2MutexLock guard(lock);
        version = signatureVersion;
    }
    OV2MutexLock writing(writeLock);
    bool ok = true;
    // A path has one outcome per run, so the order of the two lists does not matter.
    if (!gone.isEmpty() && !forgetPaths(*database, gone, error)) ok = false;
    if (!clean.isEmpty() &&
        !database->call(
            QStringLiteral("cleanfile_save"),
            QJsonObject{{QStringLiteral("logno"), logNo},
                        {QStringLiteral("version"), version},
                        {QStringLiteral("entries"), QString::fromUtf8(QJsonDocument(clean).toJson(
                                                        QJsonDocument::Compact))}})) {
        if (ok && error) *error = database->lastError();
        ok = false;
    }
    return ok;
}

bool CleanRecord::finish(bool completed, int unchangedFiles, QString* error) {
    bool ok = flush(error);
    if (completed && runMode == ScanMode::Full && !root.isEmpty() && ok) {
        // Every file below the root that exists was renewed or dropped by this
        // run; what is left from earlier runs is gone.
        QString from, to;
        rootRange(&from, &to);
        if (!database->call(QStringLiteral("cleanfile_drop_gone"),
                            QJsonObject{{QStringLiteral("from"), from},
                                        {QStringLiteral("to"), to},
                                        {QStringLiteral("root"), pathText(root)},
                                        {QStringLiteral("logno"), logNo}})) {
            if (error) *error = database->lastError();
            ok = false;
        }
    }
    if (!database->call(QStringLiteral("logscan_save"),
                        QJsonObject{{QStringLiteral("logno"), logNo},
                                    {QStringLiteral("mode"), scanModeName(runMode)},
                                    {QStringLiteral("unchanged"), unchangedFiles}})) {
        if (ok && error) *error = database->lastError();
        ok = false;
    }
    return ok;
}

bool CleanRecord::forgetPaths(OV2DBSqlite& database, const QStringList& paths, QString* error) {
    if (paths.isEmpty()) return true;
    QJsonArray list;
    for (const QString& path : paths) list.append(path);
    if (database.call(
            QStringLiteral("cleanfile_forget"),
            QJsonObject{{QStringLiteral("paths"),
                         QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact))}}))
        return true;
    if (error) *error = database.lastError();
    return false;
}
