#pragma once

#include <platform/errors.h>

#include <QString>

#include <cstdint>

namespace UpdateCore {

// The library's one way to hand back an error sentence: stored only when the caller asked for it.
inline void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// The same for a step that gives up here: `return fail(error, text);`.
inline bool fail(QString* error, const QString& text)
{
    setError(error, text);
    return false;
}

// A step's own sentence for a write that failed with a Windows error number; lack of space is named,
// as the step's sentence alone does not tell the user what to free.
inline QString withSpaceCause(const QString& text, uint32_t code)
{
    if (code != Platform::Error::DiskFull)
        return text;
    // A sentence that ends in a path gets its full stop first.
    const QString sentence = text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
    return sentence + QLatin1Char(' ') + QString::fromStdWString(Platform::systemMessage(code));
}

} // namespace UpdateCore
