#pragma once

#include <QString>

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

} // namespace UpdateCore
