#pragma once

#include <QString>

namespace UpdateCore {

// Dotted numeric versions ("1.2.0"): no suffixes, no empty parts; missing parts count as 0.
class SemanticVersion {
public:
    static bool isValid(const QString& text);
    // -1, 0 or 1; 0 also when either side is not a version (ok then false).
    static int compare(const QString& a, const QString& b, bool* ok = nullptr);
    // Equal as versions (1.1.0 and 1.1.0.0 are); a missing or invalid text equals nothing.
    static bool equal(const QString& a, const QString& b);
};

} // namespace UpdateCore
