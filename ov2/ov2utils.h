// Console trace and lenient conversions of JSON values: the service's only log
// and the way every request, configuration, settings file and database row is read.
// Free functions with no state; safe to call from any thread. Console lines from
// different threads are written with one call each, so they do not tear mid-line.
#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVariant>

// Console trace, all on standard output.
void PRINT(const QVariant& value);             // rendering, no newline, no flush
void PRINTLN(const QVariant& value);           // rendering, newline, flush
void PRINTLN_WITHTIME(const QVariant& value);  // "yyyy-MM-dd HH:mm:ss " + rendering + newline
QString toPrintString(const QVariant& value);
// "virtual bool A::f(int)" with 117 gives "A::f#117": a short place name for journals.
QString PRETTY(const char* signature, int line);

// Conversions never fail: a wrong type gives 0, false or the empty text.
QString toString(const QJsonValue& value);
// A copy with a buffer of its own. Text kept under a lock and handed to other
// threads goes out this way: Qt's shared text would tie the threads together
// through reference counts outside the lock (and the thread sanitizer cannot
// follow them, Qt not being instrumented).
QString unsharedCopy(const QString& text);
int toInt(const QJsonValue& value);
qint64 toInt64(const QJsonValue& value);
bool toBool(const QString& text);
bool toBool(const QJsonValue& value);
bool toBool(const char* text);
bool isTrue(const QString& text);
bool isTrue(const QJsonValue& value);
bool isTrue(const char* text);

// Build date and time from the compiler's __DATE__ ("Jul 11 2024") and __TIME__ ("05:19:36").
QDateTime complieDateTime(const QString& date, const QString& time);
QJsonArray toJsonArray(const QList<QByteArray>& items, bool skipBlank);
