#include "traynotification.h"

#include <platform/tray.h>
#include <platform/windows.h>

namespace Tray = Platform::Tray;

namespace {

const QString kNotificationTip = QStringLiteral("Zentrova");
const QString kDefaultBalloonTitle = QStringLiteral("Zentrova update");

// The hidden top-level window that owns the icon; 0 when it could not be created, for the rest
// of the process. Never shown, never destroyed.
Platform::WindowHandle notificationWindow()
{
    static const Platform::WindowHandle window = [] {
        Platform::WindowHandle handle = 0;
        return Platform::createWindow(std::wstring(), false, &handle) == 0 ? handle : Platform::WindowHandle(0);
    }();
    return window;
}

bool& iconAdded()
{
    static bool added = false;
    return added;
}

bool ensureNotificationAreaIcon(Platform::WindowHandle window)
{
    Q_UNUSED(window); // the stand-in shell keys icons by process and identifier
    if (iconAdded())
        return true;
    Tray::IconData data;
    data.iconId = kNotificationIconId;
    data.fields = Tray::Field::Message | Tray::Field::Icon | Tray::Field::Tip;
    data.callbackMessage = kNotificationCallbackMessage;
    data.tip = cutNotificationText(kNotificationTip, kNotificationTipLimit).toStdWString();
    iconAdded() = Tray::notifyIcon(Tray::Operation::Add, data);
    if (!iconAdded())
        return false;
    data.version = Tray::Version4;
    Tray::notifyIcon(Tray::Operation::SetVersion, data);
    return true;
}

} // namespace

QString cutNotificationText(const QString& text, int maxUnits)
{
    QString result = text.trimmed();
    if (result.size() <= maxUnits)
        return result;
    int length = maxUnits;
    // A pair cut in half would leave a lone surrogate the shell shows as garbage.
    if (length > 0 && result.at(length - 1).isHighSurrogate() && result.at(length).isLowSurrogate())
        --length;
    result.truncate(length);
    return result;
}

bool showToast(const QString& title, const QString& message, bool suppressPopup)
{
    const Platform::WindowHandle window = notificationWindow();
    if (window == 0)
        return false;
    if (!ensureNotificationAreaIcon(window))
        return false;
    Tray::IconData data;
    data.iconId = kNotificationIconId;
    data.fields = Tray::Field::Info;
    const QString shownTitle = title.trimmed().isEmpty() ? kDefaultBalloonTitle : title;
    data.title = cutNotificationText(shownTitle, kBalloonTitleLimit).toStdWString();
    data.text = cutNotificationText(message, kBalloonTextLimit).toStdWString();
    data.balloonFlags = Tray::Balloon::Info | Tray::Balloon::RespectQuietTime;
    if (suppressPopup)
        data.balloonFlags |= Tray::Balloon::NoSound;
    return Tray::notifyIcon(Tray::Operation::Modify, data);
}
