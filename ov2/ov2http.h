// HTTP client functions for the signature update: fetch a body, fetch a JSON
// object, download a file to disk with a progress callback that can cancel;
// and for the notifications: post a body.
// Each call owns its libcurl handle for the length of the call and shares
// nothing with other calls, so any thread may call them, several at once.
// They block. Failures are reported by the false result and, when the caller
// asks, in words: the transfer library's text for what went wrong (with the
// detail it gave, such as the address it could not reach), so a person can act.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>

// Called with the size of each chunk written to the file (not a running
// total), on the downloading thread, between chunks. Returning false cancels
// the download. An empty callback reports nothing and never cancels.
using OV2DownloadProgress = std::function<bool(unsigned long bytes)>;

// Asked on the transferring thread once the server has begun to answer (its
// head or the first bytes came), also while the rest stalls (at least once a
// second, at the transfer library's pace): false cancels the transfer, so a
// caller can end a stalled one long before its time-out. Before an answer
// begins only the time-out ends it. An empty one never cancels.
using OV2TransferWanted = std::function<bool()>;

// GET url and store the body in `body`. True when the transfer completed,
// whatever the HTTP status: an error page is returned as the body. Redirects
// are not followed. When the body holds CR LF CR LF at an index above 0,
// everything up to and including the first such sequence is dropped (a header
// block in front of the body). `body` is written only on success. When given,
// `httpStatus` receives the answer's HTTP status (0 when none came) and `error`
// the reason of a failed transfer (left alone on success).
bool curlHttpGet(QByteArray& body, const QString& url, int timeoutSeconds,
                 long* httpStatus = nullptr, QString* error = nullptr,
                 const OV2TransferWanted& wanted = OV2TransferWanted());

// As above, then parse the body: true only when it is a JSON object, which
// replaces `object`. `object` is written only on success; a body that is no
// JSON object is a failure whose `error` says so.
bool curlHttpGet(QJsonObject& object, const QString& url, int timeoutSeconds,
                 long* httpStatus = nullptr, QString* error = nullptr,
                 const OV2TransferWanted& wanted = OV2TransferWanted());

// POST `body` to url with the headers given ("Name: value" each; a header
// holding CR or LF is refused), within the time-out for connecting and the
// whole transfer. The server's certificate and name are checked (https).
// Redirects are not followed. True when the transfer completed, whatever the
// HTTP status, which `httpStatus` receives (0 when none came); `error` the
// reason of a failure.
bool curlHttpPost(const QString& url, const QByteArray& body, const QList<QByteArray>& headers,
                  int timeoutSeconds, long* httpStatus = nullptr, QString* error = nullptr);

// Download url into filePath (created or truncated). The time-out covers both
// connecting and the whole transfer. True when the transfer completed, whatever
// the HTTP status. A failed, cut or cancelled download leaves the partial file
// behind; removing it is the caller's job. Returns false without contacting the
// server when the file cannot be opened. When httpStatus is given, it receives
// the answer's HTTP status (0 when none came), so a caller can refuse an error
// page; `error`, when given, the reason of a failure.
bool curlHttpDownloading(const QString& filePath, const QString& url,
                         const OV2DownloadProgress& progress, int timeoutSeconds,
                         long* httpStatus = nullptr, QString* error = nullptr,
                         const OV2TransferWanted& wanted = OV2TransferWanted());
