/*
 * Answers message boxes from a text file in the state root and records each one, so programs run
 * without anyone at the screen. messageBox looks up the answer by caption, appends a JSON line to
 * the session's dialog file and returns the button; readDialogRecords turns those lines back into
 * records. Answers are shared by all sessions under one state root, while the records are kept per
 * session.
 */
#include "platform/dialogs.h"

#include "fdio.h"
#include "jsonlines.h"
#include "statefiles.h"
#include "platform/platform.h"
#include "platform/sessions.h"
#include "platform/text.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace Platform::Dialogs {

namespace {

// Returns the answer of the first line whose caption matches exactly, case included. Lines are not
// used up, so a caption asked twice gets the same answer. The result is empty without a state
// root, a readable file or a match.
std::wstring scriptedAnswer(const std::wstring& caption)
{
    const std::wstring file = answerFilePath();
    if (file.empty())
        return {};
    std::string content;
    if (!StateFiles::readFile(toUtf8(file), &content))
        return {};
    for (std::string line : FdIo::splitLines(content)) {
        // Without this, a file with CRLF line ends would yield "Yes\r", which does not compare
        // equal to "Yes".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first tab separates, so an answer may hold tabs but a caption may not.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        if (fromUtf8(line.substr(0, tab)) == caption)
            return fromUtf8(line.substr(tab + 1));
    }
    return {};
}

} // namespace

std::wstring dialogFilePath(uint32_t sessionId)
{
    return sessionDirectory(sessionId) + L"/dialogs.jsonl";
}

std::wstring answerFilePath()
{
    // Without a state root the path is empty, which turns scripted answers off for both reading
    // and writing.
    const std::wstring root = stateRoot();
    return root.empty() ? std::wstring() : root + L"/dialog-answers.txt";
}

void scriptAnswer(const std::wstring& caption, const std::wstring& answer)
{
    const std::wstring file = answerFilePath();
    if (file.empty())
        return;
    std::ofstream out(toUtf8(file), std::ios::app);
    out << toUtf8(caption) << '\t' << toUtf8(answer) << '\n';
}

int messageBox(const std::wstring& text, const std::wstring& caption, Buttons buttons, Icon icon, bool foreground)
{
    int result = IdOk;
    std::wstring answer = L"OK";
    // Only "Yes", in any case, chooses yes; a missing or different answer counts as no. Boxes with
    // other buttons never consult the file and return IdOk.
    if (buttons == Buttons::YesNo) {
        const bool yes = equalsIgnoreCase(scriptedAnswer(caption), L"Yes");
        result = yes ? IdYes : IdNo;
        answer = yes ? L"Yes" : L"No";
    }
    const wchar_t* iconText = icon == Icon::Error ? L"error" : icon == Icon::Question ? L"question" : L"information";
    // The key names must stay the same as those readDialogRecords asks for.
    const std::string line = "{\"answer\":" + JsonLines::quote(answer) + ",\"buttons\":"
        + JsonLines::quote(buttons == Buttons::YesNo ? L"yesno" : L"ok") + ",\"caption\":" + JsonLines::quote(caption)
        + ",\"foreground\":" + (foreground ? "true" : "false") + ",\"icon\":" + JsonLines::quote(iconText)
        + ",\"process\":" + std::to_string(::getpid()) + ",\"text\":" + JsonLines::quote(text) + "}\n";
    JsonLines::appendLine(dialogFilePath(currentSessionId()), line);
    if (::isatty(STDERR_FILENO))
        std::fprintf(stderr, "[%s] %s -> %s\n", toUtf8(caption).c_str(), toUtf8(text).c_str(), toUtf8(answer).c_str());
    return result;
}

std::vector<DialogRecord> readDialogRecords(uint32_t sessionId)
{
    std::vector<DialogRecord> records;
    for (const std::string& line : JsonLines::readLines(dialogFilePath(sessionId))) {
        DialogRecord record;
        record.processId = JsonLines::numberValue(line, "process");
        record.caption = JsonLines::stringValue(line, "caption");
        record.text = JsonLines::stringValue(line, "text");
        record.buttons = JsonLines::stringValue(line, "buttons");
        record.icon = JsonLines::stringValue(line, "icon");
        record.foreground = JsonLines::boolValue(line, "foreground");
        record.answer = JsonLines::stringValue(line, "answer");
        records.push_back(record);
    }
    return records;
}

} // namespace Platform::Dialogs
