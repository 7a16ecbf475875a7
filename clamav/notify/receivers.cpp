/*
 * Turns stored events into one message and hands it to an outside party. messageOf fills all forms
 * of the message at once, and each deliver takes what it needs: the webhook posts the JSON body,
 * mail uses subject and text, syslog flattens the text to one line. makeReceiver picks the class
 * from the settings entry's type. A deliver opens its own connection, process or socket for each
 * call, and reports failure as false with a reason in `why`, which stays untouched on success.
 */
#include "receivers.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include "ov2fixedpath.h"
#include "ov2http.h"
#include "ov2process.h"
#include "replycodes.h"
#include "settings/settingkeys.h"

namespace {

// Counts bytes of the whole syslog line, with priority, tag and identifier included.
const int kMostLine = 4096;

// toUpper ignores the system's locale, so the identifier that readers filter on is the same on
// every host.
QString identifierOf(const QString& kind) {
    return QLatin1String(eventkinds::kIdentifierPrefix) + kind.toUpper();
}

// Takes seconds, not milliseconds, and gives local time without a UTC offset.
QString timeText(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds).toString(Qt::ISODate);
}

// JSON numbers are doubles, so the event number stays exact up to 2^53.
QJsonObject eventObject(const OutboxEvent& event) {
    return QJsonObject{{QStringLiteral("no"), double(event.no)},
                       {QStringLiteral("time"), timeText(event.time)},
                       {QStringLiteral("kind"), event.kind},
                       {QStringLiteral("text"), event.text},
                       {QStringLiteral("facts"), event.data}};
}

// Text that goes into one header line or one syslog line.
QString oneLine(QString text) {
    // Line breaks and tabs become one space each, so event text cannot begin a header line of its
    // own; characters beyond ASCII stay.
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
    return text;
}

}  // namespace

// Expects the events oldest first: front and back give the time span and the number range, and the
// first event's kind stands for all. An empty list gives a blank message without an identifier.
NotifyMessage messageOf(const std::vector<OutboxEvent>& events) {
    NotifyMessage message;
    if (events.empty()) return message;
    const OutboxEvent& first = events.front();
    message.kind = first.kind;
    message.identifier = identifierOf(first.kind);
    QJsonArray shown;
    QStringList lines;
    for (size_t i = 0; i < events.size() && i < size_t(kBurstPathsShown); ++i) {
        shown.append(eventObject(events[i]));
        lines << events[i].text;
    }
    // A lone event has its fields at the top level of the body; a burst has them inside `events`.
    // `count` is in both.
    if (events.size() == 1) {
        message.subject = oneLine(QStringLiteral("[qvclamav] ") + first.text);
        message.text = timeText(first.time) + QStringLiteral("  ") + first.text;
        message.body = eventObject(first);
        message.body.insert(QStringLiteral("count"), 1);
    } else {
        // With 12 events 10 are listed and `more` is 2; with 7 it is -3 and no closing line is
        // added.
        const int more = int(events.size()) - kBurstPathsShown;
        message.subject = oneLine(QStringLiteral("[qvclamav] %1 events %2: %3")
                                      .arg(events.size())
                                      .arg(first.kind, first.text));
        if (more > 0) lines << QStringLiteral("... and %1 more").arg(more);
        message.text = timeText(first.time) + QStringLiteral(" to ") +
                       timeText(events.back().time) + QStringLiteral(", %1 events:\n").arg(events.size()) +
                       lines.join(QLatin1Char('\n'));
        message.body = QJsonObject{{QStringLiteral("kind"), first.kind},
                                   {QStringLiteral("count"), int(events.size())},
                                   {QStringLiteral("first"), double(first.no)},
                                   {QStringLiteral("last"), double(events.back().no)},
                                   {QStringLiteral("events"), shown}};
    }
    // Must follow the branches, as each of them assigns the whole body.
    message.body.insert(QStringLiteral("identifier"), message.identifier);
    return message;
}

// An unknown or absent type gives null, so the caller has to check the result.
std::unique_ptr<Receiver> makeReceiver(const QJsonObject& entry) {
    const QString type = entry.value(QLatin1String("type")).toString();
    const QString name = settingkeys::receiverName(entry);
    if (type == QLatin1String("webhook"))
        return std::make_unique<WebhookReceiver>(name, entry.value(QLatin1String("url")).toString(),
                                                 entry.value(QLatin1String("secret")).toString());
    if (type == QLatin1String("mail")) {
        QStringList to;
        for (const QJsonValue& address : entry.value(QLatin1String("to")).toArray())
            to << address.toString();
        return std::make_unique<MailReceiver>(name, to);
    }
    if (type == QLatin1String("syslog")) return std::make_unique<SyslogReceiver>(name);
    return nullptr;
}

