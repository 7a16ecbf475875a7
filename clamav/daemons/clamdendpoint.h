// ClamdEndpoint: where one ClamAV daemon listens, as the configuration key
// `clamddaemons` names it, and how files reach it. A daemon on a local socket
// reads the open file the service passes it (zFILDES); a daemon on TCP, maybe
// on another host, gets the content itself (zINSTREAM), at most streamLimit
// bytes of it. The default endpoint is the LocalSocket line of the local
// daemon's configuration file, read at each connection. A daemon named by its
// socket or address has a configuration the service cannot read: its size
// limits (MaxFileSize, MaxScanSize) are what its entry states, else clamd's
// built-in values; the default endpoint's are those of its configuration file.
//
// Values only; parsed on the main thread at configuration, then copied to
// each scan task's engine.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

#include "daemonlimits.h"

struct ClamdEndpoint {
    enum Kind {
        ConfigFile,   // the LocalSocket of the daemon configuration at `path`
        LocalSocket,  // the Unix socket at `path`
        Tcp,          // host:port
    };
    // The daemon's own default StreamMaxLength: a TCP daemon with another
    // limit is told so in the configuration.
    static constexpr qint64 kDefaultStreamLimit = 100LL * 1024 * 1024;

    Kind kind = ConfigFile;
    QByteArray path;  // ConfigFile, LocalSocket
    QByteArray host;  // Tcp: a name, an IPv4 address or an IPv6 address (no brackets)
    int port = 0;     // Tcp
    qint64 streamLimit = kDefaultStreamLimit;  // Tcp: the most bytes the daemon takes
    // LocalSocket, Tcp: the daemon's MaxFileSize and MaxScanSize as the entry
    // states them, else clamd's built-in values. ConfigFile: unused (see limitsInForce).
    DaemonLimits limits;
    // LocalSocket, Tcp: the daemon's configuration file when its entry names
    // one ("config"); the signature update reads its DatabaseDirectory and
    // LogFile there (see DaemonReload). ConfigFile: unused (it is `path`).
    QByteArray config;

    // The daemon reads the open file itself (it runs on this host).
    bool local() const { return kind != Tcp; }
    // "unix:PATH", "tcp:HOST:PORT", or the configuration file's path.
    QString name() const;

    static ClamdEndpoint configFile(const QString& path);

    // The daemon's configuration file as far as the service knows it: `path`
    // for ConfigFile, else `config` (maybe empty).
    QString configPath() const;

    // The size limits the daemon scans by: for ConfigFile those of the file
    // (read now), for the others `limits`.
    DaemonLimits limitsInForce() const;

    // One entry of `clamddaemons`: "unix:/ABSOLUTE/PATH", "tcp:HOST:PORT"
    // ("tcp:[IPV6]:PORT"), or an object {"address": one of those,
    // "streammaxlength", "maxfilesize", "maxscansize": the daemon's values of
    // StreamMaxLength, MaxFileSize, MaxScanSize, bytes as a number or as text
    // with a K, M or G suffix; 0 is no limit, except for the stream; "config":
    // the absolute path of its clamd.conf, when this host can read it}.
    // Anything else is refused with *why set: a relative or overlong socket
    // path, control characters, a host that is no plain name or address, a port
    // outside 1-65535, a limit that is no size (a stream limit of 0 too), a
    // config that is no absolute path.
    static bool parse(const QJsonValue& entry, ClamdEndpoint* out, QString* why);
    // The whole key: absent or an empty list means `fallback` alone. Entries
    // that do not parse are left out, each with its reason in *refused.
    static QList<ClamdEndpoint> parseList(const QJsonValue& value, const ClamdEndpoint& fallback,
                                          QStringList* refused);
};
