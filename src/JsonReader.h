#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

/// Reads a JSON text from outside (a browser message, a repository list, a model's description)
/// into a document. Qt's parser drops the earlier value of a key that an object repeats without
/// freeing it when that value is an array or an object, so every text is scanned first and one
/// with such a repeat is refused before Qt sees it, as is one nested deeper than Qt accepts. Any
/// other text reads as Qt reads it, save an escaped byte of a multi-byte character, which is not
/// JSON and is refused too. Returns a null document and sets `error` (when given) to what is wrong
/// and where, or clears it. Pure and thread-safe.
QJsonDocument readJson(const QByteArray& text, QString* error = nullptr);

/// The value of the member `key` of the top-level object of a JSON text, read even when the text
/// is not valid JSON as a whole: the last such member that is complete before the first fault.
/// Undefined when there is none. Containers are not read: an array or object member gives an
/// empty one. Pure and thread-safe.
QJsonValue readJsonMember(const QByteArray& text, const QString& key);
