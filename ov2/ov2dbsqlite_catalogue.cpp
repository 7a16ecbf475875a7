// The two readers of OV2DBSqlite: the creator script, kept whole for SQLite, and
// the statement catalogue, cut into named statements with typed parameters.
//
// Catalogue grammar, line by line after "--" comments are cut off and lines trimmed:
//   SQL: <id>          starts a statement (any case; the id is lower-cased)
//   <text line>        appended to the statement's text with a "\n"
//   Params:            switches to parameter lines until the next header
//   <name> [<type>]    one parameter; a leading "@" or ":" of the name goes,
//                      the type (default "string") is lower-cased
// "@" placeholders in texts become ":", so both spellings reach SQLite alike.
#include <QFile>

#include "ov2dbsqlite.h"

namespace {

QJsonObject statement(const QString& id, const QString& text, const QJsonObject& params) {
    return QJsonObject{{"id", id}, {"text", text}, {"params", params}};
}

}  // namespace

// Statements on the configuration table that every database of the framework
// carries, whatever its catalogue file holds. A file may redefine them.
QJsonObject OV2DBSqlite::builtInStatements() {
    const QJsonObject key{{"key", "string"}};
    const QJsonObject keyValue{{"key", "string"}, {"value", "string"}};
    QJsonObject engine;
    engine.insert("configure_alload",
                  statement("configure_alload",
                            "SELECT CFG_Key AS key, CFG_Value AS value FROM SYS_Configure "
                            "ORDER BY CFG_Key;",
                            key));
    engine.insert("configure_get",
                  statement("configure_get",
                            "SELECT CFG_Value AS value FROM SYS_Configure WHERE CFG_Key = :key "
                            "LIMIT 1;",
                            key));
    engine.insert(
        "configure_change",
        statement("configure_change",
                  "UPDATE SYS_Configure SET CFG_Value = :value WHERE cfg_key = :key;", keyValue));
    engine.insert("configure_append",
                  statement("configure_append",
                            "INSERT INTO SYS_Configure( CFG_Key, CFG_Value)VALUES( :key, :value);",
                            keyValue));
    return engine;
}

namespace {

// Whole file as text, or false when it is missing or cannot be opened.
bool readText(const QString& path, QString& text) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    text = QString::fromUtf8(file.readAll());
    return true;
}

// "name type further words": only a space separates; a tab keeps the line whole.
void addParameter(QJsonObject& params, const QString& line) {
    QString name = line;
    QString type = "string";
    const int space = line.indexOf(' ');
    if (space >= 0) {
        name = line.left(space);
        const QString rest = line.mid(space + 1).trimmed();
        const int next = rest.indexOf(' ');
        type = next >= 0 ? rest.left(next) : rest;
    }
    if (name.startsWith('@') || name.startsWith(':')) name.remove(0, 1);
    params.insert(name, type.toLower());
}

}  // namespace

void OV2DBSqlite::loadSqlCreator(const QString& path) {
    QString text;
    if (!readText(path, text)) return;
    OV2WriterLock locker(engineLock);
    creatorSqlText = text.trimmed();
}

QStringList OV2DBSqlite::delSqlComments(const QString& text) {
    QStringList lines;
    const QStringList pieces = text.split('\n', Qt::SkipEmptyParts);
    lines.reserve(pieces.size());
    for (QString piece : pieces) {
        const int comment = piece.indexOf(QLatin1String("--"));
        if (comment >= 0) piece.truncate(comment);
        lines.append(piece.trimmed());
    }
    return lines;
}

QJsonObject OV2DBSqlite::parseCatalogue(const QString& fileText) {
    enum class Mode { None, Text, Params };
    QJsonObject catalogue = builtInStatements();
    QString id;
    QString text;
    QJsonObject params;
    Mode mode = Mode::None;

    auto finish = [&]() {
        if (id.isEmpty() || text.isEmpty()) return;
        text.replace('@', ':');
        catalogue.insert(id, statement(id, text, params));
    };

    for (const QString& line : delSqlComments(fileText)) {
        if (line.isEmpty()) continue;
        if (line.startsWith(QLatin1String("SQL:"), Qt::CaseInsensitive)) {
            finish();
            id = line.mid(4).trimmed().toLower();
            text.clear();
            params = QJsonObject();
            mode = Mode::Text;
        } else if (line.startsWith(QLatin1String("Params:"), Qt::CaseInsensitive)) {
            mode = Mode::Params;
        } else if (id.isEmpty()) {
            continue;  // text before the first header
        } else if (mode == Mode::Text) {
            text += line;
            text += '\n';
        } else if (mode == Mode::Params) {
            addParameter(params, line);
        }
    }
    finish();
    return catalogue;
}

bool OV2DBSqlite::loadSqlEngine(const QString& path) {
    if (path.isEmpty()) {
        setError("Not found engine ddl.");
        return false;
    }
    QString fileText;
    if (!readText(path, fileText)) return false;
    fileText = fileText.trimmed();
    QJsonObject catalogue = parseCatalogue(fileText);

    OV2WriterLock locker(engineLock);
    engineSqlText = fileText;
    engineObject = catalogue;
    return true;
}

QString OV2DBSqlite::creatorSql() const {
    OV2ReaderLock locker(engineLock);
    return creatorSqlText;
}

QString OV2DBSqlite::engineSql() const {
    OV2ReaderLock locker(engineLock);
    return engineSqlText;
}

QJsonObject OV2DBSqlite::engine() const {
    OV2ReaderLock locker(engineLock);
    return engineObject;
}
