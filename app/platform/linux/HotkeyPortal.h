#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

// A system-wide shortcut through the desktop portal's GlobalShortcuts interface, which Wayland
// sessions offer (KDE Plasma 6, GNOME 48 and later, Hyprland, ...) where no client may grab keys.
//
// `bind` first asks whether the session bus offers the interface, then creates a portal session
// and binds one shortcut with a description and the preferred trigger Ctrl+Alt+T (the desktop may
// let the user pick another). Each activation of the shortcut calls `onPress` on the main thread.
// Every call is asynchronous; nothing waits on the bus.
class HotkeyPortal final : public QObject {
  Q_OBJECT

 public:
  // The shortcut's identifier within the session, and the trigger asked for.
  static constexpr char kShortcutId[] = "toggle-mute";
  static constexpr char kPreferredTrigger[] = "CTRL+ALT+t";

  // One entry of the portal's shortcut list, a(sa{sv}) on the bus.
  struct Shortcut {
    QString id;
    QVariantMap properties;
  };

  // Called once if the shortcut cannot be bound: `reason` is empty when the session simply offers
  // no GlobalShortcuts portal, otherwise it says what failed.
  using Unavailable = std::function<void(const QString& reason)>;

  explicit HotkeyPortal(const QDBusConnection& bus, QObject* parent = nullptr);
  ~HotkeyPortal() override;

  void bind(const QString& description, std::function<void()> onPress, Unavailable unavailable);

  // Closes the portal session, if one was created; no press arrives afterwards.
  void close();

  bool isBound() const { return bound_; }

 private slots:
  void requestResponse(const QDBusMessage& message);
  void shortcutActivated(const QDBusMessage& message);

 private:
  enum class Step { idle, probing, creatingSession, binding, bound, failed };

  void createSession();
  void bindShortcut();
  // Calls `method` of the portal so that its Response arrives at requestResponse.
  void request(const QString& method, const QVariantList& arguments, const QString& token);
  void fail(const QString& reason);
  QString nextToken();

  QDBusConnection bus_;
  QString portalName_;  // the portal's unique name, from its first answer
  Step step_ = Step::idle;
  QString description_;
  std::function<void()> onPress_;
  Unavailable unavailable_;
  QString requestPath_;
  QString sessionPath_;
  bool bound_ = false;
  int tokens_ = 0;
};

Q_DECLARE_METATYPE(HotkeyPortal::Shortcut)

QDBusArgument& operator<<(QDBusArgument& argument, const HotkeyPortal::Shortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, HotkeyPortal::Shortcut& shortcut);
