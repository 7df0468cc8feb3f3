/*
 * Splits dotted text into whole numbers and compares two such lists from the left, the first
 * difference deciding. Validity, order and equality rest on one parser, so they agree on what a
 * version is.
 */
#include "semanticversion.h"

#include <QList>
#include <QStringList>

namespace UpdateCore {
namespace {

bool parseVersion(const QString& text, QList<int>* out)
{
    out->clear();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    const QStringList parts = trimmed.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        // KeepEmptyParts lets "1..2" and "1.2." fail here instead of passing as 1.2.
        if (part.isEmpty())
            return false;
        bool converted = false;
        const int value = part.toInt(&converted, 10);
        // A part above 2147483647 fails to convert. Parts already appended stay in out, so only
        // the return value tells whether the list counts.
        if (!converted || value < 0)
            return false;
        out->append(value);
    }
    return true;
}

} // namespace

bool SemanticVersion::isValid(const QString& text)
{
    QList<int> scratch;
    return parseVersion(text, &scratch);
}

int SemanticVersion::compare(const QString& a, const QString& b, bool* ok)
{
    QList<int> left;
    QList<int> right;
    const bool leftParsed = parseVersion(a, &left);
    const bool rightParsed = parseVersion(b, &right);
    if (ok)
        *ok = leftParsed && rightParsed;
    if (!leftParsed || !rightParsed)
        return 0;
    const qsizetype length = qMax(left.size(), right.size());
    for (qsizetype i = 0; i < length; ++i) {
        // Numbers are compared, not text: 1.10 against 1.9.3 gives 1, since 10 is above 9 at the
        // second part.
        const int l = i < left.size() ? left.at(i) : 0;
        const int r = i < right.size() ? right.at(i) : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

bool SemanticVersion::equal(const QString& a, const QString& b)
{
    bool comparable = false;
    return compare(a, b, &comparable) == 0 && comparable;
}

} // namespace UpdateCore
