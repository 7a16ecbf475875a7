// Path text: joining a folder and a name, the last component and the parent of
// a path, on native bytes (QFile::encodeName form, so names that are not valid
// text stay intact) and on QString. Text only: nothing here touches the file
// system or cleans "." and "..". Pure functions; any thread.
#pragma once

#include <QByteArray>
#include <QString>

namespace ov2path {

// `dir` + "/" + `name`, with one slash between them even when `dir` ends in one
// ("/" + "a" is "/a").
inline QByteArray join(const QByteArray& dir, const QByteArray& name) {
    return dir.endsWith('/') ? dir + name : dir + '/' + name;
}
inline QString join(const QString& dir, const QString& name) {
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

// The text after the last slash: "a" for "/x/a", empty for "/x/".
inline QByteArray lastComponent(const QByteArray& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}

// The text before the last slash: "/x" for "/x/a", "/" for "/a", "." for "a".
inline QByteArray parentOf(const QByteArray& path) {
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// True when `path` lies below the folder `dir` (text only: "/a/b" is below
// "/a" and "/", "/ab" is not below "/a", a path is not below itself).
inline bool isBelow(const QByteArray& dir, const QByteArray& path) {
    return !dir.isEmpty() && path.size() > dir.size() && path.startsWith(dir) &&
           (dir.endsWith('/') || path.at(dir.size()) == '/');
}

}  // namespace ov2path
