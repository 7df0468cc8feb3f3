#pragma once

#include <QString>

#include <cstdint>

// The notifier's balloons: its icon in the notification area of the session, added once on the
// hidden notification window, and one balloon per message. Main thread only.

// Identity of the notification-area icon, the same in every call.
constexpr uint32_t kNotificationIconId = 0x89A;
constexpr uint32_t kNotificationCallbackMessage = 0x8000 + 0x89A; // WM_APP + 0x89A
constexpr int kNotificationTipLimit = 127;
constexpr int kBalloonTitleLimit = 63;
constexpr int kBalloonTextLimit = 255;

// The text trimmed and cut to at most maxUnits UTF-16 units, never inside a surrogate pair.
QString cutNotificationText(const QString& text, int maxUnits);

// Shows one balloon: true when the shell accepted it. A blank title gives "Zentrova update";
// suppressPopup shows the balloon without sound.
bool showToast(const QString& title, const QString& message, bool suppressPopup);
