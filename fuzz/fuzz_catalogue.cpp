// Fuzz target: the statement catalogue reader, on any text.
#include <cstddef>
#include <cstdint>

#include <QJsonObject>
#include <QString>

#include "ov2dbsqlite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    QJsonObject catalogue = OV2DBSqlite::parseCatalogue(text);
    // The four statements that come with the layer are always there unless replaced.
    if (!catalogue.contains(QStringLiteral("configure_get"))) __builtin_trap();
    for (auto it = catalogue.begin(); it != catalogue.end(); ++it) {
        if (it.key() != it.key().toLower()) __builtin_trap();  // ids are lower case
        if (it.value().toObject().value(QStringLiteral("text")).toString().isEmpty())
            __builtin_trap();
    }
    (void)OV2DBSqlite::delSqlComments(text);
    return 0;
}
