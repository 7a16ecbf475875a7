// The receivers of events and what they are told: a message made of one
// event, or of a burst of events of one group and kind (a scan that finds
// 10,000 files sends one message with the count and the first few paths).
// Each receiver speaks to one outside party behind one call, deliver:
// - WebhookReceiver: an HTTP(S) POST of the message's JSON body (libcurl; the
//   certificate is checked), with the receiver's secret in the header
//   X-Qvclamav-Secret when it has one; any answer but 2xx is a failure;
// - MailReceiver: the local `sendmail` interface every Debian mail transport
//   provides, the addresses as arguments (never read from the message);
// - SyslogReceiver: one line on the local syslog socket (/dev/log), beginning
//   with the kind's identifier (QVCLAMAV_INFECTED).
//
// Threads: a receiver is made and used by the notifier's delivery thread, and
// by a connection thread for a test message; it keeps no state between calls.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "eventoutbox.h"

struct NotifyMessage {
    QString kind;
    QString identifier;  // QVCLAMAV_ and the kind in capitals
    QString subject;     // one line
    QString text;        // the facts, for people
    QJsonObject body;    // the facts, for programs
};

// Paths of a burst named in its message; the rest are counted.
constexpr int kBurstPathsShown = 10;

// The message of one event, or of consecutive events of one group and kind.
NotifyMessage messageOf(const std::vector<OutboxEvent>& events);

class Receiver {
public:
    explicit Receiver(const QString& name) : receiverName(name) {}
    virtual ~Receiver() = default;
    // True once the receiver has the message; else false with the reason.
    virtual bool deliver(const NotifyMessage& message, QString* why) = 0;
    const QString& name() const { return receiverName; }

private:
    const QString receiverName;
};

// The receiver a `notify` entry describes (as settingkeys::notifyComplaint
// accepts it); null for one it does not.
std::unique_ptr<Receiver> makeReceiver(const QJsonObject& entry);

class WebhookReceiver : public Receiver {
public:
    static constexpr int kTimeoutSeconds = 10;
    WebhookReceiver(const QString& name, const QString& url, const QString& secret)
        : Receiver(name), url(url), secret(secret) {}
    bool deliver(const NotifyMessage& message, QString* why) override;

private:
    const QString url;
    const QString secret;  // sent, never logged or shown
};

class MailReceiver : public Receiver {
public:
    static constexpr int kFinishMs = 30000;
    MailReceiver(const QString& name, const QStringList& to) : Receiver(name), to(to) {}
    bool deliver(const NotifyMessage& message, QString* why) override;

private:
    const QStringList to;  // plain addresses (settingkeys::plainMailAddress)
};

class SyslogReceiver : public Receiver {
public:
    explicit SyslogReceiver(const QString& name) : Receiver(name) {}
    bool deliver(const NotifyMessage& message, QString* why) override;
};
