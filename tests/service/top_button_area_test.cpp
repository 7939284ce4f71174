// The pointing stick's buttons on a touchpad's top strip, fed the events a clickpad sends: a pad
// of 100 x 70 mm at 20 units a millimetre, so the strip is the top 200 units (10 mm) and its left
// and right buttons end and begin at 42 and 58 mm.

#include "top_button_area.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using trevlo::vhid_service::top_button_area;

constexpr int mm = 20;

top_button_area pad(int slots = 5) {
  auto area = top_button_area::make({0, 100 * mm, mm}, {0, 70 * mm, mm}, slots);
  EXPECT_TRUE(area.has_value());
  return *area;
}

input_event ev(unsigned type, unsigned code, int value) {
  input_event e{};
  e.type = static_cast<__u16>(type);
  e.code = static_cast<__u16>(code);
  e.value = value;
  return e;
}

// Feeds a frame (the events and a SYN_REPORT); the buttons it changed to, or -1 for no change.
long frame(top_button_area& area, std::vector<input_event> events) {
  events.push_back(ev(EV_SYN, SYN_REPORT, 0));
  long changed = -1;
  for (const auto& e : events) {
    if (auto buttons = area.feed(e)) {
      changed = *buttons;
    }
  }
  return changed;
}

std::vector<input_event> finger(int slot, int id, int x_mm, int y_mm) {
  return {ev(EV_ABS, ABS_MT_SLOT, slot), ev(EV_ABS, ABS_MT_TRACKING_ID, id), ev(EV_ABS, ABS_MT_POSITION_X, x_mm * mm),
          ev(EV_ABS, ABS_MT_POSITION_Y, y_mm * mm)};
}

std::vector<input_event> move(int slot, int x_mm, int y_mm) {
  return {ev(EV_ABS, ABS_MT_SLOT, slot), ev(EV_ABS, ABS_MT_POSITION_X, x_mm * mm), ev(EV_ABS, ABS_MT_POSITION_Y, y_mm * mm)};
}

const std::vector<input_event> click{ev(EV_KEY, BTN_LEFT, 1)};
const std::vector<input_event> unclick{ev(EV_KEY, BTN_LEFT, 0)};

TEST(TopButtonArea, AClickWithAFingerInTheStripIsItsButtonUntilTheClickEnds) {
  struct row {
    int x_mm;
    int y_mm;
    long button; // -1: none
  };
  const row rows[] = {
      {5, 5, top_button_area::left},     {41, 9, top_button_area::left},    {42, 5, top_button_area::middle},
      {50, 0, top_button_area::middle},  {57, 5, top_button_area::middle},  {58, 5, top_button_area::right},
      {99, 9, top_button_area::right},   {50, 10, -1},                      {50, 35, -1},
      {5, 65, -1},                       {95, 65, -1},
  };
  for (const auto& r : rows) {
    auto area = pad();
    EXPECT_EQ(frame(area, finger(0, 1, r.x_mm, r.y_mm)), -1);
    EXPECT_EQ(frame(area, click), r.button) << r.x_mm << " mm, " << r.y_mm << " mm";
    EXPECT_EQ(frame(area, unclick), r.button == -1 ? -1 : 0) << r.x_mm << " mm, " << r.y_mm << " mm";
  }
}

