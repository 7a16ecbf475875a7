#include "ov2http.h"

#include <curl/curl.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "ov2posix.h"

namespace {

// libcurl initialises itself inside curl_easy_init, but that lazy start is
// thread-safe only in builds that advertise CURL_VERSION_THREADSAFE (7.84 and
// later). Downloads may begin on several threads at once, so do it once here.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The service's one conversion of a transfer result to words: libcurl's text
// for the code, then the detail of its error buffer when that says more (the
// address and port it could not reach, the time it waited).
QString transferError(CURLcode code, const char* detail) {
    const QString text = QString::fromUtf8(curl_easy_strerror(code));
    const QString more = detail ? QString::fromUtf8(detail).trimmed() : QString();
    if (more.isEmpty() || more == text) return text;
    return text + QStringLiteral(" (") + more + QStringLiteral(")");
}

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

EasyHandle newEasyHandle() {
    initCurlOnce();
    return EasyHandle(curl_easy_init());
}

// What the file writer needs for one download; lives on the caller's stack.
struct DownloadContext {
    FILE* file;
    const OV2DownloadProgress* progress;
};

const char kUserAgentHeader[] =
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko";

// libcurl write callback: collects the body in a QByteArray.
size_t curlHttpPost__receive_data(char* data, size_t size, size_t count, void* user) {
    const size_t bytes = size * count;
    static_cast<QByteArray*>(user)->append(data, static_cast<int>(bytes));
    return bytes;
}

// libcurl write callback: writes the chunk to the file and reports it. Any
// result other than the chunk size (a short write, a cancel) makes libcurl
// abort the transfer with a write error.
size_t curlHttpDownloading__receive_file(char* data, size_t size, size_t count, void* user) {
    auto* context = static_cast<DownloadContext*>(user);
    const size_t written = fwrite(data, 1, size * count, context->file);
    if (*context->progress && !(*context->progress)(written)) return 0;
    return written;
}

// libcurl transfer-info callback: once the server has begun to answer, asks
// whether the transfer is still wanted; non-zero makes libcurl abort it.
int curlHttp__wanted(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    if (dltotal <= 0 && dlnow <= 0) return 0;
    return (*static_cast<const OV2TransferWanted*>(user))() ? 0 : 1;
}

// Lets `wanted` end the transfer, also while it waits for the server.
void askWhileTransferring(CURL* curl, const OV2TransferWanted& wanted) {
    if (!wanted) return;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, curlHttp__wanted);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<OV2TransferWanted*>(&wanted));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace

bool curlHttpGet(QByteArray& body, const QString& url, int timeoutSeconds, long* httpStatus,
                 QString* error, const OV2TransferWanted& wanted) {
    if (httpStatus) *httpStatus = 0;
    EasyHandle curl = newEasyHandle();
    if (!curl) {
        setError(error, transferError(CURLE_FAILED_INIT, nullptr));
        return false;
    }

    const QByteArray urlBytes = url.toUtf8();
    QByteArray buffer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, curlHttpPost__receive_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &buffer);
    curl_easy_setopt(curl.get(), CURLOPT_POST, 0L);
    char detail[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    askWhileTransferring(curl.get(), wanted);

    const CURLcode result = curl_easy_perform(curl.get());
    if (httpStatus) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, httpStatus);
    curl.reset();
    if (result != CURLE_OK) {
        setError(error, transferError(result, detail));
        return false;
    }

    // A server or proxy may put its own header block in front of the body;
    // drop it. A body that opens with a blank line has no such block.
    const int blankLine = buffer.indexOf("\r\n\r\n");
    if (blankLine > 0) buffer.remove(0, blankLine + 4);

    body = buffer;
    return true;
}

bool curlHttpPost(const QString& url, const QByteArray& body, const QList<QByteArray>& headers,
                  int timeoutSeconds, long* httpStatus, QString* error) {
    if (httpStatus) *httpStatus = 0;
    for (const QByteArray& header : headers) {
        if (header.contains('\r') || header.contains('\n')) {
            setError(error, QStringLiteral("a header holds a line break"));
            return false;
        }
    }
    EasyHandle curl = newEasyHandle();
    if (!curl) {
        setError(error, transferError(CURLE_FAILED_INIT, nullptr));
        return false;
    }
    struct curl_slist* list = nullptr;
    for (const QByteArray& header : headers) list = curl_slist_append(list, header.constData());
    const QByteArray urlBytes = url.toUtf8();
    QByteArray answer;  // read and dropped: the status is the answer
    curl_easy_setopt(curl.get(), CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);  // other threads run on
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, curlHttpPost__receive_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    char detail[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    const CURLcode result = curl_easy_perform(curl.get());
    if (httpStatus) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, httpStatus);
    curl.reset();
    curl_slist_free_all(list);
    if (result != CURLE_OK) {
        setError(error, transferError(result, detail));
        return false;
    }
    return true;
}

bool curlHttpGet(QJsonObject& object, const QString& url, int timeoutSeconds, long* httpStatus,
                 QString* error, const OV2TransferWanted& wanted) {
    QByteArray body;
    if (!curlHttpGet(body, url, timeoutSeconds, httpStatus, error, wanted)) return false;

    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        setError(error, parse.error != QJsonParseError::NoError
                            ? QStringLiteral("the answer is not JSON (") + parse.errorString() +
                                  QStringLiteral(")")
                            : QStringLiteral("the answer is not a JSON object"));
        return false;
    }
    object = document.object();
    return true;
}

bool curlHttpDownloading(const QString& filePath, const QString& url,
                         const OV2DownloadProgress& progress, int timeoutSeconds,
                         long* httpStatus, QString* error, const OV2TransferWanted& wanted) {
    if (httpStatus) *httpStatus = 0;
    FILE* file = fopen(filePath.toUtf8().constData(), "wb");
    if (!file) {
        setError(error, ov2posix::errorText(QStringLiteral("cannot write ") + filePath, errno));
        return false;
    }
    // Unbuffered: each chunk goes straight to the file, so the byte count
    // reported to the progress callback is what reached the file, and a full
    // disk fails the chunk that hit it rather than a later flush.
    setvbuf(file, nullptr, _IONBF, 0);

    DownloadContext context{file, &progress};
    CURLcode result = CURLE_FAILED_INIT;
    char detail[CURL_ERROR_SIZE] = {0};
    if (EasyHandle curl = newEasyHandle()) {
        HeaderList headers(curl_slist_append(nullptr, kUserAgentHeader));
        const QByteArray urlBytes = url.toUtf8();
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_HEADER, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_URL, urlBytes.constData());
        curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION,
                         static_cast<curl_read_callback>(nullptr));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, curlHttpDownloading__receive_file);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &context);
        // Time-outs must not use signals: other threads of the service run on.
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
        curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
        askWhileTransferring(curl.get(), wanted);
        result = curl_easy_perform(curl.get());
        if (httpStatus) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, httpStatus);
        curl.reset();  // before the header list it points to
    }
    const bool closed = fclose(file) == 0;
    if (result != CURLE_OK)
        setError(error, transferError(result, detail));
    else if (!closed)
        setError(error, QStringLiteral("cannot write ") + filePath);
    return result == CURLE_OK && closed;
}
