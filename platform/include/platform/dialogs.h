#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Message boxes without an owner window. Nobody sits at this machine: each box is appended as a JSON line
// to the dialog file of the caller's session ({"buttons":..,"caption":..,"foreground":..,"icon":..,
// "answer":..,"process":PID,"text":..}), printed to stderr when that is a terminal, and answered only from
// the scripted answer file "<state root>/dialog-answers.txt" (lines "caption<TAB>Yes|No|OK"; the first line
// for the caption applies). A question without a scripted answer is answered No.
namespace Platform::Dialogs {

enum class Buttons {
    Ok,
    YesNo,
};

enum class Icon {
    Error,
    Question,
    Information,
};

// MessageBoxW results.
constexpr int IdOk = 1;
constexpr int IdYes = 6;
constexpr int IdNo = 7;

int messageBox(const std::wstring& text, const std::wstring& caption, Buttons buttons, Icon icon, bool foreground);

std::wstring dialogFilePath(uint32_t sessionId);
std::wstring answerFilePath();

// For tests: script the answer for a caption.
void scriptAnswer(const std::wstring& caption, const std::wstring& answer);

struct DialogRecord {
    uint32_t processId = 0;
    std::wstring caption;
    std::wstring text;
    std::wstring buttons; // "ok" or "yesno"
    std::wstring icon; // "error", "question" or "information"
    bool foreground = false;
    std::wstring answer; // "OK", "Yes" or "No"
};

// The boxes shown in a session, oldest first.
std::vector<DialogRecord> readDialogRecords(uint32_t sessionId);

} // namespace Platform::Dialogs