TEST(TopButtonArea, OnlyAFingerThatCameDownInTheStripAndStayedThereCounts) {
  // Came down below the strip and slid into it: nothing.
  auto area = pad();
  frame(area, finger(0, 1, 10, 30));
  frame(area, move(0, 10, 5));
  EXPECT_EQ(frame(area, click), -1);
  frame(area, unclick);

  // Left the strip and came back: nothing until it is lifted; a new touch counts again.
  area = pad();
  frame(area, finger(0, 2, 10, 5));
  frame(area, move(0, 10, 30));
  frame(area, move(0, 10, 5));
  EXPECT_EQ(frame(area, click), -1);
  frame(area, unclick);
  frame(area, {ev(EV_ABS, ABS_MT_TRACKING_ID, -1)});
  frame(area, finger(0, 3, 90, 5));
  EXPECT_EQ(frame(area, click), static_cast<long>(top_button_area::right));

  // Two fingers, one in the strip and one on the pad: the strip's finger decides; the click comes
  // in the same frame as the touch.
  area = pad();
  frame(area, finger(1, 4, 50, 40));
  auto both = finger(0, 5, 50, 3);
  both.push_back(click[0]);
  EXPECT_EQ(frame(area, both), static_cast<long>(top_button_area::middle));
  // The button stays while the click is held, wherever the finger goes.
  EXPECT_EQ(frame(area, move(0, 90, 40)), -1);
  EXPECT_EQ(frame(area, unclick), 0);
}

TEST(TopButtonArea, EventsLostToAnOverflowLetGoOfTheButton) {
  auto area = pad();
  frame(area, finger(0, 1, 5, 5));
  ASSERT_EQ(frame(area, click), static_cast<long>(top_button_area::left));
  EXPECT_EQ(frame(area, {ev(EV_SYN, SYN_DROPPED, 0), ev(EV_ABS, ABS_MT_POSITION_X, 90 * mm)}), 0);
  EXPECT_EQ(area.buttons(), 0u);
  // The finger down then no longer counts: the click is lost, not misread.
  frame(area, unclick);
  EXPECT_EQ(frame(area, click), -1);
}

// Taken over mid-stream: a driver's events name their slot only when it changes, so those before
// the first ABS_MT_SLOT belong to the slot the readers were last told of.
TEST(TopButtonArea, EventsBeforeTheFirstSlotGoToTheSlotGivenAtTheStart) {
  auto area = top_button_area::make({0, 100 * mm, mm}, {0, 70 * mm, mm}, 5, 3);
  ASSERT_TRUE(area);
  frame(*area, {ev(EV_ABS, ABS_MT_TRACKING_ID, 7), ev(EV_ABS, ABS_MT_POSITION_X, 95 * mm), ev(EV_ABS, ABS_MT_POSITION_Y, 2 * mm)});
  frame(*area, {ev(EV_ABS, ABS_MT_SLOT, 0), ev(EV_ABS, ABS_MT_TRACKING_ID, 8), ev(EV_ABS, ABS_MT_POSITION_X, 5 * mm),
                ev(EV_ABS, ABS_MT_POSITION_Y, 60 * mm)});
  // Slot 0 lies below the strip; slot 3 is in its right button.
  EXPECT_EQ(frame(*area, click), static_cast<long>(top_button_area::right));
}

TEST(TopButtonArea, APadWithoutMultitouchUsesItsSingleTouch) {
  auto area = top_button_area::make({0, 100 * mm, mm}, {0, 70 * mm, mm}, 1);
  ASSERT_TRUE(area);
  frame(*area, {ev(EV_ABS, ABS_X, 95 * mm), ev(EV_ABS, ABS_Y, 2 * mm), ev(EV_KEY, BTN_TOUCH, 1)});
  EXPECT_EQ(frame(*area, click), static_cast<long>(top_button_area::right));
}

TEST(TopButtonArea, NoAreaWithoutAResolutionOrAnExtent) {
  EXPECT_FALSE(top_button_area::make({0, 2000, 20}, {0, 1400, 0}, 5));
  EXPECT_FALSE(top_button_area::make({0, 0, 20}, {0, 1400, 20}, 5));
  EXPECT_FALSE(top_button_area::make({0, 2000, 20}, {0, 1400, 20}, 0));
  // The strip is measured from the axis' minimum.
  auto area = top_button_area::make({-1000, 1000, 20}, {-700, 700, 20}, 5);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->zone(-1000, -700 + 199), top_button_area::left);
  EXPECT_EQ(area->zone(-1000, -700 + 200), 0u);
}

} // namespace
