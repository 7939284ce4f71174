/*
 * Turns the activity file into a DeviceActivity report and keeps it current through inotify. start
 * opens a non-blocking inotify descriptor, gives it to a QSocketNotifier whose wake-ups call
 * receive, sets the watches and reads once. receive drains the queued events, restores watches and
 * calls reread when the file or its directory changed. reread parses the file, logs a failure once
 * and calls the handler only when the report differs from the last.
 */
#include "ActivityFileSource.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "HIDMonitor.h"
#include "SystemLog.h"
#include "UdevHIDSource.h"

namespace {

// Renames in and out, finished writes, deletions and attribute changes in the directory, and the
// directory itself deleted or moved; IN_ONLYDIR fails the watch on a non-directory.
constexpr uint32_t kDirectoryEvents =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The parent only has to report the directory appearing, by creation or rename.
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

QString text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

ActivityFileSource::ActivityFileSource(std::filesystem::path path, uid_t owner)
    : path_(std::move(path)), owner_(owner) {}

ActivityFileSource::~ActivityFileSource() {
  // The notifier goes first so it never watches a descriptor that is already closed.
  notifier_.reset();
  if (inotify_ >= 0) ::close(inotify_);
}

DeviceActivity ActivityFileSource::fromEntries(const std::vector<trevlo::activity_file::entry>& entries) {
  // Known with no devices until entries are added; two lines mapping to one key with times 100 and
  // 250 leave 250.
  DeviceActivity activity{true, {}};
  for (const auto& e : entries) {
    const HIDInterfaceRef ref = hidInterfaceFromUdev({}, {}, QByteArrayView(e.hid_id.data(), qsizetype(e.hid_id.size())),
                                                     QByteArrayView(e.name.data(), qsizetype(e.name.size())));
    const QString key = HIDMonitor::userKey(ref);
    const auto it = activity.lastInput.find(key);
    if (it == activity.lastInput.end()) {
      activity.lastInput.insert(key, e.last_input);
    } else {
      *it = std::max<qint64>(*it, e.last_input);
    }
  }
  return activity;
}

void ActivityFileSource::start(Handler changed) {
  changed_ = std::move(changed);
  // On failure inotify_ stays negative, watch does nothing, and the single reread below is the
  // only read.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) {
    systemLog(QStringLiteral("trevlo: cannot watch %1 (%2); when a mouse was used is read only at start")
                  .arg(text(path_.parent_path()), QString::fromLocal8Bit(std::strerror(errno))));
  } else {
    notifier_ = std::make_unique<QSocketNotifier>(inotify_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { receive(); });
    watch();
  }
  // The watch stands before the first read, so a file renamed into place in between is not missed.
  reread();
}

// Watches the directory, or while it is missing its parent, for it to appear.
void ActivityFileSource::watch() {
  if (inotify_ < 0 || directoryWatch_ >= 0) return;
  const std::filesystem::path directory = path_.parent_path();
  // At most two tries: a missing directory gets a parent watch and one more look; a parent watch
  // already in place means keep waiting.
  for (int attempt = 0; attempt < 2; ++attempt) {
    directoryWatch_ = ::inotify_add_watch(inotify_, directory.c_str(), kDirectoryEvents);
    if (directoryWatch_ >= 0) break;
    if (parentWatch_ >= 0) return;
    // Made between the two calls: the second look at the directory finds it.
    parentWatch_ = ::inotify_add_watch(inotify_, directory.parent_path().c_str(), kParentEvents);
    if (parentWatch_ < 0) {
      systemLog(QStringLiteral("trevlo: cannot watch %1 or its parent folder (%2); when a mouse was used is not seen")
                    .arg(text(directory), QString::fromLocal8Bit(std::strerror(errno))));
      return;
    }
  }
  // The directory was found after the parent watch was set, so the parent watch is no longer
  // needed.
  if (directoryWatch_ >= 0 && parentWatch_ >= 0) {
    ::inotify_rm_watch(inotify_, parentWatch_);
    parentWatch_ = -1;
  }
}

void ActivityFileSource::receive() {
  const std::string name = path_.filename().string();
  const std::string directoryName = path_.parent_path().filename().string();
  bool reread = false;
  bool directoryGone = false;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  // The descriptor is non-blocking: take everything queued, then wait for the next wake-up.
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string_view eventName = event->len > 0 ? std::string_view(event->name) : std::string_view();
      // Events were dropped, so any of them may have concerned the file.
      if (event->mask & IN_Q_OVERFLOW) {
        reread = true;
      } else if (event->wd == directoryWatch_) {
        // IN_IGNORED arrives when the kernel removes the watch, for example once the directory is
        // deleted.
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          directoryGone = true;
        } else if (eventName == name) {
          reread = true;
        }
      } else if (event->wd == parentWatch_ && eventName == directoryName) {
        reread = true;
      }
    }
  }
  if (directoryGone) {
    // A moved directory keeps its watch under another name: drop it and look for the path again.
    ::inotify_rm_watch(inotify_, directoryWatch_);
    directoryWatch_ = -1;
    reread = true;
  }
  if (directoryWatch_ < 0) watch();
  if (reread) this->reread();
}

void ActivityFileSource::reread() {
  std::error_code error;
  const auto entries = trevlo::activity_file::read(path_, owner_, error);
  DeviceActivity activity;
  if (!error) {
    activity = fromEntries(entries);
    logged_.clear();
  } else if (error != std::errc::no_such_file_or_directory && error != logged_) {
    logged_ = error;
    systemLog(QStringLiteral("trevlo: cannot read %1 (%2); a connected mouse counts whether it is used or not")
                  .arg(text(path_), QString::fromStdString(error.message())));
  }
  // reported_ starts empty, so the first read always reaches the handler, even with the default
  // report.
  if (reported_ == activity) return;
  reported_ = activity;
  if (changed_) changed_(activity);
}
