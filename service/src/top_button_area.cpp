/*
 * Turns a touchpad's raw evdev events into the pointing-stick button held through its top strip.
 * make checks the axes, and the constructor computes the zone boundaries once. feed gathers each
 * slot's touch state and the click bit within a frame, and end_frame, run at each SYN_REPORT,
 * decides which fingers count and whether the held button changed. After SYN_DROPPED, events are
 * ignored up to the next SYN_REPORT, which clears the touches and lets go of any held button.
 */
#include "top_button_area.hpp"

#include <cmath>

namespace trevlo::vhid_service {

std::optional<top_button_area> top_button_area::make(axis x, axis y, int slots, int current_slot) {
  // Only y needs a resolution: the strip's height is in millimetres, while its width is a share of
  // x's extent.
  if (y.resolution <= 0 || x.maximum <= x.minimum || y.maximum <= y.minimum || slots < 1 || slots > 64) {
    return std::nullopt;
  }
  top_button_area area(x, y, slots);
  // A current_slot out of range leaves slot_ at 0.
  if (current_slot >= 0 && current_slot < slots) {
    area.slot_ = static_cast<size_t>(current_slot);
  }
  return area;
}

// Example: y from 0 to 4000 at 40 units/mm gives strip_bottom_ = lround(10 * 40) = 400; x from 0
// to 3000 gives left_end_ = lround(0.42 * 3000) = 1260 and right_begin_ = 3000 - 1260 = 1740.
top_button_area::top_button_area(axis x, axis y, int slots)
    : y_(y),
      strip_bottom_(y.minimum + static_cast<int>(std::lround(strip_height_mm * y.resolution))),
      left_end_(x.minimum + static_cast<int>(std::lround(side_share * (x.maximum - x.minimum)))),
      right_begin_(x.maximum - static_cast<int>(std::lround(side_share * (x.maximum - x.minimum)))),
      multitouch_(slots > 1),
      touches_(static_cast<size_t>(slots)) {}

// With the example numbers, (1500, 100) lies in the middle zone and (1800, 400) lies outside the
// strip, because row 400 is already below it.
uint32_t top_button_area::zone(int x, int y) const {
  if (y < y_.minimum || y >= strip_bottom_) {
    return 0;
  }
  if (x < left_end_) {
    return left;
  }
  return x >= right_begin_ ? right : middle;
}

std::optional<uint32_t> top_button_area::feed(const input_event& event) {
  if (event.type == EV_SYN && event.code == SYN_DROPPED) {
    dropping_ = true;
    return std::nullopt;
  }
  if (dropping_) {
    if (event.type == EV_SYN && event.code == SYN_REPORT) {
      // What happened meanwhile is unknown: nothing stays held, and no finger down counts.
      dropping_ = false;
      for (auto& t : touches_) {
        t.counts = false;
        t.began = false;
      }
      click_changed_ = false;
      if (held_ != 0) {
        held_ = 0;
        return held_;
      }
    }
    return std::nullopt;
  }

  auto& current = touches_[slot_];
  switch (event.type) {
    case EV_SYN:
      if (event.code == SYN_REPORT) {
        return end_frame();
      }
      break;
    case EV_KEY:
      if (event.code == BTN_LEFT) {
        // The flag records any transition within the frame, so end_frame still looks at a press
        // and a release that fall into one frame.
        click_changed_ = click_changed_ || clicked_ != (event.value != 0);
        clicked_ = event.value != 0;
      } else if (event.code == BTN_TOUCH && !multitouch_) {
        // began is set only on an up-to-down edge and stays set until end_frame clears it.
        current.began = current.began || (!current.down && event.value != 0);
        current.down = event.value != 0;
      }
      break;
    case EV_ABS:
      if (multitouch_) {
        if (event.code == ABS_MT_SLOT) {
          if (event.value >= 0 && static_cast<size_t>(event.value) < touches_.size()) {
            slot_ = static_cast<size_t>(event.value);
          }
        } else if (event.code == ABS_MT_TRACKING_ID) {
          // Any tracking id >= 0 starts a touch, even one that replaces another in the same slot,
          // and -1 lifts the finger.
          current.began = current.began || event.value >= 0;
          current.down = event.value >= 0;
        } else if (event.code == ABS_MT_POSITION_X) {
          current.x = event.value;
        } else if (event.code == ABS_MT_POSITION_Y) {
          current.y = event.value;
        }
      } else if (event.code == ABS_X) {
        current.x = event.value;
      } else if (event.code == ABS_Y) {
        current.y = event.value;
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<uint32_t> top_button_area::end_frame() {
  const touch* pressing = nullptr;
  // A finger that began this frame counts only if it is down inside the strip. Any other finger
  // keeps its mark only while it stays down and inside, so a finger that slides into the strip
  // never counts. The first counting slot, in slot order, chooses the button.
  for (auto& t : touches_) {
    if (t.began) {
      t.counts = t.down && zone(t.x, t.y) != 0;
      t.began = false;
    } else if (!t.down || zone(t.x, t.y) == 0) {
      t.counts = false;
    }
    if (t.counts && !pressing) {
      pressing = &t;
    }
  }

  // Without a change of BTN_LEFT the held button stays as it is, even if the finger has left the
  // strip meanwhile.
  if (!click_changed_) {
    return std::nullopt;
  }
  click_changed_ = false;
  const uint32_t before = held_;
  // Example: a click with a counting finger at (1800, 100) holds right (2), and the release then
  // gives 0.
  held_ = clicked_ && pressing ? zone(pressing->x, pressing->y) : 0;
  if (held_ == before) {
    return std::nullopt;
  }
  return held_;
}

} // namespace trevlo::vhid_service
