#pragma once

// What the helper does after each read of the mute flag, from the flag and what it knows of the
// service (whether it is connected, whether the virtual pointing device is ready):
//
//   connected  flag  ready  action
//   yes        on    no     ask for the device; if it is ready by then, post an empty report too
//   yes        on    yes    post an empty report (no buttons, no motion)
//   yes        off   yes    ask for the device to go
//   no         on    yes    post an empty report
//   otherwise                nothing
//
// `ready` is read again after asking for the device, so it is the atomic the client's signal
// writes. Runs on the caller's thread; the client's requests only enqueue.

#include <atomic>

namespace trevlo::helper {

template <class service_client>
void act_on_flag(service_client& client, bool on, bool connected, const std::atomic<bool>& ready) {
  const typename service_client::pointing_input empty_report{};
  if (connected) {
    if (on) {
      if (!ready) {
        client.async_virtual_hid_pointing_initialize(false);
        if (ready) {
          client.async_post_report(empty_report);
        }
      } else {
        client.async_post_report(empty_report);
      }
    } else if (ready) {
      client.async_virtual_hid_pointing_terminate();
    }
  } else if (on && ready) {
    client.async_post_report(empty_report);
  }
}

} // namespace trevlo::helper
