#pragma once

// What a writer of the mute flag file tells those who guard the file after it: its own guardian
// process, and the seat daemon on the socket beside the file. After each write it sends the word and
// the file's identity right after the write; when it quits normally, a goodbye. A guardian that
// sees the writer's end (end-of-file) without a goodbye writes "off", but only over that writer's
// own "on", into the very file it wrote and unchanged since (same_file).
//
// One record is one SOCK_SEQPACKET message of fixed size; both ends are built from this header, so
// no version travels with it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace trevlo::flag_file {

struct write_report {
  enum kind_type : std::uint8_t { written = 1, goodbye = 2 };
  std::uint8_t kind = written;
  std::uint8_t on = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

inline write_report describe_write(bool on, const struct stat& st) {
  write_report report;
  report.on = on ? 1 : 0;
  report.device = st.st_dev;
  report.inode = st.st_ino;
  report.size = st.st_size;
  report.mtime_sec = st.st_mtim.tv_sec;
  report.mtime_nsec = st.st_mtim.tv_nsec;
  return report;
}

// Whether `st` is still the file exactly as the reported write left it: the same file (device and
// inode; a handover puts a new one in its place), the same size, not modified since.
inline bool same_file(const write_report& report, const struct stat& st) {
  return report.device == st.st_dev && report.inode == st.st_ino && report.size == st.st_size &&
         report.mtime_sec == st.st_mtim.tv_sec && report.mtime_nsec == st.st_mtim.tv_nsec;
}

// The seat daemon's socket for the reports, beside the flag file.
inline std::filesystem::path reports_socket(const std::filesystem::path& flag) { return flag.parent_path() / "writers"; }

}  // namespace trevlo::flag_file
