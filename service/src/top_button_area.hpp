#pragma once

// The pointing stick's buttons on touchpads that have none of their own (INPUT_PROP_TOPBUTTONPAD:
// the 2014 ThinkPads and their kin): the strip along the touchpad's top edge is marked left,
// middle and right, and a click of the pad with a finger there is meant as that button.
//
// The zones are the ones desktops use for these pads: a strip `strip_height_mm` high along the top
// edge; its left `side_share` of the width is the left button, its right `side_share` the right
// button, the rest between them the middle button. A finger counts only when it came down inside
// the strip and has not left it since; one that leaves it counts no more until it is lifted.
//
// It reads the touchpad's events as the kernel delivers them (a frame at a time, up to SYN_REPORT)
// and says which button is held: pressed with the pad's click (BTN_LEFT) by a finger in the strip,
// released with the click. A click elsewhere on the pad holds nothing. Events lost to an overflow
// (SYN_DROPPED) let go of whatever was held, and every finger down then must be lifted first.
//
// Not thread-safe; one per touchpad, fed from one thread.

#include <linux/input.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace trevlo::vhid_service {

class top_button_area final {
public:
  static constexpr double strip_height_mm = 10.0;
  static constexpr double side_share = 0.42;

  // Buttons as pointer_report carries them.
  static constexpr uint32_t left = 1u << 0;
  static constexpr uint32_t right = 1u << 1;
  static constexpr uint32_t middle = 1u << 2;

  struct axis {
    int minimum = 0;
    int maximum = 0;
    int resolution = 0; // units per millimetre
  };

  // The area of a pad with these position axes (the multitouch ones where it has them) and this
  // many slots (1 for a pad without multitouch: ABS_X, ABS_Y and BTN_TOUCH then), whose events
  // go to `current_slot` until they name another. None when the vertical axis has no resolution or
  // either axis no extent: the strip cannot be measured.
  static std::optional<top_button_area> make(axis x, axis y, int slots, int current_slot = 0);

  // One event; after a SYN_REPORT that changed the held button, the buttons held now.
  std::optional<uint32_t> feed(const input_event& event);

  uint32_t buttons() const { return held_; }

  // Which button a finger at (x, y) would press; 0 outside the strip.
  uint32_t zone(int x, int y) const;

private:
  struct touch {
    bool down = false;
    bool began = false;  // came down in this frame
    bool counts = false; // came down in the strip and stayed there
    int x = 0;
    int y = 0;
  };

  top_button_area(axis x, axis y, int slots);
  std::optional<uint32_t> end_frame();

  axis y_;
  int strip_bottom_ = 0; // the first row below the strip
  int left_end_ = 0;     // the first column of the middle button
  int right_begin_ = 0;  // the first column of the right button
  bool multitouch_ = true;
  std::vector<touch> touches_;
  size_t slot_ = 0;
  bool clicked_ = false;
  bool click_changed_ = false;
  bool dropping_ = false;
  uint32_t held_ = 0;
};

} // namespace trevlo::vhid_service
