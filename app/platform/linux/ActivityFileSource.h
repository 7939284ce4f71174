#pragma once

#include <sys/types.h>

#include <QSocketNotifier>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <trevlo/activity_file.hpp>
#include <vector>

#include "ActivitySource.h"

// When each pointing device was last used, from the activity file that trevlo-activity keeps
// (common's trevlo/activity_file.hpp: one line per device, its last input to the second).
//
// Nothing polls. The file's directory is watched with inotify, its descriptor in the Qt event loop
// through a QSocketNotifier: the writer renames a new file over the old one (IN_MOVED_TO), removes
// it at a clean stop (IN_DELETE), and the seat daemon changes who may read it at a handover
// (IN_ATTRIB); each event that names the file reads it again at once, so a mouse's first input
// after a rest reaches the decision within the same turn of the loop. Events for other files in
// the directory (the mute flag) cost a wake-up and nothing else. While the directory is missing
// (the package is not installed yet, /run was cleared), its parent is watched for it to appear.
//
// The file is read without following a link, without blocking, never more than
// activity_file::max_file_bytes + 1 bytes, and only when `owner` owns it (root in the product). Its
// lines map to device keys the way the monitor forms them (UdevHIDSource's HID_ID and HID_NAME,
// then HIDMonitor::userKey); identities that share a key keep the newest time.
//
// No file, or one that cannot be read or parsed, reports `known` false: the application then
// treats a connected mouse as before the "only while I use it" choice existed. A reason other than
// a missing file is logged once, until the file is read again.
//
// Main thread only; the handler is called from the event loop and never after destruction.
class ActivityFileSource final : public ActivitySource {
 public:
  explicit ActivityFileSource(std::filesystem::path path = trevlo::activity_file::path(), uid_t owner = 0);
  ~ActivityFileSource() override;
  ActivityFileSource(const ActivityFileSource&) = delete;
  ActivityFileSource& operator=(const ActivityFileSource&) = delete;

  void start(Handler changed) override;

  // The report that these lines give.
  static DeviceActivity fromEntries(const std::vector<trevlo::activity_file::entry>& entries);

 private:
  void watch();
  void receive();
  void reread();

  std::filesystem::path path_;
  uid_t owner_;
  Handler changed_;
  int inotify_ = -1;
  int directoryWatch_ = -1;
  int parentWatch_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::optional<DeviceActivity> reported_;
  std::error_code logged_;
};