bool WebhookReceiver::deliver(const NotifyMessage& message, QString* why) {
    QList<QByteArray> headers{QByteArrayLiteral("Content-Type: application/json"),
                              QByteArrayLiteral("X-Qvclamav-Event: ") + message.identifier.toUtf8()};
    if (!secret.isEmpty()) headers << QByteArrayLiteral("X-Qvclamav-Secret: ") + secret.toUtf8();
    long status = 0;
    QString error;
    if (!curlHttpPost(url, QJsonDocument(message.body).toJson(QJsonDocument::Compact), headers,
                      kTimeoutSeconds, &status, &error)) {
        *why = error;
        return false;
    }
    // Reached only when the request itself went through; a 503, say, then becomes the reason
    // "answered HTTP 503".
    if (status < 200 || status > 299) {
        *why = QStringLiteral("answered HTTP %1").arg(status);
        return false;
    }
    return true;
}

// -oi keeps a text line holding a single dot from ending the mail early.
bool MailReceiver::deliver(const NotifyMessage& message, QString* why) {
    // The addresses go as arguments after "--", so nothing in the message can
    // add a recipient; the headers carry them for the reader only.
    QStringList arguments{QStringLiteral("-oi"), QStringLiteral("--")};
    arguments << to;
    // The empty line ends the headers, so the text after it may span many lines, while the subject
    // was already reduced to one by messageOf.
    const QByteArray mail = "To: " + to.join(QStringLiteral(", ")).toUtf8() +
                            "\nSubject: " + message.subject.toUtf8() +
                            "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8"
                            "\nContent-Transfer-Encoding: 8bit\nX-Qvclamav-Event: " +
                            message.identifier.toUtf8() + "\n\n" + message.text.toUtf8() + "\n";
    const OV2ProcessResult sent =
        runProgramWithInput(QStringLiteral("sendmail"), arguments, mail, 5000, kFinishMs);
    // Success means that sendmail took the mail over, not that it reached a mailbox.
    if (sent.succeeded()) return true;
    // Trimmed before the first line is taken, so leading blank lines do not hide the error.
    const QString said = QString::fromLocal8Bit(sent.err).trimmed().section(QLatin1Char('\n'), 0, 0);
    *why = !sent.started    ? QStringLiteral("sendmail did not start")
           : !sent.finished ? QStringLiteral("sendmail did not end in time")
                            : QStringLiteral("sendmail failed (exit %1)%2")
                                  .arg(sent.exitCode)
                                  .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said);
    return false;
}

// Kinds are serious unless named here, so a newly added kind is logged as a warning.
bool SyslogReceiver::deliver(const NotifyMessage& message, QString* why) {
    // <PRI>TAG[PID]: MSG as the local syslog socket takes it; daemon facility
    // (3), warning (4) for findings and failures, notice (5) for the rest.
    const bool serious = message.kind != QLatin1String(eventkinds::kDaemonBack) &&
                         message.kind != QLatin1String(eventkinds::kTest);
    // Gives 28 for a warning and 29 for a notice, so a line begins with "<28>qvclamav[".
    const int priority = 3 * 8 + (serious ? 4 : 5);
    QString text = message.text;
    // Done before oneLine, which would turn the breaks between a burst's events into plain spaces.
    text.replace(QLatin1Char('\n'), QStringLiteral(" | "));
    // A datagram the socket takes whatever its buffer: a long burst is cut.
    const QByteArray line = ("<" + QByteArray::number(priority) + ">qvclamav[" +
                             QByteArray::number(qint64(::getpid())) + "]: " +
                             message.identifier.toUtf8() + " " + oneLine(text).toUtf8())
                                .left(kMostLine);
    const QByteArray path = fixedPath(QStringLiteral("/dev/log")).toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too: one byte must remain for the closing zero, which the zeroed
    // address supplies because memcpy does not copy one.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        *why = QStringLiteral("the syslog socket's path is too long");
        return false;
    }
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // SOCK_CLOEXEC keeps the socket out of a program that another thread starts meanwhile.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    // MSG_NOSIGNAL makes a broken socket an error return instead of a SIGPIPE that could end the
    // service.
    const ssize_t sent = ::sendto(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Saved first, since close may overwrite errno before the reason is built.
    const int err = errno;
    ::close(fd);
    if (sent == ssize_t(line.size())) return true;
    *why = QStringLiteral("syslog socket ") + QString::fromLocal8Bit(path) + QStringLiteral(": ") +
           QString::fromLocal8Bit(strerror(err));
    return false;
}
