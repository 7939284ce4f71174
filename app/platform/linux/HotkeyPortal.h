#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class QDBusServiceWatcher;

// A system-wide shortcut through the desktop portal's GlobalShortcuts interface, which Wayland
// sessions offer (KDE Plasma, GNOME 48 and later, Hyprland, ...) where no client may grab keys.
//
// `bind` asks whether the session bus offers the interface, tells the portal who we are (the host
// registry's Register, with the application id; a portal without the registry is used as it is),
// creates a session under a name that stays the same from run to run, and looks at what the
// desktop already holds for it (ListShortcuts). Only a shortcut the desktop does not know yet is
// bound (BindShortcuts), so the desktop asks the user at most once, not at every start. What
// counts is the list of shortcuts the portal answers with, not its response code alone: GNOME
// answers 2 after the user approved. The shortcut also travels in CreateSession's `shortcuts`
// option, which some desktops bind from.
//
// A session that the portal closes, or a portal that restarts (its bus name changes owner), is
// followed by a new registration and binding. Each activation calls `onPress` on the main thread.
// Every call is asynchronous; nothing waits on the bus.
class HotkeyPortal final : public QObject {
  Q_OBJECT

 public:
  // The shortcut's identifier within the session, and the trigger asked for.
  static constexpr char kShortcutId[] = "toggle-mute";
  static constexpr char kPreferredTrigger[] = "CTRL+ALT+t";
  // The session's handle token: the desktop may name the shortcut's group after it, so it never
  // changes.
  static constexpr char kSessionToken[] = "trevlo_hotkey";

  // One entry of the portal's shortcut list, a(sa{sv}) on the bus.
  struct Shortcut {
    QString id;
    QVariantMap properties;
  };

  // Called when the shortcut could not be bound: `reason` is empty when the session simply offers
  // no GlobalShortcuts portal, otherwise it says what failed. The portal session is closed first.
  using Unavailable = std::function<void(const QString& reason)>;
  // Called each time the shortcut is bound, with the trigger the desktop reports for it.
  using Bound = std::function<void(const QString& trigger)>;

  // The session bus connection the hot key talks over: one of its own, not the one the rest of
  // the program shares. The portal settles whom a connection belongs to at its first call of any
  // kind, and Qt's platform theme (Qt 6.5 and later) reads the portal's settings over the shared
  // connection while the application starts, before any registration could come first. On this
  // connection the registration is the first call. Not connected when there is no session bus.
  static QDBusConnection connection();

  // `appId` is what the portal's registry is told; empty skips the registration.
  HotkeyPortal(const QDBusConnection& bus, const QString& appId, QObject* parent = nullptr);
  ~HotkeyPortal() override;

  void bind(const QString& description, std::function<void()> onPress, Bound bound, Unavailable unavailable);

  // Closes the portal session, if one was created; no press arrives afterwards.
  void close();

  bool isBound() const { return step_ == Step::bound; }
  // The trigger the desktop reported for our shortcut, or empty.
  QString trigger() const { return trigger_; }
  // Why the portal refused our application id, in its own words ("<error name>: <message>"), or
  // empty when it took the id or has no registry. Portals since 1.21 know a program outside a
  // sandbox only by its desktop entry and refuse the id of one they cannot find; they then refuse
  // the session too. Kept after a failure, so that its report can name the cause.
  QString registrationError() const { return registrationError_; }

  // Picks our shortcut out of a portal's `shortcuts` result; false when it is not there.
  static bool findShortcut(const QVariantMap& results, Shortcut* found);

 private slots:
  void requestResponse(const QDBusMessage& message);
  void shortcutActivated(const QDBusMessage& message);
  void sessionClosed(const QDBusMessage& message);

 private:
  enum class Step { idle, probing, registering, creatingSession, listing, binding, bound, waitingForPortal };

  // Starts over from the probe: a new portal or a closed session.
  void start();
  void registerApp();
  void probe();
  // Goes on with the portal instance that answered the probe, by its unique bus name.
  void usePortal(const QString& uniqueName);
  void createSession();
  void listShortcuts();
  void bindShortcut();
  void bindingAnswered(const QVariantMap& results, uint code);
  void portalOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
  // Calls `method` of the portal so that its Response arrives at requestResponse.
  void request(const QString& method, const QVariantList& arguments, const QString& token);
  void fail(const QString& reason);
  // Forgets the session and the subscriptions; `tellPortal` also asks the portal to close it.
  void dropSession(bool tellPortal);
  QList<Shortcut> ourShortcuts() const;
  QString nextToken();

  QDBusConnection bus_;
  QString appId_;
  QDBusServiceWatcher* watcher_ = nullptr;
  QString portalName_;      // the portal's unique name, from its first answer
  QString registeredWith_;  // the portal instance that knows our application id
  bool ownerIsRegistered_ = false;  // registered, but the answer did not name the instance
  QString registrationError_;
  Step step_ = Step::idle;
  // Bumped whenever the sequence starts over, so that answers to an abandoned one are ignored.
  quint64 generation_ = 0;
  QString description_;
  std::function<void()> onPress_;
  Bound bound_;
  Unavailable unavailable_;
  QString requestPath_;
  QString sessionPath_;
  QString trigger_;
  int tokens_ = 0;
};

Q_DECLARE_METATYPE(HotkeyPortal::Shortcut)

QDBusArgument& operator<<(QDBusArgument& argument, const HotkeyPortal::Shortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, HotkeyPortal::Shortcut& shortcut);
